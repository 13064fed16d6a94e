// libFuzzer target: arbitrary documents through the strict JSON rules and the
// record decoders behind the C interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/archive/cryptobridge.hpp"
#include "schema/strict_json.hpp"
#include "core/archive/velthor_core_crypto.h"

namespace {

using namespace velthor::core::archive;

// Serves as both the single nested object and the array element of Everything, so the decoder also
// recurses. The tuple from jsonMembers pairs each JSON key with the member pointer that decode
// fills, so a new field needs an entry there to be reached.
struct Inner {
    std::string id;
    velthor::schema::strictjson::RawJSON section;
    static constexpr auto jsonMembers() {
        return std::make_tuple(velthor::schema::strictjson::member("id", &Inner::id), velthor::schema::strictjson::member("section", &Inner::section));
    }
};

// Every member kind the decoder knows.
struct Everything {
    std::string text;
    velthor::schema::strictjson::SecretText secret;
    SecretBytes bytes;
    std::int64_t integer = 0;
    std::uint32_t flags = 0;
    bool flag = false;
    std::optional<std::int64_t> version;
    Inner inner;
    std::vector<Inner> list;
    std::optional<std::vector<std::string>> texts;
    static constexpr auto jsonMembers() {
        using velthor::schema::strictjson::member;
        return std::make_tuple(member("text", &Everything::text), member("secret", &Everything::secret),
                               member("bytes", &Everything::bytes), member("integer", &Everything::integer),
                               member("flags", &Everything::flags), member("flag", &Everything::flag),
                               member("version", &Everything::version), member("inner", &Everything::inner),
                               member("list", &Everything::list), member("texts", &Everything::texts));
    }
};

// A valid catalog entry (public values only) so that items reach the item rules.
constexpr std::string_view entry =
    R"({"item_id":"abcdefghijklmnopqrstuvwxyz","item_version":3,"title":"t","key_type":"ED25519",)"
    R"("public_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIACRHn7UftEfTr67dEkDts559RVN5IIhcP0QzMDf6m6s",)"
    R"("fingerprint":"SHA256:Qie+XrfqoU+FlYap9MOrof8YvnhvTpcPuHXBnquSOFk","ssh_bookmarks":[]})";

}  // namespace

// Only CoreCryptoError counts as an ordinary rejection of an input. Any other exception escapes
// this function and libFuzzer reports it as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    // The target is built anew for each setting, so values left by a decode that failed halfway
    // can't reach the second pass.
    for (const bool unknownAllowed : {false, true}) {
        Everything target;
        try {
            velthor::schema::strictjson::decode(document, &target, 1 << 20, unknownAllowed);
        } catch (const velthor::crypto::CoreCryptoError&) {
        }
    }
    // Both calls share these variables, and their results can be ignored: a failure leaves NULL,
    // which VelthorCryptoFree accepts, and the second call resets the freed pointer before writing
    // its own.
    uint8_t* output = nullptr;
    int64_t length = 0;
    VelthorCryptoRealmSSH(data, static_cast<int64_t>(size), &output, &length);
    VelthorCryptoFree(output);
    VelthorCryptoPublicKey(data, static_cast<int64_t>(size), &output, &length);
    VelthorCryptoFree(output);
    // The registry lives across inputs, so each signer that Parse accepts is destroyed at once
    // instead of piling up over a long run. When Parse throws, there is no handle and Destroy is
    // not reached.
    static cryptobridge::Registry registry;
    try {
        registry.Destroy(registry.Parse(document, "abcdefghijklmnopqrstuvwxyz", entry));
    } catch (const velthor::crypto::CoreCryptoError&) {
    }
    return 0;
}
