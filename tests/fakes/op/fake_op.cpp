/*
 * Plays the `op` tool from a JSON state file under a home directory. FakeOp, used by the tests,
 * writes vaults, items and switches into that file; the executable's main() finds it through HOME,
 * so the calling program must run with the home given to FakeOp. A call goes from main() to
 * dispatch(), or to run(), which replaces the process with the requested command. Calls that are
 * not held are logged under a file lock, and calls() reads them back.
 */
#include "fakes/op/fake_op.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velthor::fakes {
namespace {

using nlohmann::json;

std::filesystem::path stateDirectory(const std::filesystem::path& home) { return home / ".fake-op"; }
std::filesystem::path stateFile(const std::filesystem::path& home) { return stateDirectory(home) / "state.json"; }
std::filesystem::path logFile(const std::filesystem::path& home) { return stateDirectory(home) / "calls.jsonl"; }
std::filesystem::path heldFile(const std::filesystem::path& home) { return stateDirectory(home) / "held.pid"; }

// Other code indexes these keys without checking, so they must exist from the start. "held" is
// left out because main() reads it with a default of false.
json emptyState() {
    return json{{"vaults", json::array()}, {"items", json::array()}, {"denied", false}, {"reportedTitle", nullptr}};
}

json loadState(const std::filesystem::path& home) {
    std::ifstream in(stateFile(home));
    if (!in) return emptyState();
    return json::parse(in);
}

// Writes beside the target and renames over it, so a reader without the lock, such as run(), finds
// the old state or the new one, not half of one. The inner block closes the stream first, or
// buffered text could be missing at the rename.
void saveState(const std::filesystem::path& home, const json& state) {
    const auto file = stateFile(home);
    const auto temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state.dump(2);
    }
    std::filesystem::rename(temporary, file);
}

// One call per line: dump() without indent escapes line breaks inside strings, which lets calls()
// split the log with getline.
void appendCall(const std::filesystem::path& home, const json& call) {
    std::ofstream out(logFile(home), std::ios::app);
    out << call.dump() << '\n';
}

FakeOpItem itemOf(const json& value) {
    FakeOpItem item;
    item.id = value.at("id");
    item.vault = value.at("vault");
    item.title = value.at("title");
    item.category = value.value("category", "");
    item.archived = value.value("archived", false);
    for (const auto& field : value.at("fields")) {
        item.fields.push_back({field.at("label"), field.at("type"), field.at("value")});
    }
    return item;
}

json itemJson(const FakeOpItem& item) {
    json fields = json::array();
    for (const auto& field : item.fields) {
        fields.push_back({{"label", field.label}, {"type", field.type}, {"value", field.value}});
    }
    return {{"id", item.id},         {"vault", item.vault},       {"title", item.title},
            {"category", item.category}, {"archived", item.archived}, {"fields", fields}};
}

// The options of a command: "--name value", "--name=value" and bare words.
struct Options {
    std::map<std::string, std::string> named;
    std::vector<std::string> words;
};

// Splits at the first '=', so "--title=a=b" gives title the value "a=b". Other options take the
// next argument as their value, and a last one without a value is dropped. --include-archive is
// singled out, or it would swallow the argument after it. A lone "-" counts as a word, which "item
// create" depends on.
Options parseOptions(const std::vector<std::string>& arguments, std::size_t from) {
    Options options;
    for (std::size_t i = from; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.rfind("--", 0) == 0) {
            const auto equals = argument.find('=');
            if (equals != std::string::npos) {
                options.named[argument.substr(2, equals - 2)] = argument.substr(equals + 1);
            } else if (argument == "--include-archive") {
                options.named["include-archive"] = "";
            } else if (i + 1 < arguments.size()) {
                options.named[argument.substr(2)] = arguments[++i];
            }
        } else {
            options.words.push_back(argument);
        }
    }
    return options;
}

// The pointer leads into the given state, so it holds only while that state lives and its vaults
// are unchanged. The first match by id or name wins.
const json* findVault(const json& state, const std::string& nameOrID) {
    for (const auto& vault : state["vaults"]) {
        if (vault["id"] == nameOrID || vault["name"] == nameOrID) return &vault;
    }
    return nullptr;
}

// Archived items are found too; with equal titles the first in the list wins.
const json* findItem(const json& state, const std::string& vaultID, const std::string& nameOrID) {
    for (const auto& item : state["items"]) {
        if (item["vault"] == vaultID && (item["id"] == nameOrID || item["title"] == nameOrID)) return &item;
    }
    return nullptr;
}

// The value an op:// reference names; nullopt when it does not resolve.
std::optional<std::string> resolve(const json& state, const std::string& reference) {
    if (reference.rfind("op://", 0) != 0) return std::nullopt;
    std::vector<std::string> pieces;
    std::stringstream stream(reference.substr(5));
    for (std::string piece; std::getline(stream, piece, '/');) pieces.push_back(piece);
    if (pieces.size() != 3 && pieces.size() != 4) return std::nullopt;
    const json* vault = findVault(state, pieces[0]);
    if (!vault) return std::nullopt;
    const json* item = findItem(state, (*vault)["id"], pieces[1]);
    if (!item) return std::nullopt;
    for (const auto& field : (*item)["fields"]) {
        if (field["label"] == pieces.back()) return field["value"].get<std::string>();
    }
    return std::nullopt;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return environment;
}

// Returns only on failure; on success execve puts the command in place of this process. The
// arguments are "run", "--", the program and its own arguments, hence at least three.
int run(const std::filesystem::path& home, const std::vector<std::string>& arguments) {
    json state = loadState(home);
    if (arguments.size() < 3 || arguments[1] != "--" || state["denied"].get<bool>()) {
        return 1;
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : processEnvironment()) {
        if (value.rfind("op://", 0) == 0) {
            const auto resolved = resolve(state, value);
            if (!resolved) return 1;
            environment.push_back(name + "=" + *resolved);
        } else {
            environment.push_back(name + "=" + value);
        }
    }
    std::vector<char*> argv;
    // Copied because execve takes non-const char pointers. Both string vectors must be complete
    // before data() is taken, as growing them could move the strings; a null ends each pointer
    // list.
    std::vector<std::string> command(arguments.begin() + 2, arguments.end());
    for (auto& text : command) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached when execve fails, for example on a bare program name, since it does not search
    // PATH.
    return 1;
}

// Answers on standard output and returns the exit status. What "item create" reads goes into
// input, so main() can log it even when this throws.
int dispatch(const std::filesystem::path& home, const std::vector<std::string>& arguments, std::string& input) {
    if (arguments.empty()) return 1;
    if (arguments[0] == "run") return run(home, arguments);
    if (arguments.size() < 2) return 1;
    const std::string command = arguments[0] + " " + arguments[1];
    const Options options = parseOptions(arguments, 2);
    json state = loadState(home);
    if (command == "vault list") {
        json vaults = json::array();
        for (const auto& vault : state["vaults"]) vaults.push_back({{"id", vault["id"]}, {"name", vault["name"]},
                                                                     {"content_version", 1}});
        std::cout << vaults.dump();
        return 0;
    }
    const auto vault = options.named.find("vault");
    // From here on a command needs a known --vault, by id or name. Items store the id, so a name
    // is turned into it.
    if (vault == options.named.end() || !findVault(state, vault->second)) return 1;
    const std::string vaultID = (*findVault(state, vault->second))["id"];
    if (command == "item list") {
        const bool archive = options.named.count("include-archive") > 0;
        json items = json::array();
        for (const auto& item : state["items"]) {
            if (item["vault"] != vaultID || (item["archived"].get<bool>() && !archive)) continue;
            items.push_back({{"id", item["id"]}, {"title", item["title"]}, {"category", item["category"]},
                             {"vault", {{"id", vaultID}}}});
        }
        std::cout << items.dump();
        return 0;
    }
    if (command == "item get" && options.words.size() == 1) {
        const json* item = findItem(state, vaultID, options.words[0]);
        if (!item) return 1;
        std::cout << item->dump();
        return 0;
    }
    if (command == "item create" && options.words == std::vector<std::string>{"-"}) {
        // Read whole before parsing, so a malformed template still reaches the log; the exception
        // becomes status 1 in main() and nothing is saved.
        input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        const json fields = json::parse(input).at("fields");
        FakeOpItem item;
        item.id = FakeOp::newIdentifier();
        item.vault = vaultID;
        item.title = options.named.count("title") ? options.named.at("title") : "";
        item.category = options.named.count("category") ? options.named.at("category") : "";
        for (const auto& field : fields) item.fields.push_back({field.at("label"), field.at("type"), field.at("value")});
        state["items"].push_back(itemJson(item));
        saveState(home, state);
        // Changes the reply only: the stored item keeps its own title.
        const std::string reported =
            state["reportedTitle"].is_string() ? state["reportedTitle"].get<std::string>() : item.title;
        std::cout << json{{"id", item.id}, {"title", reported}, {"category", item.category}}.dump();
        return 0;
    }
    return 1;
}

}  // namespace

FakeOp::FakeOp(std::filesystem::path home) : home_(std::move(home)) {
    std::filesystem::create_directories(stateDirectory(home_));
    if (!std::filesystem::exists(stateFile(home_))) saveState(home_, emptyState());
}

std::filesystem::path FakeOp::program() { return VELTHOR_FAKE_OP_PROGRAM; }

std::string FakeOp::newIdentifier() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string id;
    // The array has 37 elements with its closing null; subtracting one keeps the index within 0 to
    // 35.
    for (int i = 0; i < 26; ++i) id += alphabet[device() % (sizeof alphabet - 1)];
    return id;
}

void FakeOp::addVault(const std::string& id, const std::string& name) {
    json state = loadState(home_);
    state["vaults"].push_back({{"id", id}, {"name", name}});
    saveState(home_, state);
}

// The vault must be given by id: lookups compare against the id, so an item stored under a vault's
// name would not be found.
std::string FakeOp::addItem(const std::string& vault, const std::string& title, std::vector<FakeOpField> fields,
                            bool archived) {
    FakeOpItem item{newIdentifier(), vault, title, "API Credential", archived, std::move(fields)};
    json state = loadState(home_);
    state["items"].push_back(itemJson(item));
    saveState(home_, state);
    return item.id;
}

// A call reads this once when it starts, so turning it off does not release one already waiting;
// that one needs a signal.
void FakeOp::setHeld(bool held) {
    json state = loadState(home_);
    state["held"] = held;
    saveState(home_, state);
}

// The pid file is not removed when the process ends, so this is the latest held call, running or
// not. Empty until a call has been held.
std::optional<pid_t> FakeOp::heldPid() const {
    std::ifstream in(heldFile(home_));
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
}

void FakeOp::setDenied(bool denied) {
    json state = loadState(home_);
    state["denied"] = denied;
    saveState(home_, state);
}

void FakeOp::setReportedTitle(std::optional<std::string> title) {
    json state = loadState(home_);
    // Null is not a string, so dispatch() falls back to the item's title.
    state["reportedTitle"] = title ? json(*title) : json(nullptr);
    saveState(home_, state);
}

std::vector<FakeOpItem> FakeOp::items() const {
    std::vector<FakeOpItem> items;
    const json state = loadState(home_);
    for (const auto& item : state["items"]) items.push_back(itemOf(item));
    return items;
}

std::vector<FakeOpCall> FakeOp::calls() const {
    std::vector<FakeOpCall> calls;
    std::ifstream in(logFile(home_));
    for (std::string line; std::getline(in, line);) {
        const json call = json::parse(line);
        calls.push_back({call.at("arguments").get<std::vector<std::string>>(),
                         call.at("environment").get<std::map<std::string, std::string>>(),
                         call.at("input").get<std::string>()});
    }
    return calls;
}

namespace fake_op {

int main(int argc, char** argv) {
    const char* homeText = std::getenv("HOME");
    if (homeText == nullptr) return 1;
    const std::filesystem::path home(homeText);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Checked before the lock and the log: a held call blocks no other and does not appear in
    // calls().
    if (loadState(home).value("held", false)) {
        // Held: it writes its pid and waits until a signal ends it.
        const auto file = heldFile(home);
        {
            // Renamed into place once written, so heldPid() cannot read part of a number.
            std::ofstream(file.string() + ".tmp", std::ios::trunc) << ::getpid();
        }
        std::filesystem::rename(file.string() + ".tmp", file);
        for (;;) ::pause();
    }
    // One call at a time: the state file is read and written whole.
    const int lock = ::open((stateDirectory(home) / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::string input;
    json call{{"arguments", arguments}, {"environment", processEnvironment()}, {"input", ""}};
    int status = 1;
    // Logged first, since a successful run() does not come back. The lock is given up before it
    // too, so a long-running command holds up no other call.
    if (!arguments.empty() && arguments[0] == "run") {
        appendCall(home, call);
        if (lock >= 0) ::close(lock);
        return run(home, arguments);
    }
    try {
        status = dispatch(home, arguments, input);
    } catch (const std::exception&) {
        status = 1;
    }
    call["input"] = input;
    // Logged before the lock is released, so the lines of calls that change the state stand in the
    // order of the changes.
    appendCall(home, call);
    if (lock >= 0) ::close(lock);
    return status;
}

}  // namespace fake_op

}  // namespace velthor::fakes
