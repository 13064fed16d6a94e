#pragma once
// An Asio executor whose work runs on the thread of a QObject, for stores whose
// state the GUI reads: the store and its effects run on the GUI thread, and an
// effect that awaits (a clock, a socket, another thread) resumes there.
//
//   QApplication app(argc, argv);
//   QtExecutionContext gui(&app);         // work runs where `app` lives
//   Store<State, Action> store(gui.get_executor(), State{}, reducer);
//
// - execute() queues the function as an event of a receiver living on the
//   target's thread (QCoreApplication::postEvent); it never runs inline
//   (blocking.never). Any thread may queue work. Make and destroy the
//   context on the target's thread.
// - The context is an Asio execution context: Asio services that need a reactor
//   (the clocks' timer queues, sockets) get their own, run by Asio's internal
//   thread, and deliver their completions through this executor.
// - Work still queued when the context is destroyed is dropped (destroyed without
//   running), as Asio drops the handlers of a context that shuts down; so is work
//   whose target object is gone. Destroy the stores before the context.

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <type_traits>
#include <utility>

class QObject;

namespace velthor::app::store::qt {

namespace asio = boost::asio;

class QtExecutor;

class QtExecutionContext : public asio::execution_context {
public:
    explicit QtExecutionContext(QObject* target);
    ~QtExecutionContext();
    QtExecutionContext(const QtExecutionContext&) = delete;
    QtExecutionContext& operator=(const QtExecutionContext&) = delete;

    QtExecutor get_executor() noexcept;

    // Queues `work` on the target's thread.
    void post(std::shared_ptr<void> holder, void (*run)(void*)) const;

private:
    struct Pending;
    class Receiver;
    std::shared_ptr<Pending> pending_;
    std::unique_ptr<Receiver> receiver_;
};

class QtExecutor {
public:
    explicit QtExecutor(QtExecutionContext& context) noexcept : context_(&context) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    QtExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& work) const {
        using Work = std::decay_t<F>;
        auto holder = std::make_shared<Work>(std::forward<F>(work));
        context_->post(std::move(holder), [](void* raw) { (*static_cast<Work*>(raw))(); });
    }

    friend bool operator==(const QtExecutor& a, const QtExecutor& b) noexcept { return a.context_ == b.context_; }
    friend bool operator!=(const QtExecutor& a, const QtExecutor& b) noexcept { return a.context_ != b.context_; }

private:
    QtExecutionContext* context_;
};

}  // namespace velthor::app::store::qt
