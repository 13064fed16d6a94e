#pragma once
// Helpers for the archive's tests: a scratch directory, running outside tools,
// and calling the C exports with owned results.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/archive/bytes.hpp"
#include "core/archive/velthor_core_crypto.h"

namespace velthor::core::archive::testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velthor-cc-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    bool valid() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command with standard input from /dev/null (nothing can prompt);
// its exit status.
inline int run(const std::string& command) {
    const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command with standard input from a file; its exit status.
inline int runWithInput(const std::string& command, const std::string& inputPath) {
    const int status = std::system((command + " <" + shellQuote(inputPath) + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool haveTool(const std::string& name) { return run("command -v " + name) == 0; }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes fromBase64(std::string_view text) {
    SecretBytes decoded;
    if (!base::decodeBase64(text, decoded)) return {};
    return Bytes(decoded.begin(), decoded.end());
}

// The result of one C export that answers a buffer: nullopt for result 1.
using Export = int32_t (*)(const uint8_t*, int64_t, uint8_t**, int64_t*);
inline std::optional<Bytes> callExport(Export function, std::string_view request) {
    uint8_t* output = nullptr;
    int64_t length = 0;
    const int32_t result =
        function(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int64_t>(request.size()), &output, &length);
    std::optional<Bytes> answer;
    if (result == 0 && output != nullptr) answer = Bytes(output, output + length);
    EXPECT_TRUE(result == 0 || (output == nullptr && length == 0)) << "a failure must leave NULL and 0";
    VelthorCryptoFree(output);
    return answer;
}

// A key made by ssh-keygen (or openssl) in a scratch directory.
struct GeneratedKey {
    std::string privateKey;  // the key file's text
    std::string publicLine;  // "type base64" without a comment
    Bytes publicWire;
};

// `ssh-keygen -q -N <passphrase> -C '' -f <dir/name> <arguments>`; nullopt when
// the tool fails.
inline std::optional<GeneratedKey> sshKeygen(const ScratchDirectory& scratch, const std::string& name,
                                             const std::string& arguments, const std::string& passphrase = "") {
    const std::string path = scratch.file(name);
    if (run("ssh-keygen -q -N " + shellQuote(passphrase) + " -C '' -f " + shellQuote(path) + " " + arguments) != 0)
        return std::nullopt;
    GeneratedKey key;
    key.privateKey = readFile(path);
    std::istringstream line(readFile(path + ".pub"));
    std::string type;
    std::string base64;
    line >> type >> base64;
    key.publicLine = type + " " + base64;
    key.publicWire = fromBase64(base64);
    return key;
}

}  // namespace velthor::core::archive::testing
