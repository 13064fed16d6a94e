#pragma once
// The general clipboard as a dependency client (key "clipboard"): `read` answers
// its text (absent when it holds none), `write` replaces its contents with a
// text. Both are called on the store's thread (the UI thread of the app).
//
// The desktop app installs the QClipboard-backed value; until it does, and in
// tests that do not set one, every call reports "Unimplemented:
// 'ClipboardClient.<endpoint>'" (read then answers nothing, write does nothing).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/dependencies.hpp"

namespace velthor::app::clients {

struct ClipboardClient {
    using Value = ClipboardClient;
    static constexpr std::string_view name = "clipboard";

    std::function<std::optional<std::string>()> read =
        store::unimplemented<std::optional<std::string>()>("ClipboardClient.read", std::optional<std::string>());
    std::function<void(std::string text)> write = [](std::string) {
        store::detail::reportUnimplemented("ClipboardClient.write", base::SourceLocation::current());
    };

    static ClipboardClient liveValue() { return {}; }
    static ClipboardClient testValue() { return {}; }
};

}  // namespace velthor::app::clients
