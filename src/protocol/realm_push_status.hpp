#pragma once
// The push registration's state as the core reports it and the app shows it
// (the "realm" domain's pushStatus reply and the events socket's push status),
// written as its raw text.

#include <array>
#include <string_view>
#include <utility>

#include "schema/raw_value.hpp"

namespace velthor::protocol {

enum class RealmPushStatus { waiting, syncing, registered, failed, unregisterPending, disabled };

}  // namespace velthor::protocol

namespace velthor::schema {

template <>
struct EnumTraits<protocol::RealmPushStatus> {
    static constexpr std::string_view typeName = "RealmPushStatus";
    static constexpr std::array<std::pair<protocol::RealmPushStatus, std::string_view>, 6> cases{{
        {protocol::RealmPushStatus::waiting, "waiting"},
        {protocol::RealmPushStatus::syncing, "syncing"},
        {protocol::RealmPushStatus::registered, "registered"},
        {protocol::RealmPushStatus::failed, "failed"},
        {protocol::RealmPushStatus::unregisterPending, "unregisterPending"},
        {protocol::RealmPushStatus::disabled, "disabled"},
    }};
};

}  // namespace velthor::schema
