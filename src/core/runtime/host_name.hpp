#pragma once
// This host's name as people see it, the name an access request shows the
// approver: the PRETTY_HOSTNAME of machine-info (the name a user gives the
// machine), else the kernel's host name.
//
// machine-info is an environment-style file: one KEY=VALUE assignment per
// line, blank lines and lines starting with '#' or ';' ignored, the last
// assignment of a key winning. A value is read the way a POSIX shell reads
// one word: outside quotes a backslash keeps the next character and spaces
// and tabs are dropped at the ends; inside single quotes everything is
// literal; inside double quotes a backslash escapes only '"', '\', '$' and '`'
// (before any other character it stays). An unterminated quote, a value that
// is not UTF-8 or an empty value counts as no pretty name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velthor::core::runtime {

inline constexpr std::string_view machineInfoPath = "/etc/machine-info";

// The PRETTY_HOSTNAME value of machine-info text; none when absent or unusable.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

// PRETTY_HOSTNAME of the file at `machineInfo` (a missing or unreadable file,
// or one over 64 KiB, has none), else gethostname() when it answers a
// non-empty UTF-8 name, else none. Never fails.
std::optional<std::string> localHostName(const std::filesystem::path& machineInfo = machineInfoPath);

}  // namespace velthor::core::runtime
