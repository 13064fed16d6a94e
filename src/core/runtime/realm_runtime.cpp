/*
 * Creates the runtime and answers questions about its enrollment. make() refuses an incomplete set
 * of dependencies, so the later code can call them without testing for null. Public coroutines
 * pass their run counterpart to onActor, which guards the shared configuration version and caches.
 * A lookup notes the version before it suspends and checks it again before it stores the result.
 */
#include "core/runtime/realm_runtime.hpp"

#include <limits>
#include <stdexcept>

#include "platform/url_authority.hpp"

namespace velthor::core::runtime {

namespace {

// Gives the name of the first gap in the order below, or nullptr when nothing is missing. A group
// such as tokens is reported by its group name, whichever of its functions is absent.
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
    return std::shared_ptr<RealmRuntime>(new RealmRuntime(executor, std::move(dependencies)));
}

RealmRuntime::RealmRuntime(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), executor_(executor), dependencies_(std::move(dependencies)) {}

asio::awaitable<RealmRuntime::State> RealmRuntime::state() { return onActor(runState()); }

asio::awaitable<RealmRuntime::State> RealmRuntime::runState() {
    co_return State{configurationVersion_,    configurationChanging_,       tokenMutationInProgress_,
                    clients_.has_value(),     snapshotDownload_.pending(), replyRecoveryTask_.has_value()};
}

void RealmRuntime::installNativeFunctions(core::ssh::NativeFunction srp, core::ssh::NativeFunction ssh) {
    dependencies_.native->install({std::move(srp), std::move(ssh)});
}

void RealmRuntime::bumpVersion() {
    // Checked before the increment, because signed overflow is undefined and a repeated version
    // would make old cache entries look current.
    if (configurationVersion_ == std::numeric_limits<std::int64_t>::max()) {
        std::terminate();  // the version only grows; running out is not survivable
    }
    ++configurationVersion_;
}

asio::awaitable<std::optional<std::string>> RealmRuntime::enrolledRealm() { return onActor(runEnrolledRealm()); }

asio::awaitable<std::optional<std::string>> RealmRuntime::runEnrolledRealm() {
    // The entry is valid for its own version only, so a bump retires it without clearing. An empty
    // realm is cached too.
    if (enrolledRealmCache_ && enrolledRealmCache_->first == configurationVersion_) {
        co_return enrolledRealmCache_->second;
    }
    const auto version = configurationVersion_;
    const auto material = co_await dependencies_.identity.load();
    std::optional<std::string> realm;
    if (material) {
        realm = material->document.realm;
    }
    // The load suspends, so the configuration may have moved on meanwhile. The realm is then still
    // returned, but not kept.
    if (!stale(version) && !configurationChanging_) {
        enrolledRealmCache_ = std::pair{version, realm};
    }
    co_return realm;
}

asio::awaitable<bool> RealmRuntime::isEnrolled() { return onActor(runIsEnrolled()); }

asio::awaitable<bool> RealmRuntime::runIsEnrolled() {
    if (enrollmentPresent_) {
        co_return *enrollmentPresent_;
    }
    const auto version = configurationVersion_;
    const bool enrolled = co_await dependencies_.identity.isEnrolled();
    if (!stale(version)) {
        enrollmentPresent_ = enrolled;
        co_return enrolled;
    }
    // The answer read is out of date, so a value stored meanwhile wins; with none, the device
    // counts as enrolled.
    co_return enrollmentPresent_.value_or(true);
}

}  // namespace velthor::core::runtime
