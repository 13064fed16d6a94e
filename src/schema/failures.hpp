#pragma once
// The failures of the realm workflow that every program reports alike:
// - RealmDecisionFailure: why an approver's decision could not be carried out
//   (JSON: its raw value text); its message is shown on the approver screen.
// - RealmEnrollmentFailure: why an enrollment document did not import
//   (JSON: its raw value number, which is also its error code 1 to 3).
// - RealmRequestError: why a request operation failed; no text of its own.
// The first two are values; each has an exception class that carries the case
// and whose what() is the case's fixed user-facing message.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/typed_error.hpp"
#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"

namespace velthor::schema {

enum class RealmDecisionFailure {
    expired,
    unsupportedWrite,
    itemAmbiguous,
    itemNotFound,
    onePasswordUnavailable,
    other,
};

template <>
struct EnumTraits<RealmDecisionFailure> {
    static constexpr std::string_view typeName = "RealmDecisionFailure";
    static constexpr std::array<std::pair<RealmDecisionFailure, std::string_view>, 6> cases{{
        {RealmDecisionFailure::expired, "expired"},
        {RealmDecisionFailure::unsupportedWrite, "unsupportedWrite"},
        {RealmDecisionFailure::itemAmbiguous, "itemAmbiguous"},
        {RealmDecisionFailure::itemNotFound, "itemNotFound"},
        {RealmDecisionFailure::onePasswordUnavailable, "onePasswordUnavailable"},
        {RealmDecisionFailure::other, "other"},
    }};
};

// The fixed English text shown to the user for the failure.
std::string_view message(RealmDecisionFailure failure) noexcept;

inline std::string_view errorText(RealmDecisionFailure failure) noexcept { return message(failure); }

class RealmDecisionFailureError : public base::TypedError<RealmDecisionFailure> {
public:
    using TypedError::TypedError;
    RealmDecisionFailure failure() const noexcept { return TypedError::code(); }
    std::string_view message() const noexcept { return schema::message(failure()); }
};

enum class RealmEnrollmentFailure : std::int64_t {
    forAnotherDevice = 1,
    unreadable = 2,
    macRequiresSeparateToken = 3,
};

template <>
struct EnumTraits<RealmEnrollmentFailure> {
    static constexpr std::string_view typeName = "RealmEnrollmentFailure";
    static constexpr std::array<std::pair<RealmEnrollmentFailure, std::int64_t>, 3> cases{{
        {RealmEnrollmentFailure::forAnotherDevice, 1},
        {RealmEnrollmentFailure::unreadable, 2},
        {RealmEnrollmentFailure::macRequiresSeparateToken, 3},
    }};
};

// The fixed English text shown to the user for the failure.
std::string_view message(RealmEnrollmentFailure failure) noexcept;

inline std::string_view errorText(RealmEnrollmentFailure failure) noexcept { return message(failure); }

class RealmEnrollmentFailureError : public base::TypedError<RealmEnrollmentFailure> {
public:
    using TypedError::TypedError;
    RealmEnrollmentFailure failure() const noexcept { return TypedError::code(); }
    // The error code other programs receive: the raw value, 1 to 3.
    std::int64_t code() const noexcept { return rawValue(failure()); }
    std::string_view message() const noexcept { return schema::message(failure()); }
};

// A failed request operation. Equal when the same case and, for
// publicationRejected, the same HTTP status. Not written to JSON; what() only
// names the case for diagnostics and is no user-facing text.
class RealmRequestError : public std::runtime_error {
public:
    enum class Case {
        publicationRejected,  // the relay broker answered with a status it does not accept
        expired,
        decided,
        decisionInProgress,
        unsupportedWrite,
        unavailable,
    };

    static RealmRequestError publicationRejected(std::int64_t statusCode);
    static RealmRequestError expired() { return RealmRequestError(Case::expired); }
    static RealmRequestError decided() { return RealmRequestError(Case::decided); }
    static RealmRequestError decisionInProgress() { return RealmRequestError(Case::decisionInProgress); }
    static RealmRequestError unsupportedWrite() { return RealmRequestError(Case::unsupportedWrite); }
    static RealmRequestError unavailable() { return RealmRequestError(Case::unavailable); }

    Case kind() const noexcept { return case_; }
    // The HTTP status of publicationRejected; absent for every other case.
    std::optional<std::int64_t> statusCode() const noexcept { return statusCode_; }

    bool operator==(const RealmRequestError& other) const noexcept {
        return case_ == other.case_ && statusCode_ == other.statusCode_;
    }

private:
    explicit RealmRequestError(Case kind, std::optional<std::int64_t> statusCode = std::nullopt);

    Case case_;
    std::optional<std::int64_t> statusCode_;
};

}  // namespace velthor::schema
