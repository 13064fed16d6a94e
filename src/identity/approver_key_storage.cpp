#include "identity/approver_key_storage.hpp"

#include "crypto/error.hpp"
#include "crypto/p256.hpp"
#include "platform/async/clock.hpp"

namespace velthor::identity {

namespace {

constexpr std::size_t privateScalarBytes = 32;

thread_local const ApprovalIdentityTiming::Observer* boundObserver = nullptr;

// The signer of a stored or generated scalar; any failure (length, range, a
// public point that does not print back) is invalidApproverPrivateKey.
ApproverSigningKey signingKeyFromScalar(ByteView scalar) {
    if (scalar.size() != privateScalarBytes) throwIdentityError(VelthorIdentityErrorCode::invalidApproverPrivateKey);
    try {
        return ApproverSigningKey(crypto::P256PrivateKey::fromRaw(scalar));
    } catch (const crypto::CryptoError&) {
        throwIdentityError(VelthorIdentityErrorCode::invalidApproverPrivateKey);
    } catch (const VelthorIdentityError&) {
        throwIdentityError(VelthorIdentityErrorCode::invalidApproverPrivateKey);
    }
}

std::optional<ApprovalIdentityTiming::Observer> observerAtCall() {
    const auto* observer = ApprovalIdentityTiming::currentObserver();
    if (observer == nullptr) return std::nullopt;
    return *observer;
}

}  // namespace

const char* rawName(ApproverIdentityClientErrorCode code) noexcept {
    switch (code) {
        case ApproverIdentityClientErrorCode::credentialAccessUnavailable: return "credentialAccessUnavailable";
        case ApproverIdentityClientErrorCode::credentialRequired: return "credentialRequired";
        case ApproverIdentityClientErrorCode::savedIdentityUnavailable: return "savedIdentityUnavailable";
    }
    return "unknown";
}

std::string errorText(ApproverIdentityClientErrorCode code) {
    return std::string("ApproverIdentityClientError.") + rawName(code);
}

namespace ApprovalIdentityTiming {

std::uint64_t uptimeNanoseconds() {
    static const platform::async::UptimeClock clock;
    return static_cast<std::uint64_t>(clock.now().time_since_epoch().count());
}

void Span::finish(Status status) const {
    const std::uint64_t now = uptimeNanoseconds();
    observer(Event{stage, start, now >= start ? now - start : 0, status});
}

ObserverScope::ObserverScope(std::optional<Observer> observer)
    : observer_(std::move(observer)), previous_(boundObserver) {
    boundObserver = observer_ ? &*observer_ : nullptr;
}

ObserverScope::~ObserverScope() { boundObserver = previous_; }

const Observer* currentObserver() noexcept { return boundObserver; }

Status statusOf(const std::exception_ptr& error) noexcept {
    return platform::async::isCancellation(error) ? Status::cancelled : Status::failure;
}

}  // namespace ApprovalIdentityTiming

ApproverKeyStorage::ApproverKeyStorage(const asio::any_io_executor& executor, platform::SecretStore& keychain,
                                       std::string service)
    : Actor(executor), backend_(Keychain{&keychain, std::move(service)}) {}

ApproverKeyStorage::ApproverKeyStorage(const asio::any_io_executor& executor, Memory) : Actor(executor), backend_(Memory{}) {}

asio::awaitable<std::optional<ApproverSigningKey>> ApproverKeyStorage::existingSigningKey() {
    return isolated([this, observer = observerAtCall()] { return readStoredKey(observer); });
}

asio::awaitable<ApproverSigningKey> ApproverKeyStorage::signingKey() {
    // One isolated step from the read to the write: no other call of this
    // storage can run in between, so concurrent first calls make one key.
    return isolated([this, observer = observerAtCall()] {
        if (auto existing = readStoredKey(observer)) return std::move(*existing);
        return createKey();
    });
}

std::optional<ApproverSigningKey> ApproverKeyStorage::readStoredKey(
    const std::optional<ApprovalIdentityTiming::Observer>& observer) {
    std::optional<base::SecretBytes> scalar;
    if (const auto* keychain = std::get_if<Keychain>(&backend_)) {
        // The observer of the caller, not whatever is bound on this thread now.
        const ApprovalIdentityTiming::ObserverScope scope(observer);
        scalar = ApprovalIdentityTiming::measure(ApprovalIdentityTiming::Stage::signingKeyRead, [&] {
            return keychain->store->read(keychain->service, privateKeyKey);
        });
    } else if (memoryPrivateKey_) {
        scalar = memoryPrivateKey_->clone();
    }
    if (!scalar) return std::nullopt;
    return signingKeyFromScalar(*scalar);
}

ApproverSigningKey ApproverKeyStorage::createKey() {
    const base::SecretBytes scalar = crypto::P256PrivateKey::generate().raw();
    if (const auto* keychain = std::get_if<Keychain>(&backend_)) {
        // Create-once across processes too: when another process stored a key
        // since our read, that key is the device's key and is the one handed out.
        const base::SecretBytes stored =
            keychain->store->createIfAbsent(keychain->service, privateKeyKey, scalar);
        return signingKeyFromScalar(stored);
    }
    memoryPrivateKey_ = scalar.clone();
    return signingKeyFromScalar(scalar);
}

}  // namespace velthor::identity
