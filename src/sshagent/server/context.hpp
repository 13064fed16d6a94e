#pragma once
// The cancellation context of the agent's threads. A context is cancelled once,
// from any thread; a child made from a parent is cancelled with it (at once when
// the parent already is). Cancellation runs the registered callbacks on the
// cancelling thread and ends every wait that passed the context's token to a
// std::condition_variable_any.
//
// A context is neither copied nor moved: children and callbacks refer to it.

#include <stop_token>

namespace velthor::sshagent::server {

class Context {
public:
    // A root context.
    Context() = default;
    // A child of `parent`.
    explicit Context(const std::stop_token& parent) : link_(parent, Forward{source_}) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void cancel() noexcept { source_.request_stop(); }
    bool cancelled() const noexcept { return source_.stop_requested(); }
    std::stop_token token() const noexcept { return source_.get_token(); }

private:
    struct Forward {
        std::stop_source source;
        void operator()() noexcept { source.request_stop(); }
    };
    // Declared first: the link may cancel it while being constructed.
    std::stop_source source_;
    std::stop_callback<Forward> link_{std::stop_token(), Forward{source_}};
};

}  // namespace velthor::sshagent::server
