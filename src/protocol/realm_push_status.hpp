#pragma once
// The push registration's state as the core reports it and the app shows it
// (the "realm" domain's pushStatus reply and the events socket's push status),
// written as its raw text.

#include <array>
#include <string_view>
#include <utility>

#include "schema/raw_value.hpp"

namespace velthor::core {

enum class RealmPushStatus { waiting, syncing, registered, failed, unregisterPending, disabled };

}  // namespace velthor::core

namespace velthor::schema {

template <>
struct EnumTraits<core::RealmPushStatus> {
    static constexpr std::string_view typeName = "RealmPushStatus";
    static constexpr std::array<std::pair<core::RealmPushStatus, std::string_view>, 6> cases{{
        {core::RealmPushStatus::waiting, "waiting"},
        {core::RealmPushStatus::syncing, "syncing"},
        {core::RealmPushStatus::registered, "registered"},
        {core::RealmPushStatus::failed, "failed"},
        {core::RealmPushStatus::unregisterPending, "unregisterPending"},
        {core::RealmPushStatus::disabled, "disabled"},
    }};
};

}  // namespace velthor::schema
