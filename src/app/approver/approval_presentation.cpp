/*
 * Turns requests into the texts, symbols and rows that approval surfaces show. For SSH signing,
 * sshMatchingSummary writes cleaned request fields as prefixed lines and
 * SSHRequestPresentation::read takes such a text apart, while fromRequest fills the same parts
 * without going through text. Writer and reader share the prefix constants and must keep agreeing
 * on them. A pending row is rebuilt from the request whenever a grant is matched against a row.
 */
#include "app/approver/approval_presentation.hpp"

#include <array>
#include <functional>
#include <vector>

#include "app/approver/request_text.hpp"
#include "base/base64.hpp"

namespace velthor::app::approver {

namespace {

constexpr std::string_view sshPrefix = "SSH \u00B7 ";
constexpr std::string_view separator = " \u00B7 ";
constexpr std::string_view requesterPrefix = "Requester: ";
constexpr std::string_view sessionPrefix = "Session: ";
constexpr std::string_view targetPrefix = "Reported target: ";
constexpr std::string_view requesterUnknown = "Requester unknown";
// read() keeps lines with these prefixes out of the reason, and sshMatchingSummary quotes a
// description that starts with one. A new labelled line needs its prefix here, or it would end up
// in the reason.
constexpr std::array<std::string_view, 3> labelPrefixes{requesterPrefix, sessionPrefix, targetPrefix};

// The match goes by whole characters: in "Session: " followed by a combining accent the accent
// joins the space, so the line is no label.
bool isLabelledLine(std::string_view line) {
    for (auto prefix : labelPrefixes) {
        if (hasCharacterPrefix(line, prefix)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> labelledValue(const std::vector<std::string_view>& lines, std::string_view prefix) {
    for (auto line : lines) {
        if (hasCharacterPrefix(line, prefix)) {
            auto value = line.substr(prefix.size());
            if (value.empty()) {
                // The first matching line decides even when its value is empty: "Session: "
                // followed by "Session: later" gives no session.
                return std::nullopt;
            }
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string_view>& pieces, std::string_view between) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            out.append(between);
        }
        out.append(pieces[i]);
    }
    return out;
}

// Trailing slashes go first: "/Users/me/project/" is cut to 17 bytes, the last slash is then at
// index 9, and "project" remains. An empty path would come out as "/", just like a path of
// slashes, so callers test for empty beforehand.
std::string lastPathComponent(std::string_view path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) {
        return "/";
    }
    const auto trimmed = path.substr(0, end + 1);
    const auto slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

}  // namespace

std::string_view grantStatusTitle(GrantState state) noexcept {
    switch (state) {
    case GrantState::approved:
        return "Approved";
    case GrantState::cancelled:
        return "Cancelled";
    case GrantState::denied:
        return "Denied";
    case GrantState::expired:
        return "Expired";
    case GrantState::pending:
        break;
    }
    return "Pending";
}

std::string_view grantStatusSymbol(GrantState state) noexcept {
    switch (state) {
    case GrantState::approved:
        return "checkmark.circle";
    case GrantState::cancelled:
    case GrantState::denied:
        return "xmark.circle";
    case GrantState::expired:
        return "clock.badge.xmark";
    case GrantState::pending:
        break;
    }
    return "clock";
}

SSHRequestPresentation SSHRequestPresentation::read(std::string_view description, std::string model,
                                                    std::string_view path,
                                                    const std::optional<std::string>& keyTitle) {
    const std::vector<std::string_view> lines = splitLines(description);
    // front() relies on splitLines giving one empty line for an empty text.
    std::string_view first = lines.front();
    if (hasCharacterPrefix(first, sshPrefix)) {
        // Only this view is shortened; lines keeps the full first line. So "SSH · Session: x"
        // yields no session further down, whereas a bare "Session: work" is both key name and
        // session.
        first.remove_prefix(sshPrefix.size());
    }

    SSHRequestPresentation out;
    const std::vector<std::string_view> pieces = splitAtSeparator(first, separator);
    out.keyName = keyTitle ? *keyTitle : std::string(pieces.empty() ? std::string_view("SSH key") : pieces.front());

    // A given title may itself hold the separator. With title "a · b" and first line "a · b ·
    // sign" the head "a · b · " is cut off and "sign" is left; joining the pieces after the first
    // would give "b · sign".
    const std::string keyHead = out.keyName + std::string(separator);
    if (hasCharacterPrefix(first, keyHead)) {
        out.command = std::string(first.substr(keyHead.size()));
    } else if (pieces.size() > 1) {
        out.command = joined(std::vector<std::string_view>(pieces.begin() + 1, pieces.end()), separator);
    }

    std::vector<std::string_view> reasonLines;
    // Starts at 1 because the first line holds key and command. Empty lines are kept, so a blank
    // line between two paragraphs of a reason survives.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!isLabelledLine(lines[i]) && lines[i] != requesterUnknown) {
            reasonLines.push_back(lines[i]);
        }
    }
    out.reason = joined(reasonLines, "\n");

    out.session = labelledValue(lines, sessionPrefix);
    out.app = labelledValue(lines, requesterPrefix);
    if (out.app && hasCharacterPrefix(*out.app, "agent_")) {
        out.app.reset();
    }
    out.target = labelledValue(lines, targetPrefix);
    if (!path.empty()) {
        out.project = lastPathComponent(path);
    }
    out.model = std::move(model);
    return out;
}

// Since no text is split, a key name holding " · " stays whole and a description that looks like a
// label stays unquoted.
SSHRequestPresentation SSHRequestPresentation::fromRequest(const schema::RealmPresentationRequest& request) {
    const auto& context = request.context;
    auto present = [](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (!value) {
            return std::nullopt;
        }
        std::string cleaned = cleanRequestText(*value);
        // Tested after cleaning, so a value made up only of bidirectional controls counts as
        // absent.
        return cleaned.empty() ? std::nullopt : std::optional(std::move(cleaned));
    };
    SSHRequestPresentation out;
    if (request.displayScope) {
        out.keyName = cleanRequestText(request.displayScope->item);
    } else if (request.scope) {
        out.keyName = cleanRequestText(request.scope->item);
    } else {
        out.keyName = "SSH key";
    }
    out.command = cleanRequestText(context.sshOperation.value_or(""));
    out.reason = cleanRequestText(context.description.value_or(""));
    out.session = present(context.sessionTitle);
    out.app = present(context.clientName);
    if (out.app && hasCharacterPrefix(*out.app, "agent_")) {
        out.app.reset();
    }
    out.target = present(context.destination);
    const std::string path = cleanRequestText(context.path.value_or(""));
    if (!path.empty()) {
        out.project = lastPathComponent(path);
    }
    out.model = cleanRequestText(context.model.value_or(""));
    return out;
}

std::string sshMatchingSummary(const schema::RealmPresentationRequest& request) {
    const auto& context = request.context;
    std::string keyName = "SSH key";
    if (request.displayScope) {
        keyName = request.displayScope->item;
    } else if (request.scope) {
        keyName = request.scope->item;
    }
    std::string text = std::string(sshPrefix) + cleanRequestText(keyName);
    // Presence counts here, not content: an empty operation still adds " · ", and an empty label
    // value below still writes its line, which read() then reports as absent.
    if (context.sshOperation) {
        text += std::string(separator) + cleanRequestText(*context.sshOperation);
    }
    auto line = [&text](std::string_view label, const std::optional<std::string>& value) {
        if (value) {
            text += "\n" + std::string(label) + cleanRequestText(*value);
        }
    };
    line(requesterPrefix, context.clientName);
    line(sessionPrefix, context.sessionTitle);
    if (context.description) {
        // Cleaning must precede the label test: a bidirectional control in front of "Requester: "
        // would hide the prefix from the test and then vanish, leaving a real label line.
        std::string reason = cleanRequestText(*context.description);
        if (isLabelledLine(reason) || reason == requesterUnknown) {
            reason = "\u201C" + reason + "\u201D";
        }
        text += "\n" + reason;
    }
    line(targetPrefix, context.destination);
    return text;
}

std::string requestSummaryText(const schema::RealmPresentationRequest& request) {
    if (request.operation == "ssh_sign") {
        return sshMatchingSummary(request);
    }
    if (request.context.description) {
        return removingBidiControls(*request.context.description);
    }
    return "Access items";
}

std::string requestKey(const schema::RealmPresentationRequest& request) {
    return base::encodeBase64URL(request.requestID);
}

GrantSummary pendingSummary(const schema::RealmPresentationRequest& request) {
    return GrantSummary{
        .description = requestSummaryText(request),
        .expiresAt = request.expiresAt,
        .grantID = requestKey(request),
        .model = cleanRequestText(request.context.model.value_or("")),
        .path = cleanRequestText(request.context.path.value_or("")),
        .state = GrantState::pending,
    };
}

std::string ApproverGrantDetail::path() const { return cleanRequestText(request.context.path.value_or("")); }

std::string ApproverGrantDetail::model() const { return cleanRequestText(request.context.model.value_or("")); }

bool ApproverGrantDetail::allowsDecision(ApprovalDecision decision) const noexcept {
    if (request.isDecisionPending()) {
        return false;
    }
    return decision == ApprovalDecision::deny || !request.containsWriteAccess();
}

bool ApproverGrantDetail::allowsSSHApprovalReuse() const noexcept {
    return isSSH() && request.allowExport && !request.isDecisionPending();
}

// Every field takes part, so a row that is no longer pending, or whose expiry differs, does not
// match.
bool ApproverGrantDetail::matches(const GrantSummary& summary) const { return summary == pendingSummary(request); }

// Grants with the same ID but different contents get the same hash and are told apart by equality.
std::size_t ApproverGrantDetailHash::operator()(const ApproverGrantDetail& grant) const {
    return std::hash<std::string>{}(grant.id());
}

std::int64_t minutes(SSHApprovalReuseDuration duration) noexcept {
    switch (duration) {
    case SSHApprovalReuseDuration::fiveMinutes:
        return 5;
    case SSHApprovalReuseDuration::fifteenMinutes:
        return 15;
    case SSHApprovalReuseDuration::oneHour:
        break;
    }
    return 60;
}

std::int64_t seconds(SSHApprovalReuseDuration duration) noexcept { return minutes(duration) * 60; }

std::optional<SSHApprovalReuseDuration> sshApprovalReuseDuration(std::int64_t seconds) noexcept {
    for (const auto duration : {SSHApprovalReuseDuration::fiveMinutes, SSHApprovalReuseDuration::fifteenMinutes,
                                SSHApprovalReuseDuration::oneHour}) {
        // The qualified name is needed because the parameter seconds hides the function. 900
        // matches 15 * 60, while 600 matches nothing. A new duration must join the list above to
        // be found.
        if (velthor::app::approver::seconds(duration) == seconds) {
            return duration;
        }
    }
    return std::nullopt;
}

}  // namespace velthor::app::approver
