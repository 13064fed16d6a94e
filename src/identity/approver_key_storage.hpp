#pragma once
// The device's P-256 signing key in the keychain, the device identity's error
// enumeration and the optional timing hook around identity steps.
//
// Each device has one key pair. It signs the device's realm messages, its
// public half is the device key that the realm's credentials name, and its
// scalar doubles as the recipient key of enrollment envelopes. The key is
// created the first time one is needed and never deleted, so a device keeps one
// public key across every enrollment it receives and every clear.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/secret_bytes.hpp"
#include "base/typed_error.hpp"
#include "identity/keys.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/errors.hpp"
#include "platform/secret_store.hpp"
#include "schema/raw_value.hpp"

namespace velthor::identity {

namespace asio = boost::asio;

// Failures of the stored device identity. The raw values are the cases'
// positions.
enum class ApproverIdentityClientErrorCode : std::uint8_t {
    credentialAccessUnavailable = 0,
    credentialRequired = 1,
    // An enrollment is stored but the device key is gone; the realm runtime
    // tells this case apart from other load failures.
    savedIdentityUnavailable = 2,
};

const char* rawName(ApproverIdentityClientErrorCode code) noexcept;
// "ApproverIdentityClientError." and the raw name.
std::string errorText(ApproverIdentityClientErrorCode code);

using ApproverIdentityClientError = base::TypedError<ApproverIdentityClientErrorCode>;

// An optional timing hook around identity steps. Only the keychain read of the
// device key is measured here (stage signingKeyRead); the other stages are
// offered to callers of measure(). Nothing in the system binds an observer.
namespace ApprovalIdentityTiming {

enum class Stage {
    coordinatorWait,
    signingKeyRead,
    credentialRead,
    deviceKeyRead,
    credentialVerify,
    identitySignature,
    appAttestAssertion,
    sshBiscuit,
};

enum class Status : std::int64_t { success = 0, failure = 1, cancelled = 2 };

struct Event {
    Stage stage = Stage::coordinatorWait;
    std::uint64_t startNanoseconds = 0;     // uptime clock
    std::uint64_t durationNanoseconds = 0;
    Status status = Status::success;

    bool operator==(const Event&) const = default;
};

using Observer = std::function<void(const Event&)>;

// Nanoseconds of the monotonic uptime clock (stops while the machine sleeps).
std::uint64_t uptimeNanoseconds();

struct Span {
    Stage stage = Stage::coordinatorWait;
    std::uint64_t start = 0;
    Observer observer;

    // Reads the uptime clock once and reports the event to the observer.
    void finish(Status status) const;
};

// The observer binding. The async runtime has no task-local values, so the
// binding lives on the current thread for the extent of a synchronous scope:
// code run inside the scope sees the observer, and an identity operation that
// is started inside it (the awaitable created there) carries the observer
// through its actor hops to the step it measures.
class ObserverScope {
public:
    // Binds `observer`; an absent one hides any observer bound further out.
    explicit ObserverScope(std::optional<Observer> observer);
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;
    ~ObserverScope();

private:
    std::optional<Observer> observer_;
    const Observer* previous_;
};

// The observer bound where the caller runs; null when none is.
const Observer* currentObserver() noexcept;

// The status of a body that failed with `error`: cancelled for the runtime's
// task cancellation, failure for anything else.
Status statusOf(const std::exception_ptr& error) noexcept;

// Runs `body` and returns its result or rethrows its error unchanged, reporting
// one span to the bound observer (none when no observer is bound).
template <class Body>
auto measure(Stage stage, Body&& body) -> decltype(body()) {
    const Observer* observer = currentObserver();
    if (observer == nullptr) return body();
    const Span span{stage, uptimeNanoseconds(), *observer};
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            span.finish(Status::success);
        } else {
            auto result = body();
            span.finish(Status::success);
            return result;
        }
    } catch (...) {
        span.finish(statusOf(std::current_exception()));
        throw;
    }
}

namespace detail {
template <class T>
asio::awaitable<T> measureAsync(std::optional<Observer> observer, Stage stage, asio::awaitable<T> body) {
    if (!observer) co_return co_await std::move(body);
    const Span span{stage, uptimeNanoseconds(), std::move(*observer)};
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            span.finish(Status::success);
            co_return;
        } else {
            T result = co_await std::move(body);
            span.finish(Status::success);
            co_return result;
        }
    } catch (...) {
        error = std::current_exception();
    }
    span.finish(statusOf(error));
    std::rethrow_exception(error);
}
}  // namespace detail

// The asynchronous form: the observer bound where measure() is called is the
// one the span reports to, wherever the body goes on to run.
template <class T>
asio::awaitable<T> measure(Stage stage, asio::awaitable<T> body) {
    const Observer* observer = currentObserver();
    return detail::measureAsync<T>(observer ? std::optional<Observer>(*observer) : std::nullopt, stage,
                                   std::move(body));
}

}  // namespace ApprovalIdentityTiming

// Keeps the device's private key and hands it out as an ApproverSigningKey. An
// actor: its two operations are serialised, and each one's keychain work runs
// in a single step, so two concurrent first calls of signingKey() create one
// key.
//
// Keychain item (the only item written here): a generic password of the given
// service, account "_velthor_approver_private_key", data the 32-byte raw
// scalar and nothing else. On Linux the item is a 0600 file of the platform
// secret store: it never leaves this device and this user (the stand-in for
// "after first unlock, this device only" and "not synchronizable"); no label,
// comment, access group or attribute is set (the store's generic attribute
// stays empty).
class ApproverKeyStorage : public platform::async::Actor {
public:
    static constexpr std::string_view privateKeyKey = "_velthor_approver_private_key";
    // The account of a credential item. Nothing reads or writes such an item:
    // the device's credentials travel inside its enrollment.
    static constexpr std::string_view credentialKey = "_velthor_approver_credential";

    // Tag of the memory backend: no keychain, the key lives in this object.
    struct Memory {};

    // Keychain backend on `keychain` for the keychain service `service`.
    ApproverKeyStorage(const asio::any_io_executor& executor, platform::SecretStore& keychain, std::string service);
    ApproverKeyStorage(const asio::any_io_executor& executor, Memory);
    ApproverKeyStorage(const ApproverKeyStorage&) = delete;
    ApproverKeyStorage& operator=(const ApproverKeyStorage&) = delete;

    // The stored key, or none when there is no private-key item. A stored item
    // that is no valid key fails with invalidApproverPrivateKey; keychain
    // failures pass unchanged. The keychain read is measured (signingKeyRead).
    asio::awaitable<std::optional<ApproverSigningKey>> existingSigningKey();

    // The stored key, created and stored first when there is none. An invalid
    // stored key is never replaced: the call fails as existingSigningKey() does.
    asio::awaitable<ApproverSigningKey> signingKey();

private:
    struct Keychain {
        platform::SecretStore* store;
        std::string service;
    };

    std::optional<ApproverSigningKey> readStoredKey(const std::optional<ApprovalIdentityTiming::Observer>& observer);
    ApproverSigningKey createKey();

    std::variant<Keychain, Memory> backend_;
    std::optional<base::SecretBytes> memoryPrivateKey_;
};

}  // namespace velthor::identity

namespace velthor::schema {

template <>
struct EnumTraits<identity::ApprovalIdentityTiming::Stage> {
    using Stage = identity::ApprovalIdentityTiming::Stage;
    static constexpr std::string_view typeName = "Stage";
    static constexpr std::array<std::pair<Stage, std::string_view>, 8> cases{{
        {Stage::coordinatorWait, "coordinatorWait"},
        {Stage::signingKeyRead, "signingKeyRead"},
        {Stage::credentialRead, "credentialRead"},
        {Stage::deviceKeyRead, "deviceKeyRead"},
        {Stage::credentialVerify, "credentialVerify"},
        {Stage::identitySignature, "identitySignature"},
        {Stage::appAttestAssertion, "appAttestAssertion"},
        {Stage::sshBiscuit, "sshBiscuit"},
    }};
};

template <>
struct EnumTraits<identity::ApprovalIdentityTiming::Status> {
    using Status = identity::ApprovalIdentityTiming::Status;
    static constexpr std::string_view typeName = "Status";
    static constexpr std::array<std::pair<Status, std::int64_t>, 3> cases{{
        {Status::success, 0},
        {Status::failure, 1},
        {Status::cancelled, 2},
    }};
};

}  // namespace velthor::schema
