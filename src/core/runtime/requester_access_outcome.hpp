#pragma once
// What the core answers an agent's "access" request: the device name that the
// request carries and the reply text for each way the request can end.
//
// Device name: whatever the agent sent is replaced by this host's name
// (host_name.hpp) cut to its longest prefix of whole user-perceived characters
// (grapheme clusters) whose UTF-8 form is at most 64 bytes. No host name: the
// field is absent. A name whose first character alone is longer than 64 bytes
// becomes the empty text.
//
// Replies (UTF-8, no spaces):
//   approved  {"outcome":"approved","items":<the response's result bytes>}
//   denied    {"outcome":"denied"}
//   error     {"outcome":"failed"}
// and for a failure to get the session or an answer:
//   RealmRequestError.expired                         {"outcome":"expired"}
//   RealmProtocolError.invalidToken                   {"outcome":"invalid"}
//   RealmRequestError.publicationRejected with 413    {"outcome":"invalid"}
//   anything else (other statuses, invalidReply, a cancellation, transport
//   and store errors)                                 {"outcome":"unavailable"}

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/realm_reply.hpp"
#include "base/secret_bytes.hpp"
#include "identity/protocol_values.hpp"

namespace velthor::core::runtime {

inline constexpr std::size_t maximumDeviceNameBytes = 64;

// The longest prefix of whole grapheme clusters of `text` (UTF-8) that fits in
// `limit` bytes.
std::string graphemePrefix(std::string_view text, std::size_t limit);

// The device name of an access request for this host name.
std::optional<std::string> accessDeviceName(const std::optional<std::string>& hostName);

// The outcome word of a failure (never approved, denied or failed).
protocol::MacRealmAccessOutcome accessFailureOutcome(const std::exception_ptr& failure) noexcept;

// The reply of a verified response. It may carry item values, so it is kept
// in wiping storage.
base::SecretBytes accessResponseReply(const identity::VerifiedRealmResponse& response);

}  // namespace velthor::core::runtime
