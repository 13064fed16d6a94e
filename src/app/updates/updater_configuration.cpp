#include "app/updates/updater_configuration.hpp"

#include "base/base64.hpp"
#include "platform/bundle.hpp"

namespace velthor::app::updates {

namespace {

using Failure = MacUpdaterConfigurationFailure;

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Steps 1 to 4 on the text as written (the HTTP URL type folds the scheme's
// case and drops fragments, so it cannot answer them), then the HTTP client's
// own parse, so that a feed that passes can be fetched.
http::URL checkedFeed(const std::optional<std::string>& text) {
    const auto invalid = [] { return MacUpdaterConfigurationError(Failure::invalidFeed); };
    if (!text) throw invalid();
    const std::string_view feed = *text;
    const auto colon = feed.find(':');
    if (colon == std::string_view::npos || colon == 0) throw invalid();
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeCharacter(feed[i], i == 0)) throw invalid();
    }
    if (feed.substr(0, colon) != "https") throw invalid();
    const std::string_view rest = feed.substr(colon + 1);
    if (!rest.starts_with("//")) throw invalid();  // no authority: no host
    const std::string_view afterSlashes = rest.substr(2);
    const std::string_view authority = afterSlashes.substr(0, afterSlashes.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) throw invalid();  // user (and maybe password)
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) throw invalid();
    if (feed.find('#') != std::string_view::npos) throw invalid();
    auto url = http::URL::parse(feed);
    if (!url) throw invalid();
    return *std::move(url);
}

void checkKey(const std::optional<std::string>& text) {
    const auto invalid = [] { return MacUpdaterConfigurationError(Failure::invalidPublicKey); };
    if (!text) throw invalid();
    const auto key = base::decodeBase64(*text);
    if (!key) throw invalid();
    if (key->size() != 32) throw invalid();
    if (base::encodeBase64(*key, base::Base64Form::standardPadded) != *text) throw invalid();
}

}  // namespace

MacUpdaterConfigurationError::MacUpdaterConfigurationError(MacUpdaterConfigurationFailure failure)
    : PlatformError(failure, failure == Failure::invalidFeed ? "invalid update feed" : "invalid update public key") {}

MacUpdaterConfiguration MacUpdaterConfiguration::make(const std::optional<std::string>& feedURL,
                                                      const std::optional<std::string>& publicKey) {
    auto url = checkedFeed(feedURL);
    checkKey(publicKey);
    return MacUpdaterConfiguration{.feedURL = std::move(url), .publicKey = *publicKey};
}

MacUpdaterConfiguration MacUpdaterConfiguration::make(const platform::InfoDictionary& info) {
    return make(info.string(platform::kInfoFeedURLKey), info.string(platform::kInfoPublicEDKeyKey));
}

}  // namespace velthor::app::updates
