/*
 * Reads an RSS update feed into a list of items and picks the one with the highest version.
 * parseAppcast streams the XML, collects each item's fields in a PartialItem, and lets finished
 * decide at the item's end tag whether enough is there to keep it. newestItem then ranks the kept
 * items with compareVersions, which splits versions into runs of digits and words. Problems with
 * the document as a whole throw AppcastError, while an incomplete item is dropped silently.
 */
#include "app/updates/appcast.hpp"

#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <charconv>

namespace velthor::app::updates {

namespace {

std::string text(QStringView view) { return view.toString().toStdString(); }

// Nineteen digits always fit in 64 bits, so the size limit rules out overflow. from_chars takes no
// sign or leading space, and the end check refuses trailing text such as "12kb".
std::optional<std::uint64_t> parseLength(const std::string& value) {
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
}

// Fields gathered so far for one item; an empty string or unset length means not seen or not
// usable.
struct PartialItem {
    std::string title;
    std::string version;
    std::string displayVersion;
    std::string url;
    std::optional<std::uint64_t> length;
    std::string edSignature;
};

std::optional<AppcastItem> finished(PartialItem item) {
    if (item.version.empty() || item.url.empty() || !item.length || item.edSignature.empty()) return std::nullopt;
    return AppcastItem{.title = std::move(item.title),
                       .version = item.version,
                       .displayVersion = item.displayVersion.empty() ? item.version : item.displayVersion,
                       .url = std::move(item.url),
                       .length = *item.length,
                       .edSignature = std::move(item.edSignature)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The runs of a version text: digits, or anything else up to a digit or separator.
std::vector<std::string_view> versionRuns(std::string_view version) {
    std::vector<std::string_view> runs;
    std::size_t i = 0;
    while (i < version.size()) {
        if (version[i] == '.' || version[i] == '-') {
            ++i;
            continue;
        }
        const bool digits = isDigit(version[i]);
        std::size_t end = i;
        while (end < version.size() && version[end] != '.' && version[end] != '-' && isDigit(version[end]) == digits) {
            ++end;
        }
        runs.push_back(version.substr(i, end - i));
        i = end;
    }
    return runs;
}

// Compares digit runs as text, so their length cannot overflow an integer. Without leading zeros
// the longer run is larger: "010" becomes "10" and beats "9". The last digit stays, so "00" equals
// "0".
int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::vector<AppcastItem> parseAppcast(std::string_view xml) {
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    reader.setNamespaceProcessing(true);
    const QString sparkle = QString::fromUtf8(kSparkleNamespace.data(), static_cast<qsizetype>(kSparkleNamespace.size()));
    std::vector<AppcastItem> items;
    std::optional<PartialItem> item;
    bool sawRSS = false;
    bool sawChannel = false;
    // Counts open elements, the current one included: rss is 1, channel 2, item 3 and an item's
    // fields 4.
    int depth = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::DTD) throw AppcastError(AppcastErrorCode::hasDocumentType, "appcast has a DTD");
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const auto name = reader.name();
            const bool inSparkle = reader.namespaceUri() == sparkle;
            const bool plain = reader.namespaceUri().isEmpty();
            if (depth == 1) {
                if (!plain || name != u"rss") throw AppcastError(AppcastErrorCode::notAnAppcast, "not an RSS document");
                sawRSS = true;
            } else if (depth == 2 && plain && name == u"channel") {
                sawChannel = true;
            } else if (depth == 3 && plain && name == u"item" && sawChannel) {
                item.emplace();
            } else if (depth == 4 && item) {
                if (plain && name == u"enclosure") {
                    const auto attributes = reader.attributes();
                    item->url = text(attributes.value(QString(), QStringLiteral("url")));
                    item->length = parseLength(text(attributes.value(QString(), QStringLiteral("length"))));
                    item->edSignature = text(attributes.value(sparkle, QStringLiteral("edSignature")));
                    // The attribute only fills a gap, so a non-empty version element wins whether
                    // it comes before or after the enclosure.
                    if (item->version.empty()) item->version = text(attributes.value(sparkle, QStringLiteral("version")));
                    if (item->displayVersion.empty()) {
                        item->displayVersion = text(attributes.value(sparkle, QStringLiteral("shortVersionString")));
                    }
                } else if (plain && name == u"title") {
                    item->title = reader.readElementText(QXmlStreamReader::SkipChildElements).toStdString();
                    // readElementText has already consumed the end tag, so the loop will not see
                    // it; without this step, depth would stay one too high and the item would
                    // never be closed.
                    --depth;
                } else if (inSparkle && name == u"version") {
                    item->version = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed().toStdString();
                    --depth;
                } else if (inSparkle && name == u"shortVersionString") {
                    item->displayVersion =
                        reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed().toStdString();
                    --depth;
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Depth still includes the element being closed, so 3 with an item open means the item
            // itself ends.
            if (depth == 3 && item) {
                if (auto done = finished(std::move(*item))) items.push_back(std::move(*done));
                item.reset();
            }
            --depth;
        }
    }
    // Checked first, so a feed cut off midway counts as malformed and the items already read are
    // discarded.
    if (reader.hasError()) throw AppcastError(AppcastErrorCode::malformed, "the appcast is not well-formed XML");
    if (!sawRSS || !sawChannel) throw AppcastError(AppcastErrorCode::notAnAppcast, "no RSS channel");
    return items;
}

int compareVersions(std::string_view a, std::string_view b) {
    const auto left = versionRuns(a);
    const auto right = versionRuns(b);
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        const bool leftNumber = isDigit(left[i].front());
        const bool rightNumber = isDigit(right[i].front());
        if (leftNumber && rightNumber) {
            if (const int order = compareNumbers(left[i], right[i]); order != 0) return order;
        } else if (leftNumber != rightNumber) {
            return leftNumber ? 1 : -1;  // a release number beats a word ("1.2.1" > "1.2.beta")
        } else if (const int order = left[i].compare(right[i]); order != 0) {
            // Words compare by character code, so "beta" sorts below "rc".
            return order < 0 ? -1 : 1;
        }
    }
    // All shared runs are equal here, so the first extra run decides. A number makes the longer
    // version newer ("1.2.1" > "1.2"), a word makes it older ("1.2b1" < "1.2").
    if (left.size() == right.size()) return 0;
    if (left.size() > right.size()) return isDigit(left[common].front()) ? 1 : -1;
    return isDigit(right[common].front()) ? -1 : 1;
}

std::optional<AppcastItem> newestItem(const std::vector<AppcastItem>& items) {
    const AppcastItem* newest = nullptr;
    for (const auto& item : items) {
        // The strict comparison keeps the earlier item when versions tie.
        if (!newest || compareVersions(item.version, newest->version) > 0) newest = &item;
    }
    if (!newest) return std::nullopt;
    return *newest;
}

}  // namespace velthor::app::updates
