/*
 * Turns the end of a task, or a caught error, into a short text that a test can compare with a
 * literal. The task overload asks a finished task for its result and passes whatever that throws
 * to the exception_ptr overload, which picks the text by the error's type. The remaining helpers
 * encode a core request and read bytes back as text.
 */
#pragma once
// Helpers of the SSH core's tests (included by *_test.cpp only): the outcome of
// a task as one comparable text, and request bytes of the "ssh" domain.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "protocol/mac_core_identity.hpp"
#include "protocol/ssh_request.hpp"
#include "core/vault/errors.hpp"
#include "identity/errors.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"
#include "schema/failures.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::ssh::testing {

// "ok", "running", "cancelled", or the error's case ("SSHCoreError.rejected",
// "RealmRequestError.expired", ...).
inline std::string outcomeOf(const std::exception_ptr& error) {
    if (!error) {
        return "ok";
    }
    try {
        // Rethrowing is how the type behind the pointer is reached. The handlers are tried in
        // order, so std::exception has to stay last or it would catch the derived types before
        // their own handlers.
        std::rethrow_exception(error);
    } catch (const protocol::SSHCoreError& failure) {
        return protocol::errorText(failure.code());
    } catch (const protocol::MacCoreIPCError& failure) {
        return protocol::errorText(failure.code());
    } catch (const identity::RealmProtocolError& failure) {
        return identity::errorText(failure.code());
    } catch (const protocol::OnePasswordError& failure) {
        return std::string("OnePasswordError.") + protocol::rawName(failure.code());
    } catch (const schema::RealmRequestError& failure) {
        switch (failure.kind()) {
            case schema::RealmRequestError::Case::expired: return "RealmRequestError.expired";
            case schema::RealmRequestError::Case::unavailable: return "RealmRequestError.unavailable";
            default: return "RealmRequestError.other";
        }
    } catch (const platform::async::TaskCancelled&) {
        return "cancelled";
    } catch (const schema::JsonDecodingError&) {
        return "JsonDecodingError";
    } catch (const std::exception& other) {
        return std::string("unexpected: ") + other.what();
    }
}

template <class T>
std::string outcomeOf(const platform::async::Task<T>& task) {
    // Checked first, so that a task still running gives a text instead of being asked for a
    // result.
    if (!task.isFinished()) {
        return "running";
    }
    try {
        (void)task.result();
    } catch (...) {
        // The current exception is passed on as it is, so both overloads give the same text for
        // the same error.
        return outcomeOf(std::current_exception());
    }
    return "ok";
}

inline Bytes sshRequest(protocol::MacSSHCoreRequest::Operation operation,
                        std::optional<std::string> requestID = std::nullopt) {
    return protocol::MacSSHCoreRequest(std::move(operation), std::move(requestID)).encoded();
}

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace velthor::core::ssh::testing
