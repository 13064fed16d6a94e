#pragma once
// Helpers shared by the message tests (not part of the library).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "VelthorMacIPC/mac_core_identity.hpp"
#include "schema/json_codec.hpp"
#include "schema/uuid.hpp"

namespace velthor::ipc::testing {

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text(ByteView data) { return std::string(data.begin(), data.end()); }

// 32 zero bytes: "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" in JSON.
inline Bytes zeroID() { return Bytes(32, 0); }
inline const std::string zeroIDBase64 = std::string(43, 'A') + "=";

inline schema::Uuid sampleUuid() { return *schema::Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); }

}  // namespace velthor::ipc::testing
