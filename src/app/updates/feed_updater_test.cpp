// The updater backend against a loopback HTTPS feed (the test CA of the HTTP
// tests) with enclosures signed by `openssl pkeyutl` at test time: a good one
// is kept under its name, a tampered one is deleted and reported, an oversized
// one is cut off at its declared length and nothing is kept. The session tests
// follow what the user interface and the delegate hear.
#include "app/updates/feed_updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/broker/loopback_https_server.hpp"
#include "fakes/broker/test_pki.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"
#include "platform/atomic_file.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::updates {
namespace {
namespace feed_updater_test {

namespace asio = boost::asio;
namespace async = platform::async;
namespace fakes = velthor::testing;
using Bytes = std::vector<std::uint8_t>;

// Dereferences the result unchecked, so it is for files the test knows to exist. The limit of 1
// MiB is far above the 3000-byte payload.
Bytes readAll(const std::filesystem::path& path) { return *platform::readFile(path, 1U << 20); }

void writeAll(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An Ed25519 key made by the openssl tool, and signatures it makes.
class OpenSSLSigner {
public:
    // Makes the key pair in the given folder. A failure is kept in ok_ and asserted in SetUp,
    // since gtest's fatal assertions cannot be used in a constructor.
    explicit OpenSSLSigner(std::filesystem::path directory) : directory_(std::move(directory)) {
        ok_ = run("openssl genpkey -algorithm ed25519 -out key.pem") &&
              run("openssl pkey -in key.pem -pubout -outform DER -out pub.der");
        if (!ok_) return;
        const auto der = readAll(directory_ / "pub.der");
        // Keeps the iterator arithmetic below within the buffer should the tool have written less
        // than a key.
        if (der.size() < 32) {
            ok_ = false;
            return;
        }
        // In the DER form of an Ed25519 public key the raw key comes last: 12 bytes of header,
        // then 32 bytes of key. The updater's configuration takes just those 32 bytes as base64.
        publicKey_ = base::encodeBase64(Bytes(der.end() - 32, der.end()));
    }
    bool ok() const { return ok_; }
    const std::string& publicKey() const { return publicKey_; }

    // Returns an empty text when the tool fails, which SetUp asserts against. With -rawin the tool
    // signs the payload itself and not a digest made beforehand, which is what
    // verifyUpdateSignature checks.
    std::string sign(const Bytes& payload) {
        writeAll(directory_ / "payload.bin", payload);
        if (!run("openssl pkeyutl -sign -inkey key.pem -rawin -in payload.bin -out payload.sig")) return {};
        return base::encodeBase64(readAll(directory_ / "payload.sig"));
    }

private:
    // The cd happens in the command's own shell, so the relative file names land in the folder
    // while the test process keeps its working directory. The path is put in single quotes
    // unescaped and so must not contain one. Output is discarded; success is exit status 0.
    bool run(const std::string& command) const {
        const std::string line = "cd '" + directory_.string() + "' && " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

    std::filesystem::path directory_;
    bool ok_ = false;
    std::string publicKey_;
};

// A xorshift generator with a fixed seed, so each run tests the same bytes. The seed must not be
// zero: shifts and xors would keep the state at zero and fill the payload with zeros.
Bytes payloadBytes(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t x = 2463534242U;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// Puts an item for 0.9 ahead of the one under test, with ".old" added to its URL. Code that took
// the first item instead of the newest would request that path. The version passed in must be
// above 0.9 to be picked, and the length is written as given, so a test can declare a wrong one.
std::string appcastWith(const std::string& version, const std::string& url, std::size_t length,
                        const std::string& signature) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
           "<item><title>old</title><sparkle:version>0.9</sparkle:version><enclosure url=\"" +
           url + ".old\" length=\"1\" sparkle:edSignature=\"" + signature +
           "\"/></item>"
           "<item><title>new</title><sparkle:version>" +
           version + "</sparkle:version><enclosure url=\"" + url + "\" length=\"" + std::to_string(length) +
           "\" sparkle:edSignature=\"" + signature + "\"/></item></channel></rss>";
}

// A folder that does not exist counts as empty, because checks that fail before saveVerified never
// create it. Names are listed unfiltered, so a ".partial" file left behind shows up too.
std::set<std::string> filesIn(const std::filesystem::path& directory) {
    std::set<std::string> names;
    if (!std::filesystem::exists(directory)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

class FeedUpdaterTest : public ::testing::Test {
protected:
    FeedUpdaterTest()
        : identity(authority.issueServerCertificate({"localhost"}, {"127.0.0.1"})),
          server(identity, 4096, [this](fakes::LoopbackRequest request) -> asio::awaitable<fakes::LoopbackResponse> {
              std::lock_guard lock(mutex);
              ++requests[request.target];
              const auto found = routes.find(request.target);
              if (found == routes.end()) co_return fakes::LoopbackResponse(404);
              co_return fakes::LoopbackResponse(200, found->second);
          }) {}

    // A fatal failure here makes gtest skip the test body, so the tests can rely on a working
    // signer and a signature that is not empty.
    void SetUp() override {
        ASSERT_TRUE(signer.ok()) << "the openssl tool could not make an Ed25519 key";
        good = payloadBytes(3000);
        signature = signer.sign(good);
        ASSERT_FALSE(signature.empty());
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

    void route(const std::string& target, const std::string& body) { route(target, Bytes(body.begin(), body.end())); }
    // Replaces an earlier body for the same target, which lets a test change the feed between two
    // checks. The lock is the one the server's handler takes to read the map.
    void route(const std::string& target, Bytes body) {
        std::lock_guard lock(mutex);
        routes[target] = std::move(body);
    }
    int requestsFor(const std::string& target) {
        std::lock_guard lock(mutex);
        // operator[] adds an entry of 0 for a target that was never requested, which is the right
        // count but keeps this method from being const.
        return requests[target];
    }

    // The parsed URL is dereferenced unchecked, so the feed path must start with "/". The timeouts
    // keep their defaults, and the trust anchor is the authority that issued the server's
    // certificate.
    UpdateCheckSettings settings(const std::string& feedPath) const {
        return UpdateCheckSettings{.feedURL = *http::URL::parse(origin() + feedPath),
                                   .publicKey = signer.publicKey(),
                                   .currentVersion = "1.0",
                                   .downloadDirectory = downloads,
                                   .trust = http::TestTrustAnchors{authority.certificatePEM()}};
    }

    // Runs one check to its end. checkForUpdate holds references to the settings and the clock;
    // they stay valid because finishTask runs the context until the task is done, before this
    // returns. Without a list to fill, the callback is still installed but records nothing.
    UpdateCheckOutcome check(const UpdateCheckSettings& using_, std::vector<std::string>* found = nullptr) {
        std::function<void(const AppcastItem&)> onFound = [found](const AppcastItem& item) {
            if (found) found->push_back(item.version);
        };
        auto task = async::spawn(context.get_executor(), checkForUpdate(using_, clock, std::move(onFound)));
        return fakes::finishTask(context, task);
    }

    // The order of these members matters: downloads and signer take their paths from scratch in
    // their initialisers, so it must come first. The "Updates" folder is not created here; the
    // first download that gets as far as saving does that.
    platform::testing::TempDirectory scratch;
    std::filesystem::path downloads = scratch.path() / "Updates";
    OpenSSLSigner signer{scratch.path()};
    Bytes good;
    std::string signature;
    fakes::TestCertificateAuthority authority;
    fakes::TestServerIdentity identity;
    std::mutex mutex;
    std::map<std::string, Bytes> routes;
    std::map<std::string, int> requests;
    // Declared after the mutex and the maps its handler uses, so it is built after them and
    // destroyed before them.
    fakes::LoopbackHttpsServer server;
    asio::io_context context;
    async::ContinuousClock clock;
};

TEST_F(FeedUpdaterTest, AVerifiedDownloadIsKeptUnderItsName) {
    route("/appcast.xml", appcastWith("1.4.0", origin() + "/velthor_1.4.0_amd64.deb", good.size(), signature));
    route("/velthor_1.4.0_amd64.deb", good);
    std::vector<std::string> found;
    // The feed offers 0.9 and 1.4.0 against a running 1.0, and the served body has the declared
    // size and a matching signature, so the check passes through all steps to the rename.
    const auto outcome = check(settings("/appcast.xml"), &found);
    ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::downloaded) << updateErrorMessage(outcome.error);
    // The callback ran once, with the newest version and not with the 0.9 item ahead of it.
    EXPECT_EQ(found, std::vector<std::string>{"1.4.0"});
    EXPECT_EQ(outcome.file, downloads / "velthor_1.4.0_amd64.deb");
    EXPECT_EQ(readAll(outcome.file), good);
    // The exact set also shows that no ".partial" file stays beside the final one.
    EXPECT_EQ(filesIn(downloads), std::set<std::string>{"velthor_1.4.0_amd64.deb"});
    struct stat info {};
    ASSERT_EQ(::stat(outcome.file.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode holds too. The
    // rename does not alter the mode that the partial file was written with.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(downloads.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    const auto text = updateReadyText(*outcome.item, outcome.file);
    EXPECT_NE(text.find(outcome.file.string()), std::string::npos);
    // The expected text is the path between plain quotes, which matches shellQuoted as long as the
    // temporary path has no single quote in it.
    EXPECT_NE(text.find("sudo apt install '" + outcome.file.string() + "'"), std::string::npos);
    EXPECT_EQ(requestsFor("/velthor_1.4.0_amd64.deb.old"), 0);  // only the newest item is fetched
}

TEST_F(FeedUpdaterTest, TamperedAndOversizedDownloadsAreNotKept) {
    auto tampered = good;
    // One flipped bit leaves the size at 3000 bytes, so the length check passes and the signature
    // check has to catch the change.
    tampered[1234] ^= 0x40;
    route("/tampered.xml", appcastWith("2.0", origin() + "/tampered.deb", good.size(), signature));
    route("/tampered.deb", tampered);
    const auto rejected = check(settings("/tampered.xml"));
    EXPECT_EQ(rejected.kind, UpdateCheckOutcome::Kind::failed);
    EXPECT_EQ(rejected.error, UpdateErrorCode::signatureInvalid);
    EXPECT_EQ(updateErrorMessage(rejected.error), "The downloaded update couldn\u2019t be verified and was deleted.");
    // One request shows that the file was really fetched and refused for its content, not turned
    // away by the checks before the download.
    EXPECT_EQ(requestsFor("/tampered.deb"), 1);
    EXPECT_TRUE(filesIn(downloads).empty());

    // The file is longer than its item says: reading stops at the declared length.
    auto oversized = good;
    // The server sends 7096 bytes where the item declares 3000. The first 3000 are the signed
    // payload, so silently cutting the body there would give a file that verifies; the check must
    // report the mismatch instead.
    oversized.resize(good.size() + 4096, 0x5a);
    route("/oversized.xml", appcastWith("2.0", origin() + "/oversized.deb", good.size(), signature));
    route("/oversized.deb", oversized);
    const auto cut = check(settings("/oversized.xml"));
    EXPECT_EQ(cut.kind, UpdateCheckOutcome::Kind::failed);
    EXPECT_EQ(cut.error, UpdateErrorCode::lengthMismatch);
    EXPECT_TRUE(filesIn(downloads).empty());

    // Shorter than declared.
    route("/short.xml", appcastWith("2.0", origin() + "/short.deb", good.size() + 1, signature));
    // The item declares 3001 bytes and the server sends 3000. The client's limit is not reached,
    // so the comparison of sizes after the fetch has to find it.
    route("/short.deb", good);
    EXPECT_EQ(check(settings("/short.xml")).error, UpdateErrorCode::lengthMismatch);
    EXPECT_TRUE(filesIn(downloads).empty());
}

TEST_F(FeedUpdaterTest, FeedAndEnclosureFailures) {
    // The error is compared only for cases that end as failed; the up-to-date rows leave it at its
    // zero value.
    struct Case {
        const char* name;
        std::string feed;
        UpdateCheckOutcome::Kind kind;
        UpdateErrorCode error;
    };
    const std::string url = origin() + "/good.deb";
    route("/good.deb", good);
    // Each row for version 3.0 changes one thing and keeps the rest usable, so its expected code
    // can come from one check alone. In the "0.9.9" row that item is the newest of the feed, above
    // 0.9, and still older than the running 1.0.
    const std::vector<Case> cases = {
        {"same version", appcastWith("1.0", url, good.size(), signature), UpdateCheckOutcome::Kind::upToDate, {}},
        {"older version", appcastWith("0.9.9", url, good.size(), signature), UpdateCheckOutcome::Kind::upToDate, {}},
        {"not xml", "{\"items\": []}", UpdateCheckOutcome::Kind::failed, UpdateErrorCode::feedInvalid},
        {"http enclosure", appcastWith("3.0", "http://127.0.0.1/good.deb", good.size(), signature),
         UpdateCheckOutcome::Kind::failed, UpdateErrorCode::invalidEnclosure},
        {"zero length", appcastWith("3.0", url, 0, signature), UpdateCheckOutcome::Kind::failed,
         UpdateErrorCode::invalidEnclosure},
        {"too large", appcastWith("3.0", url, kMaxUpdateBytes + 1, signature), UpdateCheckOutcome::Kind::failed,
         UpdateErrorCode::invalidEnclosure},
        {"signature not base64 of 64 bytes", appcastWith("3.0", url, good.size(), "c2ln"),
         UpdateCheckOutcome::Kind::failed, UpdateErrorCode::signatureInvalid},
        {"enclosure missing", appcastWith("3.0", origin() + "/missing.deb", good.size(), signature),
         UpdateCheckOutcome::Kind::failed, UpdateErrorCode::downloadFailed},
    };
    for (const auto& c : cases) {
        // Every case reuses the same target, so its feed replaces the one before.
        route("/case.xml", c.feed);
        const auto outcome = check(settings("/case.xml"));
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        if (c.kind == UpdateCheckOutcome::Kind::failed) {
            EXPECT_EQ(outcome.error, c.error) << c.name;
        }
        // None of these cases gets as far as saveVerified, so there must be no file, whole or
        // partial.
        EXPECT_TRUE(filesIn(downloads).empty()) << c.name;
    }
    EXPECT_EQ(check(settings("/no-feed.xml")).error, UpdateErrorCode::feedUnavailable);  // 404
    // A certificate the client does not trust.
    auto untrusted = settings("/case.xml");
    // A newly made authority did not issue the server's certificate, so the TLS handshake fails.
    // The feed path still has a route from the last case, so the failure cannot come from a 404.
    untrusted.trust = http::TestTrustAnchors{fakes::TestCertificateAuthority().certificatePEM()};
    EXPECT_EQ(check(untrusted).error, UpdateErrorCode::feedUnavailable);
}

// What the user interface and the delegate hear, in order.
struct Recorder final : UpdateUserInterface, UpdaterUserDriverDelegate {
    std::vector<std::string> events;
    std::string lastText;
    // Holds the callback of the open window instead of calling it, so the test decides when the
    // user dismisses the window and can look at the session before that.
    std::function<void()> close;

    // Only the title goes into the event list; the text is kept apart, so that the order of events
    // can be compared without the long messages.
    void showAlert(std::string title, std::string text, std::function<void()> closed) override {
        events.push_back("alert:" + title);
        lastText = std::move(text);
        close = std::move(closed);
    }
    void showUpdate(std::string title, std::string text, std::function<void()> closed) override {
        events.push_back("update:" + title);
        lastText = std::move(text);
        close = std::move(closed);
    }
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    void willHandleShowingUpdate(bool) override { events.emplace_back("willShowUpdate"); }
    void willShowModalAlert() override { events.emplace_back("willShowAlert"); }
    void didShowModalAlert() override { events.emplace_back("didShowAlert"); }
    void willFinishUpdateSession() override { events.emplace_back("finish"); }
};

// Takes one updater through a verified download, an up-to-date answer to the user and a silent
// scheduled check. Each session must end before the next may start.
TEST_F(FeedUpdaterTest, SessionsShowTheirEndAndAllowTheNextCheck) {
    route("/appcast.xml", appcastWith("1.4.0", origin() + "/velthor.deb", good.size(), signature));
    route("/velthor.deb", good);
    auto recorder = std::make_shared<Recorder>();
    auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
    // One recorder serves as both the user interface and the delegate, so the calls to both land
    // in a single ordered list. The delegate is passed as a reference; it stays valid because the
    // recorder is declared before the updaters made from these parts.
    const auto parts = [&](std::optional<std::string> key) {
        return FeedUpdater::Parts{.executor = context.get_executor(),
                                  .clock = clock,
                                  .feedURL = origin() + "/appcast.xml",
                                  .publicKey = std::move(key),
                                  .currentVersion = "1.0",
                                  .downloadDirectory = downloads,
                                  .defaults = defaults,
                                  .userInterface = recorder,
                                  .delegate = *recorder,
                                  .trust = http::TestTrustAnchors{authority.certificatePEM()}};
    };
    {
        // A key that the configuration refuses makes startUpdater throw, and the updater stays
        // unusable afterwards.
        FeedUpdater refused(parts("not a key"));
        EXPECT_THROW(refused.startUpdater(), UpdaterStartError);
        EXPECT_FALSE(refused.canCheckForUpdates());
    }
    FeedUpdater updater(parts(signer.publicKey()));
    int flagChanges = 0;
    const auto token = updater.observeFlags([&] { ++flagChanges; });
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.startUpdater();
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());

    updater.checkForUpdates();
    // The context has not run since the call, so the session must count as running before its
    // coroutine has done anything.
    EXPECT_FALSE(updater.canCheckForUpdates());  // one session at a time
    ASSERT_TRUE(fakes::runUntil(context, [&] { return recorder->close != nullptr; }));
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"willShowUpdate", "update:Velthor 1.4.0 Is Ready to Install"}));
    EXPECT_NE(recorder->lastText.find((downloads / "velthor.deb").string()), std::string::npos);
    // The download is finished, but the notice is still open, and the session lasts until it is
    // closed.
    EXPECT_FALSE(updater.canCheckForUpdates());
    // The stored callback is emptied before it is called, so the next wait for a non-null close
    // sees a new window and not this one. Ending the session happens inside the call, so the
    // checks below need no further run of the context.
    std::exchange(recorder->close, nullptr)();
    EXPECT_EQ(recorder->events.back(), "finish");
    EXPECT_TRUE(updater.canCheckForUpdates());

    // Up to date: an alert for the user's check, nothing for a scheduled one.
    route("/appcast.xml", appcastWith("1.0", origin() + "/velthor.deb", good.size(), signature));
    recorder->events.clear();
    updater.checkForUpdates();
    ASSERT_TRUE(fakes::runUntil(context, [&] { return recorder->close != nullptr; }));
    std::exchange(recorder->close, nullptr)();
    // There is no "willShowUpdate" here: 1.0 is not newer than the running 1.0, so the check
    // returns before it calls updateFound.
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"willShowAlert", "alert:You\u2019re up to date!", "didShowAlert", "finish"}));

    recorder->events.clear();
    updater.runScheduledCheck();  // automatic checks are off
    EXPECT_TRUE(recorder->events.empty());
    updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(defaults->get(kAutomaticChecksKey), nlohmann::json(true));
    updater.runScheduledCheck();
    // runSession marks the session as running before it returns, so this condition is false at
    // first and turns true only when the session has ended.
    ASSERT_TRUE(fakes::runUntil(context, [&] { return updater.canCheckForUpdates(); }));
    // The delegate hears the end of a session even when no window was shown.
    EXPECT_EQ(recorder->events, std::vector<std::string>{"finish"});
    EXPECT_GT(flagChanges, 0);
}

// Scheduled checks in virtual time: every 24 hours while automatic checks are
// on (the stored flag is read at start), silent unless an update was found.
TEST_F(FeedUpdaterTest, ScheduledChecksRunEveryDayWhileAutomaticChecksAreOn) {
    route("/appcast.xml", appcastWith("1.0", origin() + "/velthor.deb", good.size(), signature));
    route("/velthor.deb", good);
    // Time on this clock moves only when the test advances it, so a day passes without waiting.
    platform::async::ManualClock manual;
    auto recorder = std::make_shared<Recorder>();
    auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
    // Stored before the updater exists, as by an earlier run; startUpdater has to pick it up.
    defaults->set(kAutomaticChecksKey, true);
    FeedUpdater updater(FeedUpdater::Parts{.executor = context.get_executor(),
                                           .clock = manual,
                                           .feedURL = origin() + "/appcast.xml",
                                           .publicKey = signer.publicKey(),
                                           .currentVersion = "1.0",
                                           .downloadDirectory = downloads,
                                           .defaults = defaults,
                                           .userInterface = recorder,
                                           .delegate = *recorder,
                                           .trust = http::TestTrustAnchors{authority.certificatePEM()}});
    updater.startUpdater();
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    // The loop must be asleep before time moves, or its 24 hours would be counted from the later
    // time and the steps below would miss the moment.
    ASSERT_TRUE(fakes::runUntil(context, [&] { return manual.sleeperCount() == 1; }));
    manual.advance(kScheduledCheckInterval - std::chrono::seconds(1));
    // Runs what is ready without blocking, so that a check started too early would get its chance
    // to show. At this point 86399 of the 86400 seconds have passed.
    context.poll();
    EXPECT_EQ(requestsFor("/appcast.xml"), 0);
    manual.advance(std::chrono::seconds(1));
    ASSERT_TRUE(fakes::runUntil(context, [&] { return !recorder->events.empty(); }));
    EXPECT_EQ(recorder->events, std::vector<std::string>{"finish"});  // up to date: nothing shown
    EXPECT_EQ(requestsFor("/appcast.xml"), 1);

    // A newer version the next day is downloaded, verified and shown.
    route("/appcast.xml", appcastWith("1.1", origin() + "/velthor.deb", good.size(), signature));
    // Cleared so that the next comparison sees the second day's events alone.
    recorder->events.clear();
    ASSERT_TRUE(fakes::runUntil(context, [&] { return manual.sleeperCount() == 1; }));
    manual.advance(kScheduledCheckInterval);
    ASSERT_TRUE(fakes::runUntil(context, [&] { return recorder->close != nullptr; }));
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"willShowUpdate", "update:Velthor 1.1 Is Ready to Install"}));
    // Closing the notice ends the session. Left open, it would block the next scheduled check by
    // itself, and the last part would pass without testing the flag.
    std::exchange(recorder->close, nullptr)();

    // Turned off: the next day passes without a request.
    updater.setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(defaults->get(kAutomaticChecksKey), nlohmann::json(false));
    ASSERT_TRUE(fakes::runUntil(context, [&] { return manual.sleeperCount() == 1; }));
    // The loop keeps its daily rhythm while automatic checks are off: it wakes, runScheduledCheck
    // returns at once, and it sleeps again, so turning them on later needs no restart.
    manual.advance(kScheduledCheckInterval);
    context.poll();
    ASSERT_TRUE(fakes::runUntil(context, [&] { return manual.sleeperCount() == 1; }));
    EXPECT_FALSE(updater.sessionRunning());  // a check would have started before the loop slept again
    // The two requests are those of the first and second day; the third day added none.
    EXPECT_EQ(requestsFor("/appcast.xml"), 2);
}

}  // namespace feed_updater_test
}  // namespace
}  // namespace velthor::app::updates
