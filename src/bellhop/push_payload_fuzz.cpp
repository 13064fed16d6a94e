// libFuzzer target: alert push payloads as bellhop receives them. A payload
// that reads gives a content whose output form reads back to the same content;
// every refusal is a BellhopPayloadError. The input is also read as bellhop's
// output form, as the app reads bellhop's answer.

#include <cstdlib>
#include <string_view>

#include "bellhop/push_content.hpp"

using namespace velthor::bellhop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const NotificationContent content = contentOfPush(text);
        if (!(contentFromJSON(contentJSON(content)) == content)) std::abort();
    } catch (const BellhopPayloadError&) {
    }
    try {
        const NotificationContent content = contentFromJSON(text);
        if (!(contentFromJSON(contentJSON(content)) == content)) std::abort();
    } catch (const BellhopPayloadError&) {
    }
    return 0;
}
