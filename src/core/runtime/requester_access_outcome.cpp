/*
 * Cuts a host name to a device name of limited size and turns the end of an access request into
 * its reply. A failure becomes an outcome word, with unavailable as the catch-all; a verified
 * response becomes the finished reply bytes.
 */
#include "core/runtime/requester_access_outcome.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "identity/errors.hpp"
#include "platform/failure.hpp"
#include "schema/failures.hpp"

namespace velthor::core::runtime {

namespace {

struct UTextCloser {
    void operator()(UText* text) const noexcept { utext_close(text); }
};

}  // namespace

// Walks the character boundaries and keeps the last one within the limit. With limit 64 and 62
// letters followed by a three-byte accented letter, the last boundaries are 62 and 65, so 62 bytes
// are kept. An ICU failure gives the empty text.
std::string graphemePrefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    // Boundaries over a UTF-8 UText are byte offsets into `text`.
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the bytes of `text` in place, so they must stay valid while the iterator is
    // in use.
    std::unique_ptr<UText, UTextCloser> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // One check covers both calls above: ICU functions do nothing when the status they get is
    // already a failure.
    if (U_FAILURE(status) || !characters) {
        return {};
    }
    characters->setText(utf8.get(), status);
    if (U_FAILURE(status)) {
        return {};
    }
    // Stays 0 when the first character alone passes the limit, which gives the empty text.
    std::size_t end = 0;
    for (auto boundary = characters->next(); boundary != icu::BreakIterator::DONE; boundary = characters->next()) {
        const auto offset = static_cast<std::size_t>(boundary);
        if (offset > limit) {
            break;
        }
        end = offset;
    }
    return std::string(text.substr(0, end));
}

std::optional<std::string> accessDeviceName(const std::optional<std::string>& hostName) {
    if (!hostName) {
        return std::nullopt;
    }
    return graphemePrefix(*hostName, maximumDeviceNameBytes);
}

protocol::MacRealmAccessOutcome accessFailureOutcome(const std::exception_ptr& failure) noexcept {
    using Outcome = protocol::MacRealmAccessOutcome;
    using Request = schema::RealmRequestError;
    if (const auto* error = platform::failureAs<Request>(failure)) {
        if (error->kind() == Request::Case::expired) {
            return Outcome::expired;
        }
        // The status matters only for this kind: 413 gives invalid, while 404 or 500 falls through
        // to unavailable.
        if (error->kind() == Request::Case::publicationRejected && error->statusCode() == 413) {
            return Outcome::invalid;
        }
    } else if (platform::codeOf<identity::RealmProtocolError>(failure) == identity::RealmProtocolErrorCode::invalidToken) {
        return Outcome::invalid;
    }
    return Outcome::unavailable;  // every other failure
}

base::SecretBytes accessResponseReply(const identity::VerifiedRealmResponse& response) {
    switch (response.outcome) {
    case identity::RealmOutcome::approved:
        return protocol::approvedAccessReply(base::ByteView(response.result.data(), response.result.size()));
    case identity::RealmOutcome::denied: {
        const base::Bytes denied = protocol::accessReply(protocol::MacRealmAccessOutcome::denied);
        return base::SecretBytes(std::span<const std::uint8_t>(denied));
    }
    case identity::RealmOutcome::error:
        // Leaves the switch for the failed reply below, where an outcome value outside the listed
        // cases would end up too.
        break;
    }
    const base::Bytes failed = protocol::accessReply(protocol::MacRealmAccessOutcome::failed);
    return base::SecretBytes(std::span<const std::uint8_t>(failed));
}

}  // namespace velthor::core::runtime
