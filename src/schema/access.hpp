#pragma once
// What an approval request asks for and what the approver picks to satisfy it:
// accesses, the requester's context, resolved accesses, item selections and
// item candidates. Plain values, compared by value, coded as JSON by the rules
// of schema/json_codec.hpp.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "schema/json_fwd.hpp"
#include "schema/raw_value.hpp"

namespace velthor::schema {

enum class RealmPermission { read, write };

template <>
struct EnumTraits<RealmPermission> {
    static constexpr std::string_view typeName = "RealmPermission";
    static constexpr std::array<std::pair<RealmPermission, std::string_view>, 2> cases{{
        {RealmPermission::read, "read"},
        {RealmPermission::write, "write"},
    }};
};

// One access that a request asks for.
struct RealmAccess {
    std::string item;
    RealmPermission permission = RealmPermission::read;
    std::string vault;

    bool operator==(const RealmAccess&) const = default;
};

// Who asks and why; every text optional and shown unchanged. An absent field
// never equals an empty text. No limits here: the request token checks them.
struct RealmContext {
    std::optional<std::string> clientName;
    std::optional<std::string> description;
    std::optional<std::string> destination;
    std::optional<std::string> deviceName;
    std::optional<std::string> model;
    std::optional<std::string> path;
    std::optional<std::string> sessionTitle;
    std::optional<std::string> sshOperation;

    bool operator==(const RealmContext&) const = default;
};

// One requested access as the approver resolved it to a concrete item.
struct RealmResolvedAccess {
    std::string item;
    RealmPermission permission = RealmPermission::read;
    std::string requestedItem;
    std::string requestedVault;
    std::string vault;

    bool operator==(const RealmResolvedAccess&) const = default;
};

// The user's choice of a concrete item for one requested access.
struct RealmItemSelection {
    RealmAccess access;
    std::string item;
    std::string vault;

    bool operator==(const RealmItemSelection&) const = default;
};

// An item offered to the user as a possible match.
struct RealmItemCandidate {
    std::string item;
    std::string templateID;
    std::string title;
    std::string vault;
    std::string vaultName;

    bool operator==(const RealmItemCandidate&) const = default;
};

void toJson(Json& out, const RealmAccess& value);
void toJsonText(JsonTextWriter& out, const RealmAccess& value);
void fromJson(const JsonReader& in, RealmAccess& out);
void toJson(Json& out, const RealmContext& value);
void toJsonText(JsonTextWriter& out, const RealmContext& value);
void fromJson(const JsonReader& in, RealmContext& out);
void toJson(Json& out, const RealmResolvedAccess& value);
void toJsonText(JsonTextWriter& out, const RealmResolvedAccess& value);
void fromJson(const JsonReader& in, RealmResolvedAccess& out);
void toJson(Json& out, const RealmItemSelection& value);
void fromJson(const JsonReader& in, RealmItemSelection& out);
void toJson(Json& out, const RealmItemCandidate& value);
void fromJson(const JsonReader& in, RealmItemCandidate& out);

}  // namespace velthor::schema

template <>
struct std::hash<velthor::schema::RealmAccess> {
    std::size_t operator()(const velthor::schema::RealmAccess& value) const noexcept;
};

template <>
struct std::hash<velthor::schema::RealmResolvedAccess> {
    std::size_t operator()(const velthor::schema::RealmResolvedAccess& value) const noexcept;
};

template <>
struct std::hash<velthor::schema::RealmItemSelection> {
    std::size_t operator()(const velthor::schema::RealmItemSelection& value) const noexcept;
};
