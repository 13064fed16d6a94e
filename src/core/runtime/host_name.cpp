/*
 * Finds a display name for this machine. localHostName reads a bounded amount of a machine-info
 * file and gives the text to prettyHostName, which walks the lines and has shellValue unquote the
 * matching assignment. When any of that yields nothing, the kernel's host name is asked instead.
 * Failures along the way become an empty optional, and both sources must give non-empty UTF-8.
 */
#include "core/runtime/host_name.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>

#include "base/utf8.hpp"

namespace velthor::core::runtime {

namespace {

constexpr std::size_t maximumMachineInfoBytes = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedStart(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

// One shell word; none for an unterminated quote or a dangling backslash.
std::optional<std::string> shellValue(std::string_view raw) {
    raw = trimmedStart(raw);
    std::string out;
    // Unquoted blanks are kept only when something follows them.
    std::size_t pendingBlanks = 0;
    std::size_t at = 0;
    // Runs before anything is kept, so blanks between words survive and trailing ones are dropped:
    // `My PC  ` counts one blank, writes it before the P, and leaves the last two unwritten.
    const auto flushBlanks = [&] {
        out.append(pendingBlanks, ' ');
        pendingBlanks = 0;
    };
    while (at < raw.size()) {
        const char c = raw[at];
        if (c == '\\') {
            if (at + 1 >= raw.size()) {
                return std::nullopt;
            }
            flushBlanks();
            out.push_back(raw[at + 1]);
            at += 2;
        } else if (c == '\'') {
            // A backslash has no meaning inside single quotes, so the next quote always closes.
            const auto close = raw.find('\'', at + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            flushBlanks();
            out.append(raw.substr(at + 1, close - at - 1));
            at = close + 1;
        } else if (c == '"') {
            // Happens even if the quotes turn out to be empty: `a ""` gives "a" followed by a
            // space.
            flushBlanks();
            ++at;
            bool closed = false;
            while (at < raw.size()) {
                const char d = raw[at];
                if (d == '"') {
                    closed = true;
                    ++at;
                    break;
                }
                // Only these four characters lose their backslash: `"a\$b"` gives a$b, while
                // `"a\tb"` keeps both the backslash and the t. A backslash at the very end is kept
                // as text too, and the missing quote then rejects the value.
                if (d == '\\' && at + 1 < raw.size()) {
                    const char next = raw[at + 1];
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        out.push_back(next);
                        at += 2;
                        continue;
                    }
                }
                out.push_back(d);
                ++at;
            }
            if (!closed) {
                return std::nullopt;
            }
        } else if (isBlank(c)) {
            ++pendingBlanks;
            ++at;
        } else {
            flushBlanks();
            out.push_back(c);
            ++at;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
    constexpr std::string_view key = "PRETTY_HOSTNAME";
    std::optional<std::string> found;
    bool assigned = false;
    while (!machineInfo.empty()) {
        const auto end = machineInfo.find('\n');
        std::string_view line = machineInfo.substr(0, end);
        // Steps over the newline too, so the loop advances by at least one byte even on an empty
        // line; a last line without a newline consumes the rest.
        machineInfo.remove_prefix(end == std::string_view::npos ? machineInfo.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = trimmedStart(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string_view name = line.substr(0, equals);
        while (!name.empty() && isBlank(name.back())) {
            name.remove_suffix(1);
        }
        if (name != key) {
            continue;
        }
        assigned = true;
        // Overwrites any earlier result, even with none: a good assignment followed by one with an
        // unterminated quote leaves no pretty name.
        found = shellValue(line.substr(equals + 1));
    }
    if (!assigned || !found || found->empty() || !base::isValidUtf8(*found)) {
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> localHostName(const std::filesystem::path& machineInfo) {
    std::ifstream file(machineInfo, std::ios::binary);
    if (file) {
        std::string text;
        // One byte more than the limit, so a file that is too long shows itself: 65536 bytes are
        // accepted, while a count of 65537 means there was too much and the file is ignored
        // instead of being cut.
        text.resize(maximumMachineInfoBytes + 1);
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A shorter file sets the stream's fail bit at its end, so the byte count, not the stream
        // state, tells what was read.
        const auto count = static_cast<std::size_t>(file.gcount());
        if (count <= maximumMachineInfoBytes) {
            text.resize(count);
            if (auto pretty = prettyHostName(text)) {
                return pretty;
            }
        }
    }
    // Zero-filled, and gethostname is told one byte less than its size, so the last byte stays
    // zero and the text is terminated in any case.
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return std::nullopt;
    }
    std::string name(buffer.data());
    if (name.empty() || !base::isValidUtf8(name)) {
        return std::nullopt;
    }
    return name;
}

}  // namespace velthor::core::runtime
