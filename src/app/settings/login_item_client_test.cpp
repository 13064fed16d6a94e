// The login item service on a scripted login item system (every edge case of the
// one-time default, the failures and their clearing), its status mapping and
// test value, and the XDG autostart backend on a temporary config folder, with
// the written entry checked by desktop-file-validate.

#include "app/settings/login_item_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings/login_item_autostart.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::settings {
namespace {
namespace login_item_client_test {

using Status = MacLoginItemStatus;
using Failure = MacLoginItemSnapshot::Failure;

// The login item system: a status that register / unregister move, unless told
// to fail; every call logged.
struct FakeLoginItems {
    Status status = Status::notRegistered;
    // The status a successful register leads to; requiresApproval plays a system that accepts the
    // item but holds it back.
    Status afterRegister = Status::enabled;
    bool registerFails = false;
    bool unregisterFails = false;
    bool defaultApplied = false;
    std::vector<std::string> calls;

    // The callbacks point at this object, so it must stay in place while the service is used. In
    // return, a test can change a field between two calls and the service sees it at the next one.
    MacLoginItemService service() {
        return MacLoginItemService({
            .status = [this] { return status; },
            .registerItem =
                [this] {
                    // Logged before the refusal, so a failed attempt counts as a call too.
                    calls.push_back("register");
                    if (registerFails) throw std::runtime_error("refused");
                    status = afterRegister;
                },
            .unregisterItem =
                [this] {
                    calls.push_back("unregister");
                    if (unregisterFails) throw std::runtime_error("refused");
                    status = Status::notRegistered;
                },
            .defaultApplied = [this] { return defaultApplied; },
            .markDefaultApplied = [this] { defaultApplied = true; },
        });
    }
};

MacLoginItemSnapshot snap(Status status, std::optional<Failure> failure = std::nullopt) { return {status, failure}; }

// Runs the first initialize from each of the five statuses, with notRegistered split by how
// registering ends, and then a second one that must stay passive.
TEST(MacLoginItemService, FirstInitializeAppliesTheDefaultOnce) {
    struct Case {
        const char* name;
        Status status;
        Status afterRegister;
        bool registerFails;
        std::vector<std::string> calls;
        MacLoginItemSnapshot answer;
    };
    // When registering fails, the status stays notRegistered and the answer carries the
    // registration failure. The last four cases expect no call, because the default acts only from
    // notRegistered.
    const std::vector<Case> cases = {
        {"not registered: registered", Status::notRegistered, Status::enabled, false, {"register"},
         snap(Status::enabled)},
        {"the system wants approval", Status::notRegistered, Status::requiresApproval, false, {"register"},
         snap(Status::requiresApproval)},
        {"register fails", Status::notRegistered, Status::enabled, true, {"register"},
         snap(Status::notRegistered, Failure::registration)},
        {"already enabled", Status::enabled, Status::enabled, false, {}, snap(Status::enabled)},
        {"requires approval", Status::requiresApproval, Status::enabled, false, {}, snap(Status::requiresApproval)},
        {"not found", Status::notFound, Status::enabled, false, {}, snap(Status::notFound)},
        {"unavailable", Status::unavailable, Status::enabled, false, {}, snap(Status::unavailable)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        FakeLoginItems items;
        items.status = each.status;
        items.afterRegister = each.afterRegister;
        items.registerFails = each.registerFails;
        auto service = items.service();
        EXPECT_EQ(service.initialize(), each.answer);
        // The mark is expected even where registering failed or was not tried.
        EXPECT_TRUE(items.defaultApplied);
        EXPECT_EQ(items.calls, each.calls);

        // Any later initialize, also from notRegistered, registers nothing.
        items.status = Status::notRegistered;
        // Emptied so that only calls of the second initialize show up. With the status back at
        // notRegistered, the stored mark alone holds it back.
        items.calls.clear();
        service.initialize();
        EXPECT_TRUE(items.calls.empty());
    }
}

TEST(MacLoginItemService, AnExplicitChoiceCountsAsTheDefault) {
    FakeLoginItems items;
    auto service = items.service();
    // Off from notRegistered has nothing to remove and makes no call, yet it marks the default as
    // applied.
    EXPECT_EQ(service.setEnabled(false), snap(Status::notRegistered));
    EXPECT_TRUE(items.defaultApplied);
    EXPECT_EQ(service.initialize(), snap(Status::notRegistered));
    EXPECT_TRUE(items.calls.empty()) << "the later initialize does not register";
}

TEST(MacLoginItemService, SetEnabledCallsOnlyFromTheStatusesThatNeedIt) {
    struct Case {
        bool enable;
        Status status;
        bool calls;
    };
    // Two requests times five statuses make the ten rows. Three of them expect a call: on from
    // notRegistered, and off from enabled or requiresApproval.
    const std::vector<Case> cases = {
        {true, Status::notRegistered, true},    {true, Status::requiresApproval, false},
        {true, Status::notFound, false},        {true, Status::unavailable, false},
        {true, Status::enabled, false},         {false, Status::enabled, true},
        {false, Status::requiresApproval, true}, {false, Status::notRegistered, false},
        {false, Status::notFound, false},       {false, Status::unavailable, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.enable ? "on" : "off") + " from " +
                     ::testing::PrintToString(snap(each.status)));
        // A failure left by an earlier attempt (registration failures stay while
        // the status is not enabled, unregistration ones while it is not
        // notRegistered: pick the one that survives the status at hand).
        FakeLoginItems items;
        // Turning off from enabled with a refusing system leaves an unregistration failure, which
        // fits every row except those starting at notRegistered.
        items.status = Status::enabled;
        items.unregisterFails = true;
        auto service = items.service();
        // At notRegistered the closing snapshot would clear an unregistration failure by itself,
        // and the row would pass without the replacement it is meant to prove. A registration
        // failure stays there.
        if (each.status == Status::notRegistered) {
            items.status = Status::notRegistered;
            items.registerFails = true;
            service.setEnabled(true);
        } else {
            service.setEnabled(false);
        }
        // Without an old failure in place, the check below that it is gone would prove nothing.
        ASSERT_TRUE(service.failure().has_value());
        // From here both calls succeed, so a failure in the answer could only be the old one.
        items.registerFails = items.unregisterFails = false;
        items.status = each.status;
        items.calls.clear();

        const auto answer = service.setEnabled(each.enable);
        EXPECT_EQ(items.calls.size(), each.calls ? 1u : 0u);
        EXPECT_EQ(answer.failure, std::nullopt) << "the new attempt replaces the old failure";
        // Compared with the fake's current status, which the call may have moved: on from
        // notRegistered ends with enabled on both sides.
        EXPECT_EQ(answer.status, items.status);
    }
}

// Follows one failure of each kind through the statuses that keep it to the one that clears it.
TEST(MacLoginItemService, AFailureStaysUntilTheStatusShowsTheWantedState) {
    FakeLoginItems items;
    items.status = Status::enabled;
    items.unregisterFails = true;
    auto service = items.service();
    EXPECT_EQ(service.setEnabled(false), snap(Status::enabled, Failure::unregistration));
    EXPECT_EQ(service.refresh(), snap(Status::enabled, Failure::unregistration));
    // The entry is off but still registered, so the wish to unregister is not yet met and the
    // failure stays.
    items.status = Status::requiresApproval;
    EXPECT_EQ(service.refresh(), snap(Status::requiresApproval, Failure::unregistration));
    items.status = Status::notRegistered;
    EXPECT_EQ(service.refresh(), snap(Status::notRegistered));
    EXPECT_EQ(service.refresh(), snap(Status::notRegistered)) << "cleared for good";

    items.registerFails = true;
    EXPECT_EQ(service.setEnabled(true), snap(Status::notRegistered, Failure::registration));
    // The same status keeps a registration failure too, since only enabled counts as success for
    // it.
    items.status = Status::requiresApproval;
    EXPECT_EQ(service.refresh(), snap(Status::requiresApproval, Failure::registration));
    items.status = Status::enabled;
    EXPECT_EQ(service.refresh(), snap(Status::enabled));
}

TEST(MacLoginItemStatus, SystemNumbersMapAsTheServiceManagerReportsThem) {
    EXPECT_EQ(macLoginItemStatus(0), Status::notRegistered);
    EXPECT_EQ(macLoginItemStatus(1), Status::enabled);
    EXPECT_EQ(macLoginItemStatus(2), Status::requiresApproval);
    EXPECT_EQ(macLoginItemStatus(3), Status::notFound);
    // 4 is what the autostart entry answers for unavailable; it has no case of its own in the
    // mapping and falls to the default, as -1 does.
    EXPECT_EQ(macLoginItemStatus(4), Status::unavailable);
    EXPECT_EQ(macLoginItemStatus(-1), Status::unavailable);
}

TEST(MacLoginItemClient, TheTestValueReportsEachEndpointAndAnswersUnavailable) {
    store::testing::IssueCapture issues;
    platform::async::TestLoop loop;
    const auto client = MacLoginItemClient::testValue();
    // The three expected reports are announced before the calls. openSystemSettings is not among
    // them because its test value does nothing and reports nothing.
    for (const char* endpoint : {"initialize", "refresh", "setEnabled"}) {
        issues.expect(std::string("Unimplemented: 'MacLoginItemClient.") + endpoint + "'");
    }
    EXPECT_EQ(loop.run(client.initialize()), snap(Status::unavailable));
    EXPECT_EQ(loop.run(client.refresh()), snap(Status::unavailable));
    EXPECT_EQ(loop.run(client.setEnabled(true)), snap(Status::unavailable));
    loop.run(client.openSystemSettings());
}

// ---- the XDG autostart backend ----

struct AutostartFolder {
    // Declared before config, whose initializer uses it; members are initialized in the order of
    // their declaration.
    platform::testing::TempDirectory dir;
    // Only named here, not created, so registering has to make the missing folders itself.
    std::filesystem::path config = dir / "config";

    // Creates a real file with execute permission, since status answers notFound for anything that
    // is not an executable regular file. A stream alone creates it without the execute bits.
    std::filesystem::path program(const std::string& relative = "bundle/bin/Velthor") {
        const auto path = dir / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path;
    }
    std::string entryText(const AutostartEntry& entry) const {
        std::ifstream in(entry.file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes the text past registerItem, so a test can plant an entry that the class would not
    // produce. Opening the stream truncates the file, so nothing of the earlier text remains.
    void writeEntry(const AutostartEntry& entry, const std::string& text) const {
        std::filesystem::create_directories(entry.file().parent_path());
        std::ofstream(entry.file()) << text;
    }
};

// desktop-file-validate's verdict: empty when the file is valid, else its output.
std::string validationProblems(const std::filesystem::path& file) {
    // The error stream is joined to the output, so messages on either one reach the caller.
    const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    // A failure without a message must not look like a valid file. The number is the raw wait
    // status of pclose, so an exit code of 1 appears as 256. Output with a status of zero is
    // returned as well and counts as a problem.
    if (status != 0 && out.empty()) out = "exit status " + std::to_string(status);
    return out;
}

TEST(AutostartEntry, RegistersAValidEntryAndReadsItsStatus) {
    AutostartFolder folder;
    // Built before program() has created the file, so the path is right but nothing is there yet.
    AutostartEntry missing(folder.config, folder.dir / "bundle/bin/Velthor");
    EXPECT_EQ(missing.status(), 3) << "no program: notFound";

    AutostartEntry entry(folder.config, folder.program());
    EXPECT_EQ(entry.file(), folder.config / "autostart/me.qlx.velthor.desktop");
    EXPECT_EQ(entry.status(), 0);
    entry.registerItem();
    EXPECT_EQ(entry.status(), 1);
    struct stat info {};
    ASSERT_EQ(::stat(entry.file().c_str(), &info), 0);
    // The mask drops the file type bits that stat keeps in the same field.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(validationProblems(entry.file()), "");
    // The line breaks on both sides pin the whole line, so trailing arguments would fail the
    // check. The plain path between quotes is the right expectation only while the temporary
    // folder's path needs no escaping.
    EXPECT_NE(folder.entryText(entry).find("\nExec=\"" + (folder.dir / "bundle/bin/Velthor").string() + "\"\n"),
              std::string::npos);

    // The first three cases extend the text the class wrote, so a changed status comes from the
    // added lines alone. Hidden=true directly after it gives 2; the same line below another
    // group's header leaves 1.
    const std::string ours = folder.entryText(entry);
    struct Case {
        const char* name;
        std::string text;
        int status;
    };
    const std::vector<Case> cases = {
        {"hidden by the session", ours + "Hidden=true\n", 2},
        {"turned off in the session's settings", ours + "X-GNOME-Autostart-enabled=false\n", 2},
        {"the key in another group does not count", ours + "[Desktop Action x]\nHidden=true\n", 1},
        {"another program (an old place of the app)", "[Desktop Entry]\nType=Application\nExec=/old/Velthor\n", 0},
        {"no Exec", "[Desktop Entry]\nType=Application\n", 0},
    };
    for (const auto& each : cases) {
        folder.writeEntry(entry, each.text);
        EXPECT_EQ(entry.status(), each.status) << each.name;
    }
    // The file still holds the last case's text, which has no Exec line and reads 0, so
    // registering must overwrite an existing file here.
    entry.registerItem();
    EXPECT_EQ(entry.status(), 1) << "register replaces an entry of another program";
    entry.unregisterItem();
    EXPECT_EQ(entry.status(), 0);
    EXPECT_FALSE(std::filesystem::exists(entry.file()));
    entry.unregisterItem();  // nothing to remove is no failure

    // Makes a directory at the entry's own path, which the unregister before has left free.
    std::filesystem::create_directories(entry.file());
    EXPECT_EQ(entry.status(), 4) << "an entry that is not a regular file: unavailable";

    // The program exists, so the answer 4 comes from the absent configuration directory and is not
    // mistaken for notFound.
    AutostartEntry homeless(std::nullopt, folder.program());
    EXPECT_EQ(homeless.status(), 4);
    EXPECT_THROW(homeless.registerItem(), AutostartError);
}

TEST(AutostartEntry, ExecQuotesEveryReservedCharacterAndRefusesControlCharacters) {
    EXPECT_EQ(AutostartEntry::execValue("/opt/Velthor App/bin/Velthor"), "\"/opt/Velthor App/bin/Velthor\"");
    // Two passes add up here. A double quote gets one backslash, which the doubling turns into
    // two; a backslash becomes two and then four; the percent sign is only doubled.
    EXPECT_EQ(AutostartEntry::execValue("/a\"b`c$d\\e%f/Velthor"), "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f/Velthor\"");

    AutostartFolder folder;
    // The folders really exist under these names, so status 1 shows that reading the entry undoes
    // the escaping and arrives at the same path.
    AutostartEntry odd(folder.config, folder.program("odd \"dir\" $HOME %u `x`\\y/bin/Velthor"));
    odd.registerItem();
    EXPECT_EQ(odd.status(), 1);
    EXPECT_EQ(validationProblems(odd.file()), "");

    // One path is relative, one would start a second Exec line after its line break, and the
    // others hold a tab, the delete character 0x7F and the byte 0xFF, which cannot occur in UTF-8.
    for (const std::string& bad : {std::string("relative/Velthor"), std::string("/a\nExec=/bin/evil"),
                                  std::string("/a\tb"), std::string("/a\x7f"), std::string("/bad\xff")}) {
        // A fresh folder for each path, so a file found at the end can only come from this
        // attempt.
        AutostartFolder other;
        AutostartEntry entry(other.config, bad);
        try {
            entry.registerItem();
            // Records the failure without ending the test, so the remaining paths are still tried.
            ADD_FAILURE() << "written: " << bad;
        } catch (const AutostartError& error) {
            EXPECT_EQ(error.code(), AutostartErrorCode::invalidPath);
        }
        EXPECT_FALSE(std::filesystem::exists(entry.file())) << "nothing written";
    }
}

// Joins the real service and the real entry through the same kind of callbacks as the live ones;
// only the user defaults are replaced, by a local flag.
TEST(AutostartEntry, TheServiceOverTheEntryTurnsLaunchAtLoginOnOnce) {
    AutostartFolder folder;
    auto entry = std::make_shared<AutostartEntry>(folder.config, folder.program());
    bool applied = false;
    MacLoginItemService service({
        .status = [entry] { return macLoginItemStatus(entry->status()); },
        .registerItem = [entry] { entry->registerItem(); },
        .unregisterItem = [entry] { entry->unregisterItem(); },
        .defaultApplied = [&] { return applied; },
        .markDefaultApplied = [&] { applied = true; },
    });
    EXPECT_EQ(service.initialize(), snap(Status::enabled));
    EXPECT_EQ(service.setEnabled(false), snap(Status::notRegistered));
    EXPECT_EQ(service.initialize(), snap(Status::notRegistered)) << "the default is applied once";
    EXPECT_EQ(service.setEnabled(true), snap(Status::enabled));

    std::filesystem::remove(entry->file());
    // The old file has to go first, as a directory cannot be made over it. The folder inside makes
    // the entry's path a directory with content, which reads as unavailable, so setEnabled calls
    // neither register nor unregister.
    std::filesystem::create_directories(entry->file() / "blocker");
    EXPECT_EQ(service.setEnabled(true), snap(Status::unavailable)) << "nothing called from unavailable";
}

}  // namespace login_item_client_test
}  // namespace
}  // namespace velthor::app::settings
