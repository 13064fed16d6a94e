/*
 * Reads and writes the token's protobuf messages, more strictly than protobuf itself requires.
 * Decoding goes from the outer message inwards: forEachField walks the tags, a Field checks wire
 * type and repetition, and each decoder refuses unknown fields and then checks that the required
 * ones came. Encoding builds inner messages first, since a length stands before its content.
 * Failures here are thrown as BiscuitError with malformedProto. Signatures and keys are not
 * verified at this level, so a decoded token is only well formed.
 */
#include "biscuit/proto.hpp"

#include <limits>

#include "base/byte_cursor.hpp"
#include "base/utf8.hpp"
#include "biscuit/error.hpp"
#include "biscuit/wiping.hpp"

namespace velthor::biscuit::proto {

namespace {

// The low three bits of a tag. The fixed underlying type makes the cast of the unassigned values 6
// and 7 well defined; they match no expected type and are refused when the field is read.
enum class WireType : std::uint8_t { varint = 0, i64 = 1, len = 2, sgroup = 3, egroup = 4, i32 = 5 };

// Being noreturn, it lets functions that return a value end in a call to it.
[[noreturn]] void malformed(const char* what) { throw BiscuitError(BiscuitErrorCode::malformedProto, what); }

// Reads one message: tags, varints and length-delimited fields. The cursor
// checks every length against what remains before it slices.
class Reader {
public:
    explicit Reader(ByteView data) : cursor_(data) {}

    bool done() const noexcept { return cursor_.empty(); }

    // Seven bits per byte, lowest group first, with the high bit set while more follow: AC 02
    // gives 0x2C + (2 << 7) = 300. Longer forms than needed are accepted, such as 80 00 for 0, so
    // encoding a decoded value again may give other bytes than were read.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            std::uint8_t byte = 0;
            if (!cursor_.readU8(byte)) malformed("truncated varint");
            // The tenth byte holds bit 63 only.
            if (i == 9 && byte > 1) malformed("varint exceeds 64 bits");
            value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
            if ((byte & 0x80) == 0) return value;
        }
        malformed("varint longer than 10 bytes");
    }

    // Reads a tag; `field` is the field number, `type` its wire type.
    void tag(std::uint32_t& field, WireType& type) {
        const std::uint64_t raw = varint();
        // A tag is limited to 32 bits, which leaves 29 for the field number, so the narrowing on
        // the next line loses nothing. For example, 0x12 is field 2 with wire type 2.
        if (raw > std::numeric_limits<std::uint32_t>::max()) malformed("tag out of range");
        field = static_cast<std::uint32_t>(raw >> 3);
        if (field == 0) malformed("field number 0");
        type = static_cast<WireType>(raw & 7);
    }

    // The result is a view into the input and not a copy, so it is valid only as long as the input
    // bytes are.
    ByteView lengthDelimited() {
        const std::uint64_t length = varint();
        ByteView out;
        if (!cursor_.readBytes(static_cast<std::size_t>(length), out)) malformed("length past end of message");
        return out;
    }

private:
    base::ByteReader cursor_;
};

void expectType(WireType actual, WireType expected) {
    if (actual != expected) malformed("wire type does not match field");
}

// Protobuf parsers commonly let the last of several values win. Refusing the repeat means that a
// message cannot be read in two ways.
void once(bool& seen) {
    if (seen) malformed("singular field repeated");
    seen = true;
}

// A larger value is refused rather than cut to its low 32 bits, so 2^32 + 3 cannot pass as 3.
std::uint32_t readUint32(Reader& reader) {
    const std::uint64_t value = reader.varint();
    if (value > std::numeric_limits<std::uint32_t>::max()) malformed("uint32 field out of range");
    return static_cast<std::uint32_t>(value);
}

std::string_view readString(Reader& reader) {
    ByteView raw = reader.lengthDelimited();
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (!base::isValidUtf8(text)) malformed("string is not UTF-8");
    return text;
}

// Appends the wire form of fields to a buffer: a WipedBuffer while encoding
// (fields are copied into nested messages and buffers grow), or the exactly
// sized output of encode(Biscuit).
template <typename Buffer>
class Writer {
public:
    explicit Writer(Buffer& out) : out_(out) {}

    // The counterpart of Reader::varint, giving the shortest form: 300 is written as AC 02. The
    // cast keeps the low eight bits, of which the top one is set by the `or` to mark that more
    // follows.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(value));
    }

    void varintField(std::uint32_t field, std::uint64_t value) {
        varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(WireType::varint));
        varint(value);
    }

    // Writes tag, length and then the bytes. A nested message must therefore be complete before it
    // is passed in.
    void bytesField(std::uint32_t field, ByteView value) {
        varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(WireType::len));
        varint(value.size());
        out_.insert(out_.end(), value.begin(), value.end());
    }

    void stringField(std::uint32_t field, std::string_view value) {
        bytesField(field, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    }

private:
    Buffer& out_;
};

// Must count as Writer::varint writes, because encode(Biscuit) reserves its output by this: 127
// takes one byte, 128 takes two.
std::size_t varintSize(std::uint64_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Size of a length-delimited field with a one-byte tag.
std::size_t lengthFieldSize(std::size_t length) { return 1 + varintSize(length) + length; }

// The comparison is made in 64 bits, before any narrowing, so a large number cannot wrap round to
// a known algorithm.
Algorithm toAlgorithm(std::uint64_t value) {
    if (value == static_cast<std::uint64_t>(Algorithm::ed25519)) return Algorithm::ed25519;
    if (value == static_cast<std::uint64_t>(Algorithm::secp256r1)) return Algorithm::secp256r1;
    malformed("unknown algorithm");
}

}  // namespace

// ---- decoding ----

namespace {

// One field of a message being decoded, with readers that check the wire type
// and, for singular fields, that the field has not been seen before.
struct Field {
    std::uint32_t number;
    WireType type;
    Reader& reader;

    ByteView bytes() {
        expectType(type, WireType::len);
        return reader.lengthDelimited();
    }
    // The overloads with a flag serve singular fields, those without one serve repeated fields.
    // The flag is the caller's and also tells it afterwards whether a required field was present.
    ByteView bytes(bool& seen) {
        once(seen);
        return bytes();
    }
    std::string_view string() {
        expectType(type, WireType::len);
        return readString(reader);
    }
    std::uint64_t varint(bool& seen) {
        expectType(type, WireType::varint);
        once(seen);
        return reader.varint();
    }
    std::uint32_t uint32(bool& seen) {
        expectType(type, WireType::varint);
        once(seen);
        return readUint32(reader);
    }
};

// The callback must read the field's value or throw. If it returned without reading, the next tag
// would be taken from the middle of that value. Fields may come in any order, and an empty message
// calls nothing.
template <typename OnField>
void forEachField(ByteView bytes, OnField&& onField) {
    Reader reader(bytes);
    while (!reader.done()) {
        Field field{0, WireType::varint, reader};
        reader.tag(field.number, field.type);
        onField(field);
    }
}

void require(bool present, const char* what) {
    if (!present) malformed(what);
}

}  // namespace

// The length of the key is not checked here, nor whether it fits the algorithm.
PublicKey decodePublicKey(ByteView bytes) {
    PublicKey out;
    bool hasAlgorithm = false;
    bool hasKey = false;
    forEachField(bytes, [&](Field& field) {
        switch (field.number) {
            case 1: out.algorithm = toAlgorithm(field.varint(hasAlgorithm)); break;
            case 2: out.key = field.bytes(hasKey); break;
            default: malformed("unknown field in PublicKey");
        }
    });
    require(hasAlgorithm && hasKey, "PublicKey misses a required field");
    return out;
}

ExternalSignature decodeExternalSignature(ByteView bytes) {
    ExternalSignature out;
    bool hasSignature = false;
    bool hasKey = false;
    forEachField(bytes, [&](Field& field) {
        switch (field.number) {
            case 1: out.signature = field.bytes(hasSignature); break;
            case 2: out.publicKey = decodePublicKey(field.bytes(hasKey)); break;
            default: malformed("unknown field in ExternalSignature");
        }
    });
    require(hasSignature && hasKey, "ExternalSignature misses a required field");
    return out;
}

SignedBlock decodeSignedBlock(ByteView bytes) {
    SignedBlock out;
    // The received bytes are kept along with the decoded fields so that encode(Biscuit) can write
    // the block exactly as it came.
    out.encoded = bytes;
    bool hasBlock = false;
    bool hasNextKey = false;
    bool hasSignature = false;
    bool hasExternal = false;
    bool hasVersion = false;
    forEachField(bytes, [&](Field& field) {
        switch (field.number) {
            case 1: out.block = field.bytes(hasBlock); break;
            case 2: out.nextKey = decodePublicKey(field.bytes(hasNextKey)); break;
            case 3: out.signature = field.bytes(hasSignature); break;
            case 4: out.externalSignature = decodeExternalSignature(field.bytes(hasExternal)); break;
            case 5: out.version = field.uint32(hasVersion); break;
            default: malformed("unknown field in SignedBlock");
        }
    });
    // The external signature and the version are optional, so their absence is no error.
    require(hasBlock && hasNextKey && hasSignature, "SignedBlock misses a required field");
    return out;
}

// The two members exclude each other, so one flag serves both field numbers: a second member is
// refused whether it is the same one or the other.
Proof decodeProof(ByteView bytes) {
    Proof out;
    bool hasContent = false;
    forEachField(bytes, [&](Field& field) {
        if (field.number != 1 && field.number != 2) malformed("unknown field in Proof");
        if (hasContent) malformed("Proof holds more than one member");
        out.kind = field.number == 1 ? ProofKind::nextSecret : ProofKind::finalSignature;
        out.value = field.bytes(hasContent);
    });
    require(hasContent, "Proof is empty");
    return out;
}

Biscuit decodeBiscuit(ByteView bytes) {
    Biscuit out;
    bool hasRootKeyId = false;
    bool hasAuthority = false;
    bool hasProof = false;
    forEachField(bytes, [&](Field& field) {
        switch (field.number) {
            case 1: out.rootKeyId = field.uint32(hasRootKeyId); break;
            case 2: out.authority = decodeSignedBlock(field.bytes(hasAuthority)); break;
            // Blocks are appended in the order they appear, and encode(Biscuit) writes them in
            // that order too.
            case 3: out.blocks.push_back(decodeSignedBlock(field.bytes())); break;
            case 4: out.proof = decodeProof(field.bytes(hasProof)); break;
            default: malformed("unknown field in Biscuit");
        }
    });
    require(hasAuthority && hasProof, "Biscuit misses a required field");
    return out;
}

Term decodeTerm(ByteView bytes) {
    Term out;
    bool hasContent = false;
    forEachField(bytes, [&](Field& field) {
        // The range must be checked before the cast: the kinds are numbered like the fields 1 to
        // 10, and the switch has a case for each but no default.
        if (field.number < 1 || field.number > 10) malformed("unknown field in Term");
        if (hasContent) malformed("Term holds more than one member");
        out.kind = static_cast<TermKind>(field.number);
        switch (out.kind) {
            case TermKind::variable: out.number = field.uint32(hasContent); break;
            case TermKind::integer:
            case TermKind::string:
            case TermKind::date: out.number = field.varint(hasContent); break;
            case TermKind::boolean:
                // Any other varint would give a second encoding for true, so 2 is refused here
                // instead of being read as true.
                out.number = field.varint(hasContent);
                if (out.number > 1) malformed("boolean other than 0 or 1");
                break;
            case TermKind::null:
                out.bytes = field.bytes(hasContent);
                // Empty has no fields: anything inside is an unknown field.
                if (!out.bytes.empty()) malformed("unknown field in Empty");
                break;
            case TermKind::bytes:
            case TermKind::set:
            case TermKind::array:
            // Sets, arrays and maps keep their content as undecoded bytes. Nested terms are not
            // checked here, and deep nesting causes no recursion.
            case TermKind::map: out.bytes = field.bytes(hasContent); break;
        }
    });
    require(hasContent, "Term is empty");
    return out;
}

Fact decodeFact(ByteView bytes) {
    Fact out;
    bool hasPredicate = false;
    forEachField(bytes, [&](Field& field) {
        if (field.number != 1) malformed("unknown field in Fact");
        // The flag belongs to the predicate inside, so it is declared and required within the
        // outer callback. A fact without a predicate never gets here and is caught by the check
        // after the loop.
        bool hasName = false;
        forEachField(field.bytes(hasPredicate), [&](Field& inner) {
            switch (inner.number) {
                case 1: out.name = inner.varint(hasName); break;
                case 2: out.terms.push_back(decodeTerm(inner.bytes())); break;
                default: malformed("unknown field in Predicate");
            }
        });
        require(hasName, "Predicate misses its name");
    });
    require(hasPredicate, "Fact misses its predicate");
    return out;
}

// No field is required, so empty input gives an empty block. Rules, checks and scopes are taken as
// raw bytes without looking inside them.
Block decodeBlock(ByteView bytes) {
    Block out;
    bool hasContext = false;
    bool hasVersion = false;
    forEachField(bytes, [&](Field& field) {
        switch (field.number) {
            case 1: out.symbols.push_back(field.string()); break;
            case 2:
                // Field::string has no overload with a flag, since symbols may repeat, so the
                // repeat check for the context is made by hand.
                once(hasContext);
                out.context = field.string();
                break;
            case 3: out.version = field.uint32(hasVersion); break;
            case 4: out.facts.push_back(decodeFact(field.bytes())); break;
            case 5: out.rules.push_back(field.bytes()); break;
            case 6: out.checks.push_back(field.bytes()); break;
            case 7: out.scopes.push_back(field.bytes()); break;
            case 8: out.publicKeys.push_back(decodePublicKey(field.bytes())); break;
            default: malformed("unknown field in Block");
        }
    });
    return out;
}

// ---- encoding ----
//
// Messages are built in WipedBuffers: a block's terms and symbols may be
// secrets, and every nested message is a copy of them. The public encoders
// return one plain, exactly sized copy, which is the caller's to wipe.

namespace {

using detail::WipedBuffer;

// Building from the iterator pair allocates the full size at once, so the plain copy does not grow
// and leave parts of itself in freed memory.
Bytes plainCopy(const WipedBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

WipedBuffer encodePublicKey(const PublicKey& key) {
    WipedBuffer out;
    Writer writer(out);
    writer.varintField(1, static_cast<std::uint32_t>(key.algorithm));
    writer.bytesField(2, key.key);
    return out;
}

WipedBuffer encodeExternalSignature(const ExternalSignature& signature) {
    WipedBuffer out;
    Writer writer(out);
    writer.bytesField(1, signature.signature);
    writer.bytesField(2, encodePublicKey(signature.publicKey));
    return out;
}

WipedBuffer encodeSignedBlock(const SignedBlock& block) {
    WipedBuffer out;
    Writer writer(out);
    writer.bytesField(1, block.block);
    writer.bytesField(2, encodePublicKey(block.nextKey));
    writer.bytesField(3, block.signature);
    if (block.externalSignature) writer.bytesField(4, encodeExternalSignature(*block.externalSignature));
    if (block.version) writer.varintField(5, *block.version);
    return out;
}

// The kind doubles as the field number, as in decodeTerm. Values are written as given: a boolean
// has to hold 0 or 1 already, or decodeTerm will refuse the result.
WipedBuffer encodeTerm(const Term& term) {
    WipedBuffer out;
    Writer writer(out);
    const auto field = static_cast<std::uint32_t>(term.kind);
    switch (term.kind) {
        case TermKind::variable:
        case TermKind::integer:
        case TermKind::string:
        case TermKind::date:
        case TermKind::boolean: writer.varintField(field, term.number); break;
        case TermKind::bytes:
        case TermKind::set:
        case TermKind::null:
        case TermKind::array:
        case TermKind::map: writer.bytesField(field, term.bytes); break;
    }
    return out;
}

WipedBuffer encodeFact(const Fact& fact) {
    // The predicate is finished in its own buffer first, because its length has to be written
    // before it.
    WipedBuffer predicate;
    Writer inner(predicate);
    inner.varintField(1, fact.name);
    for (const auto& term : fact.terms) inner.bytesField(2, encodeTerm(term));
    WipedBuffer out;
    Writer(out).bytesField(1, predicate);
    return out;
}

// Repeated fields are written in the order of their vectors. For symbols this order carries
// meaning, because terms and names refer to them by number.
WipedBuffer encodeBlock(const Block& block) {
    WipedBuffer out;
    Writer writer(out);
    for (auto symbol : block.symbols) writer.stringField(1, symbol);
    if (block.version) writer.varintField(3, *block.version);
    for (const auto& fact : block.facts) writer.bytesField(4, encodeFact(fact));
    for (auto rule : block.rules) writer.bytesField(5, rule);
    for (auto check : block.checks) writer.bytesField(6, check);
    for (auto scope : block.scopes) writer.bytesField(7, scope);
    for (const auto& key : block.publicKeys) writer.bytesField(8, encodePublicKey(key));
    return out;
}

}  // namespace

Bytes encode(const PublicKey& key) { return plainCopy(encodePublicKey(key)); }

Bytes encode(const ExternalSignature& signature) { return plainCopy(encodeExternalSignature(signature)); }

Bytes encode(const SignedBlock& block) { return plainCopy(encodeSignedBlock(block)); }

Bytes encode(const Block& block) { return plainCopy(encodeBlock(block)); }

Bytes encode(const Biscuit& token) {
    // Blocks received or built earlier are written from their bytes as they
    // are; only blocks without them are encoded here.
    std::vector<WipedBuffer> fresh;
    // Room for the authority and every block means that emplace_back never reallocates, so the
    // views handed out by the lambda below stay valid.
    fresh.reserve(1 + token.blocks.size());
    // Kept bytes take precedence over the fields, so changing a field of a decoded block has no
    // effect on the output unless `encoded` is emptied too. The view returned points into the
    // block or into `fresh`, and both outlive the writing.
    auto signedBlock = [&fresh](const SignedBlock& block) -> ByteView {
        if (!block.encoded.empty()) return block.encoded;
        return fresh.emplace_back(encodeSignedBlock(block));
    };
    const ByteView authority = signedBlock(token.authority);
    std::vector<ByteView> blocks;
    blocks.reserve(token.blocks.size());
    for (const auto& block : token.blocks) blocks.push_back(signedBlock(block));

    // The size of the Proof message, not of the secret alone: a value of 32 bytes gives 1 + 1 + 32
    // = 34, and as a field of the token that becomes 1 + 1 + 34 = 36.
    const std::size_t proofSize = lengthFieldSize(token.proof.value.size());
    std::size_t total = lengthFieldSize(authority.size()) + lengthFieldSize(proofSize);
    for (const auto& block : blocks) total += lengthFieldSize(block.size());

    Bytes out;
    // The exact size is reserved so that `out` never grows: growing would leave a copy of the
    // proof's secret in freed memory. A field added to the output must be added to `total` as
    // well.
    out.reserve(total);
    Writer writer(out);
    writer.bytesField(2, authority);
    for (const auto& block : blocks) writer.bytesField(3, block);
    // Proof{oneof}, written in place so the secret lands only in `out`.
    writer.varint((4u << 3) | static_cast<std::uint8_t>(WireType::len));
    // The length comes from `proofSize` and must equal what the next line writes, since no
    // separate buffer is measured here.
    writer.varint(proofSize);
    // The kind is used as the field number, so its enumerators must be 1 for the next secret and 2
    // for the final signature, as decodeProof reads them.
    writer.bytesField(static_cast<std::uint32_t>(token.proof.kind), token.proof.value);
    return out;
}

}  // namespace velthor::biscuit::proto
