/*
 * Runs the machine's reducer on one kept state and turns the commands it returns into lines.
 * Script::feed sends them through the describe overloads, which build on each other: the list form
 * calls the command form, and that one calls the forms for journals and journal writes.
 * Script::feedRaw returns the commands themselves, for tests that need a value the text leaves
 * out. Both advance the same state, so an event goes to one of the two, not to both.
 */
#pragma once
// Test helpers for push registration: keys, tokens, and a text form of the
// machine's commands in the notation of the design notes, e.g.
// persistJournal(realm-a, Journal(production, 100, false), reserve(1)), so that
// scripted sequences read as they are written down.

#include <cstdint>
#include <string>
#include <vector>

#include "core/approval/push_registration.hpp"
#include "core/approval/push_registration_machine.hpp"
#include "schema/raw_value.hpp"

namespace velthor::core::approval::testing {

using Machine = PushRegistrationMachine;

// Two keys from here differ just in the realm; origin and device key are fixed. The text form
// prints the realm alone, which is enough to tell them apart.
inline JournalKey testKey(std::string realm = "realm-a") {
    return JournalKey{std::move(realm), "https://broker.velthor.test", Bytes(33, 0x02)};
}

// Any size is accepted, including ones the machine refuses. Another fill byte gives a different
// token of the same length.
inline Bytes testToken(std::size_t size, std::uint8_t fill = 0xab) { return Bytes(size, fill); }

inline std::string flag(bool value) { return value ? "true" : "false"; }

inline std::string describe(const Journal& journal) {
    return "Journal(" + journal.environment + ", " + std::to_string(journal.issuedAt) + ", " +
           flag(journal.pendingUnregister) + ")";
}

inline std::string describe(const Machine::JournalWrite& write) {
    const auto& value = write.value;
    if (const auto* w = std::get_if<Machine::JournalWrite::BeginRemoval>(&value)) {
        return "beginRemoval(previous: " + flag(w->previous) + ")";
    }
    if (const auto* w = std::get_if<Machine::JournalWrite::Rollback>(&value)) {
        return "rollback(previous: " + flag(w->previous) + ")";
    }
    if (const auto* w = std::get_if<Machine::JournalWrite::Reserve>(&value)) {
        return "reserve(" + std::to_string(w->id) + ")";
    }
    // The last alternative is taken with std::get, so a new kind of write without a branch above
    // throws std::bad_variant_access instead of being printed as a clearIntent.
    const auto& w = std::get<Machine::JournalWrite::ClearIntent>(value);
    return "clearIntent(" + std::to_string(w.id) + ", confirmed: " + flag(w.confirmed) + ")";
}

inline std::string describe(const Machine::Command& command) {
    const auto& value = command.value;
    if (const auto* c = std::get_if<Machine::Command::PersistJournal>(&value)) {
        return "persistJournal(" + c->key.realm + ", " + describe(c->journal) + ", " + describe(c->write) + ")";
    }
    if (const auto* c = std::get_if<Machine::Command::SleepUntil>(&value)) {
        // The second number is how long to sleep, not the time to wake: 51 for a wait from 150 to
        // 201.
        return "sleepUntil(" + std::to_string(c->id) + ", " + std::to_string(c->seconds) + ")";
    }
    if (const auto* c = std::get_if<Machine::Command::EmitStatus>(&value)) {
        return "emitStatus(" + std::string(schema::rawValue(c->status)) + ")";
    }
    if (std::holds_alternative<Machine::Command::RemovalUnavailable>(value)) {
        return "removalUnavailable";
    }
    const auto& step = std::get<Machine::Command::Upload>(value).step.value;
    if (const auto* s = std::get_if<Machine::Upload::CheckToken>(&step)) {
        return "upload(checkToken(" + std::to_string(s->id) + "))";
    }
    if (const auto* s = std::get_if<Machine::Upload::Acquire>(&step)) {
        // Just the id of the attempt is printed. Its target, issue time and phase have to be
        // checked through feedRaw or the state.
        return "upload(acquire(" + std::to_string(s->attempt.id) + "))";
    }
    // Whatever is not a cancel is printed as finish, so a new upload step needs its own branch
    // above this line.
    return std::holds_alternative<Machine::Upload::Cancel>(step) ? "upload(cancel)" : "upload(finish)";
}

inline std::vector<std::string> describe(const Machine::Commands& commands) {
    std::vector<std::string> lines;
    for (const auto& command : commands) {
        // Commands keep their order, so an expected list also fixes which command comes first.
        lines.push_back(describe(command));
    }
    return lines;
}

using Lines = std::vector<std::string>;

// One machine state and a way to feed it events and read the commands as text.
struct Script {
    // With false, a registration does not wait for the first Activity event. Tests of that gate
    // put in a state of their own.
    Machine::State state{false, RealmPushPresentation::sound};

    Lines feed(const Machine::Event& event) { return describe(Machine::reduce(state, event)); }
    Machine::Commands feedRaw(const Machine::Event& event) { return Machine::reduce(state, event); }
};

}  // namespace velthor::core::approval::testing
