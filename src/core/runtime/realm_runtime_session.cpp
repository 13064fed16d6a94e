// session(): the memoised build of the realm session through the factory, in a
// job of its own off the actor that holds the runtime only weakly.
#include "core/runtime/realm_runtime.hpp"

#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

namespace {

// The creation job's body: the factory's outcome, unchanged.
asio::awaitable<RealmSession> buildSession(std::shared_ptr<RealmSessionFactory> factory,
                                           RealmSessionFactory::Request request) {
    co_return co_await factory->make(std::move(request));
}

}  // namespace

asio::awaitable<RealmSession> RealmRuntime::session() { return onActor(runSession()); }

asio::awaitable<RealmSession> RealmRuntime::runSession() {
    // 1 and 2.
    if (busy()) {
        throw schema::RealmRequestError::unavailable();
    }
    const auto version = configurationVersion_;
    // 3. Another caller's build: its failure passes unchanged, its creator clears it.
    if (clients_) {
        const auto job = *clients_;
        RealmSession session = co_await job.value();
        if (stale(version) || busy()) {
            throw platform::async::TaskCancelled();
        }
        co_return session;
    }
    // 4. The native functions are read at each call, so a later install reaches
    // sessions that exist already.
    RealmSessionFactory::Request request;
    request.runtime = weak_from_this();
    request.identity = dependencies_.identity;
    request.tokens = dependencies_.tokens;
    request.configurationVersion = version;
    request.srp = [native = dependencies_.native](ByteView input) { return native->srp()(input); };
    request.ssh = [native = dependencies_.native](ByteView input) { return native->sshFunction()(input); };
    const auto job = platform::async::spawn(executor_, buildSession(dependencies_.sessions, std::move(request)));
    clients_ = job;
    // The creator waits for the build's end even when its own caller goes away:
    // it alone clears a failed build, and a creator that left early would clear
    // the job that the other callers and the configuration reset still rely on,
    // so that the next caller built a second session beside the first one.
    co_await job.finished();
    std::exception_ptr failure;
    std::optional<RealmSession> session;
    try {
        session = job.result();
    } catch (...) {
        failure = std::current_exception();
    }
    // 5 and 6: only the build of the current version is cleared.
    if (failure) {
        if (!stale(version)) {
            clients_.reset();
        }
        std::rethrow_exception(failure);
    }
    if (stale(version) || busy()) {
        if (!stale(version)) {
            clients_.reset();
        }
        throw platform::async::TaskCancelled();
    }
    co_return std::move(*session);
}

}  // namespace velthor::core::runtime
