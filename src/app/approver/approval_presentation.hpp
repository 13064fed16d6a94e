#pragma once
// The values with which the approval surfaces present requests: the user's
// verdict, the status and summary row of a request, and an SSH signing request
// read back out of its description text; plus the summary texts the rows show.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "schema/presentation.hpp"
#include "schema/raw_value.hpp"

namespace velthor::app::approver {

enum class ApprovalDecision { approve, deny };
enum class GrantState { approved, cancelled, denied, expired, pending };

}  // namespace velthor::app::approver

template <>
struct velthor::schema::EnumTraits<velthor::app::approver::ApprovalDecision> {
    static constexpr std::string_view typeName = "ApprovalDecision";
    static constexpr std::array<std::pair<velthor::app::approver::ApprovalDecision, std::string_view>, 2> cases{{
        {velthor::app::approver::ApprovalDecision::approve, "approve"},
        {velthor::app::approver::ApprovalDecision::deny, "deny"},
    }};
};

template <>
struct velthor::schema::EnumTraits<velthor::app::approver::GrantState> {
    static constexpr std::string_view typeName = "GrantState";
    static constexpr std::array<std::pair<velthor::app::approver::GrantState, std::string_view>, 5> cases{{
        {velthor::app::approver::GrantState::approved, "approved"},
        {velthor::app::approver::GrantState::cancelled, "cancelled"},
        {velthor::app::approver::GrantState::denied, "denied"},
        {velthor::app::approver::GrantState::expired, "expired"},
        {velthor::app::approver::GrantState::pending, "pending"},
    }};
};

namespace velthor::app::approver {

// The status label of a request: its title (the raw text with an upper-case
// first letter, shown verbatim) and its system symbol name.
std::string_view grantStatusTitle(GrantState state) noexcept;
std::string_view grantStatusSymbol(GrantState state) noexcept;

// The summary row of one request; identified by grantID (the request key).
struct GrantSummary {
    std::string description;
    std::int64_t expiresAt = 0;  // seconds since 1970
    std::string grantID;
    std::string model;
    std::string path;
    GrantState state = GrantState::pending;

    const std::string& id() const noexcept { return grantID; }
    bool operator==(const GrantSummary&) const = default;
};

// One SSH signing request as the surfaces show it, read from the description
// that sshMatchingSummary writes:
//
//   SSH · <key name>[ · <command>]
//   Requester: <app>            (when known)
//   Session: <session title>    (when known)
//   <free reason line>          (when there is one)
//   Reported target: <target>   (when known)
//
// Apart from the first line each line is recognised by its own prefix, wherever
// it stands. Reading never fails:
//  1. lines split at every line break (see request_text.hpp), empty ones kept;
//  2. the first line (empty when none) loses a leading "SSH · ";
//  3. keyName: the given key title when there is one (even empty), else the first
//     " · " piece of the first line;
//  4. command: the rest of the first line after "<key name> · " when it starts
//     so, else the " · " pieces after the first joined with " · ";
//  5. reason: the lines after the first without the labelled lines ("Requester: ",
//     "Session: ", "Reported target: ") and without "Requester unknown", joined
//     with LF;
//  6. session, app, target: the rest of the first line (of all lines as they
//     were split, the first included) that starts with the prefix, absent when
//     that rest is empty or no line starts so; an app starting with "agent_" is
//     absent. Values are not trimmed;
//  7. project: the last component of the path (trailing slashes ignored, "/"
//     stays "/"), absent for an empty path;
//  8. model: as given.
struct SSHRequestPresentation {
    std::string keyName;
    std::string reason;
    std::string command;
    std::optional<std::string> session;
    std::optional<std::string> project;
    std::optional<std::string> app;
    std::string model;
    std::optional<std::string> target;

    static SSHRequestPresentation read(std::string_view description, std::string model, std::string_view path,
                                       const std::optional<std::string>& keyTitle);
    // The same parts taken straight from the request's fields, each cleaned
    // (cleanRequestText), so no requester text can pose as another line: the
    // key name from the display scope's item, else the scope's, else "SSH
    // key"; the command from sshOperation; the reason from the description;
    // session, app and target from sessionTitle, clientName and destination
    // (absent when empty; an app starting with "agent_" is absent); project
    // and model as read() makes them from the path and the model.
    static SSHRequestPresentation fromRequest(const schema::RealmPresentationRequest& request);

    bool operator==(const SSHRequestPresentation&) const = default;
};

// The summary text of an SSH signing request, in the shape above. Every field
// taken from the request is cleaned (cleanRequestText), so no field starts a
// line of its own. The key name is the display scope's item, else the scope's
// item, else "SSH key". A description that would itself read as a labelled line
// (it starts with one of the three prefixes) or as "Requester unknown" is set in
// quotation marks (“…”), so the reader keeps it as the reason it is.
std::string sshMatchingSummary(const schema::RealmPresentationRequest& request);

// What a row says about a request: the SSH summary for "ssh_sign", else the
// context description without bidirectional controls (its line breaks kept),
// else "Access items".
std::string requestSummaryText(const schema::RealmPresentationRequest& request);

// The request key: base64url (unpadded) of the request ID.
std::string requestKey(const schema::RealmPresentationRequest& request);

// The summary row of a pending request (state pending; model and path cleaned,
// empty when absent).
GrantSummary pendingSummary(const schema::RealmPresentationRequest& request);

// One pending request as the approval feature holds it. Its id is the request
// key; equality compares the whole request, hashing uses the id alone.
//
// Its texts are the ones the rows show, so a grant matches the summary row it
// yields: requester texts are cleaned (cleanRequestText, removingBidiControls)
// before they are shown, which leaves every text without line breaks or
// bidirectional controls as it is.
struct ApproverGrantDetail {
    schema::RealmPresentationRequest request;

    std::string id() const { return requestKey(request); }
    // The operation is "ssh_sign".
    bool isSSH() const noexcept { return request.operation == "ssh_sign"; }
    // The SSH summary for an SSH request, else the context's description, else
    // "Access items" (requestSummaryText).
    std::string title() const { return requestSummaryText(request); }
    // The multi-line SSH summary (sshMatchingSummary).
    std::string sshSummary() const { return sshMatchingSummary(request); }
    // The context's path and model; empty when absent.
    std::string path() const;
    std::string model() const;
    std::int64_t expiresAt() const noexcept { return request.expiresAt; }
    bool needsItemChoice() const noexcept { return request.needsItemChoice(); }
    // Nothing while a decision is pending; else deny always, approve only
    // without write access.
    bool allowsDecision(ApprovalDecision decision) const noexcept;
    // An SSH request that allows export and has no decision pending.
    bool allowsSSHApprovalReuse() const noexcept;
    // The summary is the pending row this grant yields (pendingSummary).
    bool matches(const GrantSummary& summary) const;

    bool operator==(const ApproverGrantDetail&) const = default;
};

struct ApproverGrantDetailHash {
    std::size_t operator()(const ApproverGrantDetail& grant) const;
};

// How long an approved SSH key may be used again.
enum class SSHApprovalReuseDuration { fiveMinutes, fifteenMinutes, oneHour };
std::int64_t minutes(SSHApprovalReuseDuration duration) noexcept;
// The raw value: the length in whole seconds (300, 900, 3600).
std::int64_t seconds(SSHApprovalReuseDuration duration) noexcept;
// The duration of exactly 300, 900 or 3600 seconds; absent for any other number.
std::optional<SSHApprovalReuseDuration> sshApprovalReuseDuration(std::int64_t seconds) noexcept;

}  // namespace velthor::app::approver
