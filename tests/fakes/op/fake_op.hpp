#pragma once
// A stand-in for the 1Password command-line tool `op`, for tests: an
// executable (FakeOp::program()) that keeps its vaults and items in a JSON file
// under $HOME/.fake-op/ and appends one line per call to a call log there.
//
// Commands it knows (anything else exits 1):
//   vault list --format json
//   item list --vault <id> [--include-archive] --format json
//   item get <id or title> --vault <id> --format json
//   item create - --vault <id> --category <c> --title=<t> --format json
//       (the template {"fields":[{"label","type","value"}...]} on standard input)
//   run -- <program> <arguments...>
//       replaces every environment value that is an op://vault/item[/section]/field
//       reference (vault and item by id or name) by the field's value and
//       executes the program with that environment; a reference that does not
//       resolve, or a denied authorization, exits 1 without running it.
// This class sets up that state and reads it back.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velthor::fakes {

struct FakeOpField {
    std::string label;
    std::string type;
    std::string value;
    bool operator==(const FakeOpField&) const = default;
};

struct FakeOpItem {
    std::string id;
    std::string vault;  // vault id
    std::string title;
    std::string category;
    bool archived = false;
    std::vector<FakeOpField> fields;
};

// One invocation as the fake saw it.
struct FakeOpCall {
    std::vector<std::string> arguments;  // after the program name
    std::map<std::string, std::string> environment;
    std::string input;  // standard input, read only by "item create"
};

class FakeOp {
public:
    // Keeps its state under <home>/.fake-op/, created empty when missing.
    explicit FakeOp(std::filesystem::path home);

    // The fake `op` executable.
    static std::filesystem::path program();
    // A fresh identifier of 26 lowercase letters and digits.
    static std::string newIdentifier();

    const std::filesystem::path& home() const noexcept { return home_; }

    void addVault(const std::string& id, const std::string& name);
    std::string addItem(const std::string& vault, const std::string& title, std::vector<FakeOpField> fields,
                        bool archived = false);
    // Every later "run" fails as when the user declines.
    void setDenied(bool denied);
    // Every later call, of any command, writes its pid (heldPid()) and then
    // waits until a signal ends it: an op that never answers.
    void setHeld(bool held);
    std::optional<pid_t> heldPid() const;
    // Created items are reported back under this title instead of theirs.
    void setReportedTitle(std::optional<std::string> title);

    std::vector<FakeOpItem> items() const;
    std::vector<FakeOpCall> calls() const;

private:
    std::filesystem::path home_;
};

namespace fake_op {
// The executable's entry.
int main(int argc, char** argv);
}  // namespace fake_op

}  // namespace velthor::fakes
