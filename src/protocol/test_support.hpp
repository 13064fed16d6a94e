#pragma once
// Helpers shared by the message tests (not part of the library).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/mac_core_identity.hpp"
#include "platform/testing/expect_error.hpp"
#include "schema/json_codec.hpp"
#include "schema/test_support.hpp"
#include "schema/uuid.hpp"

namespace velthor::protocol::testing {

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text(ByteView data) { return std::string(data.begin(), data.end()); }

// 32 zero bytes: "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" in JSON.
inline Bytes zeroID() { return Bytes(32, 0); }
inline const std::string zeroIDBase64 = std::string(43, 'A') + "=";

inline schema::Uuid sampleUuid() { return *schema::Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); }

// The helpers every message test uses, by short name: `using namespace testing::common;`.
namespace common {
using platform::testing::expectError;
using schema::JsonDecodingError;
using schema::testing::decodeError;
using schema::testing::expectRoundTrip;
using schema::testing::json;
using testing::bytes;
using testing::text;
using testing::zeroID;
using testing::zeroIDBase64;
}  // namespace common

}  // namespace velthor::protocol::testing
