/*
 * Turns a server address into its text and back. Writing builds a CBOR tree, encodes it and puts
 * the base64url text behind the prefix; parsing undoes these steps and then reads the tree field
 * by field. The round trip is not exact: region numbers, codes and names and STUN-only nodes are
 * not written, and the reader fills in numbers from array positions. Both directions hold key
 * bytes in working buffers, which they overwrite at the end. The JSON conversions wrap the same
 * two calls.
 */
#include "fernhop/address/fernhop_address.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "fernhop/address/cbor.hpp"
#include "fernhop/fernhop_error.hpp"

namespace velthor::fernhop {

namespace {

constexpr std::string_view kPrefix = "fh";

[[noreturn]] void failAddress(const char* message) {
    throw FernhopError(FernhopErrorCode::invalidAddress, message);
}

[[noreturn]] void failKey() {
    throw FernhopError(FernhopError::Code::invalidKey);
}

// Values equal to the reader's defaults are left out to keep the text short. A node that has a
// host name loses its own name, and readNode then uses the host name for both. The node's region
// number is never written.
CBOR nodeMap(const DERPNode& node) {
    CBOR::Map pairs;
    if (!node.hostName.empty()) {
        pairs.emplace_back("h", CBOR::text(node.hostName));
    } else if (!node.name.empty()) {
        pairs.emplace_back("n", CBOR::text(node.name));
    }
    if (!node.certName.empty()) pairs.emplace_back("t", CBOR::text(node.certName));
    if (!node.ipv4.empty()) pairs.emplace_back("4", CBOR::text(node.ipv4));
    if (!node.ipv6.empty()) pairs.emplace_back("6", CBOR::text(node.ipv6));
    if (node.stunPort != 0) pairs.emplace_back("s", CBOR::integer(node.stunPort));
    if (node.derpPort != 0) pairs.emplace_back("d", CBOR::integer(node.derpPort));
    if (node.insecureForTests) pairs.emplace_back("x", CBOR::boolean(true));
    return CBOR::map(std::move(pairs));
}

// Only the relay nodes of a region are written; a region without any becomes
// an empty map so that array positions still match the region list.
CBOR regionMap(const DERPRegion& region) {
    CBOR::Array nodes;
    for (const DERPNode& node : region.nodes) {
        if (!node.stunOnly) nodes.push_back(nodeMap(node));
    }
    CBOR::Map pairs;
    // readRegion takes a missing "N" as a region without nodes.
    if (!nodes.empty()) pairs.emplace_back("N", CBOR::array(std::move(nodes)));
    return CBOR::map(std::move(pairs));
}

// The value under key when it has the wanted kind, else nullptr.
const std::string* textAt(const CBOR& map, std::string_view key) {
    const CBOR* value = map.find(key);
    return value == nullptr ? nullptr : value->asText();
}

const std::int64_t* integerAt(const CBOR& map, std::string_view key) {
    const CBOR* value = map.find(key);
    return value == nullptr ? nullptr : value->asInteger();
}

// The item's "i" when it is an integer other than 0, else the fallback.
std::int64_t regionIDOr(const CBOR& map, std::int64_t fallback) {
    const std::int64_t* id = integerAt(map, "i");
    // With fallback 2, an "i" of 12 gives 12, while 0, a text or no "i" gives 2.
    return id != nullptr && *id != 0 ? *id : fallback;
}

// A field of the wrong kind is skipped and keeps its default; no key in a node map makes parsing
// fail.
DERPNode readNode(const CBOR& map, std::int64_t regionID) {
    DERPNode node;
    if (const auto* host = textAt(map, "h")) node.hostName = *host;
    const auto* name = textAt(map, "n");
    // Needs hostName read first, since it stands in for a missing name.
    node.name = name != nullptr ? *name : node.hostName;
    node.regionID = regionIDOr(map, regionID);
    if (const auto* cert = textAt(map, "t")) node.certName = *cert;
    if (const auto* ipv4 = textAt(map, "4")) node.ipv4 = *ipv4;
    if (const auto* ipv6 = textAt(map, "6")) node.ipv6 = *ipv6;
    if (const auto* stun = integerAt(map, "s")) node.stunPort = *stun;
    if (const auto* derp = integerAt(map, "d")) node.derpPort = *derp;
    if (const CBOR* insecure = map.find("x"); insecure != nullptr && insecure->asBoolean() != nullptr) {
        node.insecureForTests = *insecure->asBoolean();
    }
    return node;
}

DERPRegion readRegion(const CBOR& element, std::int64_t position) {
    if (element.asMap() == nullptr) failAddress("null or invalid region");
    DERPRegion region;
    // Set before the nodes and the code are read, because both fall back to this number.
    region.regionID = regionIDOr(element, position);
    if (const CBOR* nodes = element.find("N")) {
        const CBOR::Array* list = nodes->asArray();
        if (list == nullptr) failAddress("invalid nodes");
        region.nodes.reserve(list->size());
        for (const CBOR& node : *list) {
            if (node.asMap() == nullptr) failAddress("null or invalid node");
            region.nodes.push_back(readNode(node, region.regionID));
        }
    }
    const auto* code = textAt(element, "c");
    region.regionCode = code != nullptr ? *code : std::to_string(region.regionID);
    if (const auto* name = textAt(element, "m")) region.regionName = *name;
    return region;
}

// The checks run in the fixed order p, k, q, i, r, whatever the order of the pairs in the text,
// and the first failure decides the error.
FernhopAddress readAddress(const CBOR& root) {
    if (root.asMap() == nullptr) failAddress("missing node public key");

    const CBOR* p = root.find("p");
    if (p == nullptr || p->asBytes() == nullptr) failAddress("missing node public key");
    FernhopAddress address(NodePublicKey(*p->asBytes()));

    if (const CBOR* k = root.find("k")) {
        const Bytes* disco = k->asBytes();
        // The field is assigned directly below, past the constructor's size check, so the size is
        // checked here.
        if (disco == nullptr || disco->size() != kKeySize) failKey();
        address.serverDiscoPublicKey = *disco;
    }
    if (const CBOR* q = root.find("q")) {
        const Bytes* psk = q->asBytes();
        if (psk == nullptr) failKey();
        address.presharedKey.emplace(*psk);
    }
    if (const CBOR* i = root.find("i")) {
        if (i->asInteger() == nullptr) failAddress("invalid region ID");
        address.regionID = *i->asInteger();
    }
    if (const CBOR* r = root.find("r")) {
        const CBOR::Array* list = r->asArray();
        if (list == nullptr) failAddress("invalid regions");
        address.regions.reserve(list->size());
        std::int64_t position = 0;
        // The increment comes before the call, so positions start at 1: two regions without "i"
        // become 1 and 2. Starting at 0 would give the first region the number that regionIDOr
        // treats as not given.
        for (const CBOR& element : *list) address.regions.push_back(readRegion(element, ++position));
    }
    return address;
}

}  // namespace

FernhopAddress::FernhopAddress(NodePublicKey serverPublicKey, std::optional<Bytes> serverDiscoPublicKey,
                               std::optional<PresharedKey> presharedKey, std::vector<DERPRegion> regions,
                               std::int64_t regionID)
    : serverPublicKey(serverPublicKey),
      serverDiscoPublicKey(std::move(serverDiscoPublicKey)),
      presharedKey(std::move(presharedKey)),
      regions(std::move(regions)),
      regionID(regionID) {
    // this-> is needed: the parameter of the same name hides the field and was moved from. It
    // would still count as set but hold an empty vector, so every given key would be refused.
    if (this->serverDiscoPublicKey && this->serverDiscoPublicKey->size() != kKeySize) failKey();
}

std::string FernhopAddress::description() const {
    CBOR::Map pairs;
    pairs.emplace_back("p", CBOR::bytes(serverPublicKey.bytes()));
    // A zero key is treated as no key, so an address with one and an address without give the same
    // text.
    if (serverDiscoPublicKey && !isAllZero(*serverDiscoPublicKey)) {
        pairs.emplace_back("k", CBOR::bytes(*serverDiscoPublicKey));
    }
    if (presharedKey && !isAllZero(presharedKey->rawValue())) {
        pairs.emplace_back("q", CBOR::bytes(presharedKey->rawValue().span()));
    }
    if (!regions.empty()) {
        CBOR::Array list;
        list.reserve(regions.size());
        for (const DERPRegion& region : regions) list.push_back(regionMap(region));
        pairs.emplace_back("r", CBOR::array(std::move(list)));
    }
    if (regionID != 0) pairs.emplace_back("i", CBOR::integer(regionID));

    CBOR map = CBOR::map(std::move(pairs));
    Bytes body = map.encode();
    std::string text(kPrefix);
    text += base::encodeBase64URL(body);
    // When a pre-shared key is written, the encoded body and the tree each hold a copy of it. The
    // returned text carries it too and is left to the caller.
    base::secureWipe(body);
    map.wipeByteStrings();
    return text;
}

FernhopAddress FernhopAddress::parse(std::string_view text) {
    // The length limit is checked before any decoding and shares the message of the prefix check.
    // 90,000 characters pass, 90,001 do not.
    if (!text.starts_with(kPrefix) || text.size() > maxTextLength) failAddress("expected fh prefix");
    const std::string_view body = text.substr(kPrefix.size());
    if (!base::isBase64URLText(body)) failAddress("invalid base64url");
    auto bytes = base::decodeBase64URL(body);
    // The characters were checked above, so what is left to fail is a length that leaves one
    // character over, such as 1 or 5: its 6 bits do not fill a byte.
    if (!bytes) failAddress("missing node public key");

    // The decoded bytes and the tree may hold a pre-shared key: both are wiped
    // whichever way parsing ends.
    struct Wiper {
        // The reference stays valid because the decoded bytes are declared before wiper and so are
        // destroyed after it.
        Bytes& bytes;
        std::optional<CBOR> tree;
        ~Wiper() {
            base::secureWipe(bytes);
            if (tree) tree->wipeByteStrings();
        }
    } wiper{*bytes, std::nullopt};
    // The tree is stored in wiper before it is read, so a throw from readAddress wipes it too.
    // When decode itself throws, tree is still empty and only the bytes are wiped.
    const CBOR& root = wiper.tree.emplace(CBOR::decode(*bytes));
    return readAddress(root);
}

}  // namespace velthor::fernhop

namespace nlohmann {

using velthor::fernhop::FernhopAddress;

// The library uses this form, which returns the value, for types without a default constructor; an
// address has none because it needs a server key.
FernhopAddress adl_serializer<FernhopAddress>::from_json(const json& j) {
    return FernhopAddress::parse(j.get_ref<const std::string&>());
}

void adl_serializer<FernhopAddress>::to_json(json& j, const FernhopAddress& address) {
    j = address.description();
}

}  // namespace nlohmann
