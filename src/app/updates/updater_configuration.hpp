#pragma once
// The update configuration of the app: the feed URL and the Ed25519 public key
// of its updates, read from the bundle's Info.json ("SUFeedURL",
// "SUPublicEDKey"). The checks decide whether the updater may start at all;
// the first failing check decides the failure, in this order:
//   1. the feed text is present and parses as a URL        else invalidFeed
//   2. its scheme is exactly "https" (case counts)          else invalidFeed
//   3. it has a host that is not empty                      else invalidFeed
//   4. no user, no password, no fragment (a bare "#" counts) else invalidFeed
//      (port, path and query are not checked)
//   5. the key text is present                               else invalidPublicKey
//   6. it is strict standard base64 (nothing ignored)       else invalidPublicKey
//   7. it decodes to exactly 32 bytes                        else invalidPublicKey
//   8. it is the canonical padded encoding of those bytes   else invalidPublicKey

#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"
#include "platform/error.hpp"

namespace velthor::platform {
class InfoDictionary;
}

namespace velthor::app::updates {

enum class MacUpdaterConfigurationFailure { invalidFeed, invalidPublicKey };

class MacUpdaterConfigurationError : public platform::PlatformError<MacUpdaterConfigurationFailure> {
public:
    explicit MacUpdaterConfigurationError(MacUpdaterConfigurationFailure failure);
};

struct MacUpdaterConfiguration {
    http::URL feedURL;
    std::string publicKey;

    // Throws MacUpdaterConfigurationError.
    static MacUpdaterConfiguration make(const std::optional<std::string>& feedURL,
                                        const std::optional<std::string>& publicKey);
    // The two keys of Info.json; a value that is not text counts as absent.
    static MacUpdaterConfiguration make(const platform::InfoDictionary& info);

    bool operator==(const MacUpdaterConfiguration&) const = default;
};

}  // namespace velthor::app::updates
