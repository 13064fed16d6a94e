#pragma once
// The update feed: an RSS 2.0 appcast whose items announce versions of the app,
// each with one enclosure (the file), its length in bytes and its Ed25519
// signature. Read strictly: a document with a DTD (entity declarations), a
// malformed document or one that is not an RSS channel is refused; items
// without a version or an enclosure URL, length and signature are skipped.
//
//   <rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
//    <channel><item>
//     <title>Velthor 1.4</title>
//     <sparkle:version>1.4.0</sparkle:version>            (or the enclosure's
//     <sparkle:shortVersionString>1.4</sparkle:shortVersionString>  attributes)
//     <enclosure url="https://..." length="1234" sparkle:edSignature="base64"/>
//    </item></channel>
//   </rss>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velthor::app::updates {

inline constexpr std::string_view kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

struct AppcastItem {
    std::string title;
    std::string version;         // compared with the running version
    std::string displayVersion;  // shown to the user (the version when absent)
    std::string url;             // the enclosure, as written
    std::uint64_t length = 0;    // declared by the enclosure
    std::string edSignature;     // base64 of the 64-byte signature
    bool operator==(const AppcastItem&) const = default;
};

enum class AppcastErrorCode { malformed, hasDocumentType, notAnAppcast };

class AppcastError : public platform::PlatformError<AppcastErrorCode> {
public:
    using PlatformError::PlatformError;
};

// The feed's usable items in document order; throws AppcastError.
std::vector<AppcastItem> parseAppcast(std::string_view xml);

// Orders version texts as release numbers: runs of digits compare as numbers,
// other runs as text, separators ("." and "-") only separate; where one text
// has more, a further number makes it newer ("1.2.1" > "1.2") and a further
// word older ("1.2" > "1.2beta"). Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

// The item with the highest version (the first of equals); none when empty.
std::optional<AppcastItem> newestItem(const std::vector<AppcastItem>& items);

}  // namespace velthor::app::updates
