/*
 * Gets the domain by running the shared JSON decoder on a private one-field struct, whose read of
 * a required string supplies the checks.
 */
#include "protocol/request_domain.hpp"

#include "schema/json_codec.hpp"

namespace velthor::protocol {
namespace {

struct RequestDomain {
    std::string domain;
};

void fromJson(const schema::JsonReader& in, RequestDomain& out) { out.domain = in.read<std::string>("domain"); }

}  // namespace

std::string decodeRequestDomain(base::ByteView request) {
    return schema::decodeJsonData<RequestDomain>(request).domain;
}

}  // namespace velthor::protocol
