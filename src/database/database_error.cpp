/*
 * Gives each failure case a fixed spelling and builds the exception's message from that spelling
 * and the numeric result code.
 */
#include "database/database_error.hpp"

#include <string>

namespace velthor::database {

// The views point at string literals, so they stay valid for the whole run.
std::string_view rawName(DatabaseErrorCode code) noexcept {
    switch (code) {
        case DatabaseErrorCode::cannotOpen: return "cannotOpen";
        case DatabaseErrorCode::notSQLCipher: return "notSQLCipher";
        case DatabaseErrorCode::notADatabase: return "notADatabase";
        case DatabaseErrorCode::corrupt: return "corrupt";
        case DatabaseErrorCode::busy: return "busy";
        case DatabaseErrorCode::constraint: return "constraint";
        case DatabaseErrorCode::readOnly: return "readOnly";
        case DatabaseErrorCode::io: return "io";
        case DatabaseErrorCode::full: return "full";
        case DatabaseErrorCode::tooBig: return "tooBig";
        case DatabaseErrorCode::decoding: return "decoding";
        case DatabaseErrorCode::misuse: return "misuse";
        case DatabaseErrorCode::other: return "other";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

// For example, misuse without a result code reads "database error: misuse (result code 0)".
DatabaseError::DatabaseError(DatabaseErrorCode code, int resultCode)
    : std::runtime_error("database error: " + std::string(rawName(code)) + " (result code " +
                         std::to_string(resultCode) + ")"),
      code_(code),
      resultCode_(resultCode) {}

}  // namespace velthor::database
