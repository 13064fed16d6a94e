#pragma once
// Typed failures of the encrypted database layer. The message names the case
// and the engine's result code only: never SQL text, bound values or keys.

#include <stdexcept>
#include <string_view>

namespace velthor::database {

enum class DatabaseErrorCode {
    cannotOpen,      // the file could not be opened or created
    notSQLCipher,    // "PRAGMA cipher_version" gave no text: the engine does not encrypt
    notADatabase,    // the key does not fit the file, or the file is not a database
    corrupt,         // the engine found the file damaged
    busy,            // another connection held the lock past the busy timeout
    constraint,      // a constraint (type, NOT NULL, key, foreign key) refused a write
    readOnly,        // a write on a read-only connection or file
    io,              // the operating system refused a read or write
    full,            // the disk or the database is full
    tooBig,          // a value or statement exceeded the engine's limits
    decoding,        // a stored value does not have the form its reader expects
    misuse,          // the layer was used against its contract (a bug)
    other,           // any other engine failure
};

std::string_view rawName(DatabaseErrorCode code) noexcept;

class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(DatabaseErrorCode code, int resultCode = 0);

    DatabaseErrorCode code() const noexcept { return code_; }
    // The engine's extended result code; 0 when the failure is not the engine's.
    int resultCode() const noexcept { return resultCode_; }

private:
    DatabaseErrorCode code_;
    int resultCode_;
};

}  // namespace velthor::database
