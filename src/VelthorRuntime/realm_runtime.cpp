/*
 * Keeps the realm runtime's state on one actor and builds its session on demand. Other work can
 * run on the actor while a coroutine waits, so the methods note the configuration version before a
 * wait and compare it afterwards. A result from an older version is not stored. The session build
 * is a shared job in clients_, which later callers join instead of starting their own.
 */
#include "VelthorRuntime/realm_runtime.hpp"

#include <stdexcept>

#include "platform/async/errors.hpp"
#include "platform/url_authority.hpp"
#include "schema/failures.hpp"

namespace velthor::runtime {

using platform::async::TaskCancelled;
using schema::RealmRequestError;

namespace {

// Names the first required dependency that is unset, or returns null when all are there. The
// optional identity.publicKey is not listed, so its user must check it.
const char* firstMissing(const RealmRuntime::Dependencies& d) {
    if (!d.now) return "now";
    if (!d.identity.isEnrolled || !d.identity.load || !d.identity.prepareImport || !d.identity.commitImport) {
        return "identity";
    }
    if (!d.tokens.read || !d.tokens.migrateLegacy || !d.tokens.retainOnly) return "tokens";
    if (!d.registerSubscription) return "registerSubscription";
    if (!d.retirements.all || !d.retirements.remove || !d.retirements.save) return "retirements";
    if (!d.retirementSleep) return "retirementSleep";
    if (!d.push) return "push";
    if (!d.sessions) return "sessions";
    if (!d.native) return "native";
    if (!d.defaults) return "defaults";
    return nullptr;
}

}  // namespace

// Needs a non-empty scheme of letters, digits, "+", "-" or "." before "://", and an authority that
// parses. The rest of the text is not checked.
bool isURLText(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    for (const char c : text.substr(0, colon)) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !other) {
            return false;
        }
    }
    const auto rest = text.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    return platform::parseURLAuthority(rest.substr(0, end)).has_value();
}

std::shared_ptr<RealmRuntime> RealmRuntime::make(const asio::any_io_executor& executor, Dependencies dependencies) {
    if (const char* missing = firstMissing(dependencies)) {
        throw std::invalid_argument(std::string("RealmRuntime: missing dependency ") + missing);
    }
    // The runtime must be owned by a shared_ptr, because session() hands out weak_from_this().
    return std::shared_ptr<RealmRuntime>(new RealmRuntime(executor, std::move(dependencies)));
}

RealmRuntime::RealmRuntime(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), executor_(executor), dependencies_(std::move(dependencies)) {}

asio::awaitable<RealmRuntime::State> RealmRuntime::state() {
    // One isolated step reads all the fields, so they belong to the same moment.
    return isolated([this] {
        return State{configurationVersion_,    configurationChanging_,       tokenMutationInProgress_,
                     clients_.has_value(),     snapshotDownload_.pending(), replyRecoveryTask_.has_value()};
    });
}

void RealmRuntime::installNativeFunctions(NativeFunction srp, NativeFunction ssh) {
    // Sessions look these functions up at each call, so an install also reaches sessions that were
    // built earlier.
    dependencies_.native->install({std::move(srp), std::move(ssh)});
}

void RealmRuntime::bumpVersion() {
    // Checked before the increment, since signed overflow is undefined and a repeated version
    // would make old results look current.
    if (configurationVersion_ == std::numeric_limits<std::int64_t>::max()) {
        std::terminate();  // the version only grows; running out is not survivable
    }
    ++configurationVersion_;
}

asio::awaitable<std::optional<std::string>> RealmRuntime::enrolledRealm() {
    return onActor([this]() -> asio::awaitable<std::optional<std::string>> {
        // An entry counts for the version it was read at. The outer optional means "cached" and
        // the inner one may be empty, so "no realm" is remembered too.
        if (enrolledRealmCache_ && enrolledRealmCache_->first == configurationVersion_) {
            co_return enrolledRealmCache_->second;
        }
        const auto version = configurationVersion_;
        const auto material = co_await dependencies_.identity.load();
        std::optional<std::string> realm;
        if (material) {
            realm = material->document.realm;
        }
        // A change during the load, or one still under way, keeps the result out of the cache; the
        // caller still gets what was read.
        if (!stale(version) && !configurationChanging_) {
            enrolledRealmCache_ = std::pair{version, realm};
        }
        co_return realm;
    });
}

asio::awaitable<bool> RealmRuntime::isEnrolled() {
    return onActor([this]() -> asio::awaitable<bool> {
        if (enrollmentPresent_) {
            co_return *enrollmentPresent_;
        }
        const auto version = configurationVersion_;
        const bool enrolled = co_await dependencies_.identity.isEnrolled();
        if (!stale(version)) {
            enrollmentPresent_ = enrolled;
            co_return enrolled;
        }
        // The configuration changed during the read, so its result is dropped. The answer is what
        // was recorded meanwhile, or true if nothing was.
        co_return enrollmentPresent_.value_or(true);
    });
}

asio::awaitable<RealmSession> RealmRuntime::session() {
    return onActor([this]() -> asio::awaitable<RealmSession> {
        if (busy()) {
            throw RealmRequestError::unavailable();
        }
        const auto version = configurationVersion_;
        if (clients_) {
            // A copy, because clients_ may be reset or replaced during the wait. The job may be
            // running or done; either way its session is shared.
            const auto job = *clients_;
            RealmSession session = co_await job.value();
            // The session belongs to the version seen at the start, so a caller who waited across
            // a change gets a cancellation, not an outdated session.
            if (stale(version) || busy()) {
                throw TaskCancelled();
            }
            co_return session;
        }
        // The runtime goes in as a weak pointer: the build is kept in clients_, and a strong one
        // would let the runtime own itself.
        RealmSessionFactory::Request request{
            .runtime = weak_from_this(),
            .identity = dependencies_.identity,
            .tokens = dependencies_.tokens,
            .configurationVersion = version,
            .srp = [native = dependencies_.native](ByteView input) { return native->srp()(input); },
            .ssh = [native = dependencies_.native](ByteView input) { return native->sshFunction()(input); },
        };
        auto build = [factory = dependencies_.sessions, request = std::move(request)]() mutable {
            return factory->make(std::move(request));
        };
        const auto job = platform::async::spawn(executor_, std::move(build));
        // Stored before the first wait, so a second call arriving during the build joins this job.
        clients_ = job;
        std::exception_ptr failure;
        std::optional<RealmSession> session;
        try {
            session = co_await job.value();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Clearing the failed job lets the next call build again. After a version change
            // clients_ may already hold a newer job, so it is left alone.
            if (!stale(version)) {
                clients_.reset();
            }
            std::rethrow_exception(failure);
        }
        if (stale(version) || busy()) {
            // Reached with an unchanged version when the runtime became busy during the build: the
            // finished session is dropped as well, not kept for later callers.
            if (!stale(version)) {
                clients_.reset();
            }
            throw TaskCancelled();
        }
        co_return std::move(*session);
    });
}

}  // namespace velthor::runtime
