#pragma once
// The updater backend: checks the appcast at the feed URL over HTTPS, picks its
// newest item, and when that is newer than the running version downloads the
// item's enclosure and verifies it. It never installs or runs what it
// downloaded: it only tells the user where the verified file is and how to
// install it with the package manager.
//
// A download is checked in this order, the first failure ending it:
//   1. the enclosure URL is an https URL                     invalidEnclosure
//   2. its declared length is 1 byte to kMaxUpdateBytes      invalidEnclosure
//   3. its signature is base64 of 64 bytes                   signatureInvalid
//   4. the response is 200 with exactly the declared length  downloadFailed /
//      (the client stops reading past it: no more is held)   lengthMismatch
//   5. the bytes are written to "<name>.partial" (0600) in the download folder
//   6. the file is read back and its Ed25519 signature checked against the
//      public key; on failure the file is deleted              signatureInvalid
//   7. only then it is renamed to its final name "<name>"
// Nothing but this code opens the file before step 7. Redirects are never
// followed (the HTTP client returns them as answers, refused here as any
// status other than 200).
//
// Sessions: one at a time; canCheckForUpdates is false while one runs. A user's
// check shows its end in the user interface: an alert for a failure or when the
// app is up to date, the update notice for a verified download. A scheduled
// check (every 24 hours while automatic checks are on) shows only a verified
// update. The user-driver delegate hears every window and alert (see
// mac_updater.hpp). The automatic-checks flag is kept in the user defaults
// under "SUEnableAutomaticChecks" (off until the user turns it on).
//
// Runs on one executor (the GUI thread's in the app); the user interface is
// called there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/appcast.hpp"
#include "app/updates/mac_updater.hpp"
#include "base/bytes.hpp"
#include "http/client.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_scope.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::updates {

inline constexpr std::string_view kAutomaticChecksKey = "SUEnableAutomaticChecks";
inline constexpr std::size_t kMaxFeedBytes = 1U << 20;
inline constexpr std::uint64_t kMaxUpdateBytes = 512ULL << 20;
inline constexpr std::chrono::seconds kScheduledCheckInterval{24 * 60 * 60};

enum class UpdateErrorCode {
    feedUnavailable,   // the feed could not be fetched (network, TLS, status)
    feedInvalid,       // the feed is no readable appcast
    invalidEnclosure,  // the newest item's URL or length cannot be used
    downloadFailed,    // the enclosure could not be fetched
    lengthMismatch,    // the enclosure is longer or shorter than declared
    signatureInvalid,  // the signature is malformed or does not verify
    saveFailed,        // the download folder refused the file
};

// The user text of a failure.
std::string_view updateErrorMessage(UpdateErrorCode code) noexcept;

// Whether `signature` (base64 of 64 bytes) is a valid Ed25519 signature of
// `file` by `publicKey` (base64 of 32 bytes); malformed texts verify as false.
bool verifyUpdateSignature(std::string_view publicKey, base::ByteView file, std::string_view signature);

// The end of one check.
struct UpdateCheckOutcome {
    enum class Kind { upToDate, downloaded, failed };
    Kind kind = Kind::upToDate;
    std::optional<AppcastItem> item;       // the newest item (none when the feed failed)
    std::filesystem::path file;            // downloaded: the verified file
    UpdateErrorCode error = UpdateErrorCode::feedUnavailable;  // failed: why
};

// What the user reads when a verified update is ready: where it is and the
// package manager's command, the path quoted for the shell.
std::string updateReadyText(const AppcastItem& item, const std::filesystem::path& file);

struct UpdateCheckSettings {
    http::URL feedURL;
    std::string publicKey;
    std::string currentVersion;
    std::filesystem::path downloadDirectory;
    // Trusted instead of the system store (tests only).
    std::optional<http::TestTrustAnchors> trust;
    std::chrono::nanoseconds feedTimeout = std::chrono::seconds(60);
    std::chrono::nanoseconds downloadTimeout = std::chrono::minutes(10);
};

// One check: the feed, the newest item, and its download when it is newer.
// `updateFound` runs before the download starts. Never throws but for
// cancellation.
boost::asio::awaitable<UpdateCheckOutcome> checkForUpdate(const UpdateCheckSettings& settings,
                                                          platform::async::Clock& clock,
                                                          std::function<void(const AppcastItem&)> updateFound);

// The updater's standard user interface.
class UpdateUserInterface {
public:
    virtual ~UpdateUserInterface() = default;
    // A modal alert (a failure, or up to date); `closed` once it is dismissed.
    virtual void showAlert(std::string title, std::string text, std::function<void()> closed) = 0;
    // The verified update; `closed` once the user dismissed it.
    virtual void showUpdate(std::string title, std::string text, std::function<void()> closed) = 0;
};

class FeedUpdater final : public UpdaterController {
public:
    struct Parts {
        boost::asio::any_io_executor executor;
        platform::async::Clock& clock;
        // The two keys of Info.json (the updater reads them itself) and the
        // running version.
        std::optional<std::string> feedURL;
        std::optional<std::string> publicKey;
        std::string currentVersion;
        std::filesystem::path downloadDirectory;
        std::shared_ptr<platform::UserDefaults> defaults;
        std::shared_ptr<UpdateUserInterface> userInterface;
        UpdaterUserDriverDelegate& delegate;
        std::optional<http::TestTrustAnchors> trust = std::nullopt;
    };

    explicit FeedUpdater(Parts parts);
    ~FeedUpdater() override;

    // Throws UpdaterStartError when the configuration is invalid.
    void startUpdater() override;
    bool canCheckForUpdates() const override { return started_ && !inSession_; }
    bool automaticallyChecksForUpdates() const override { return automatic_; }
    void setAutomaticallyChecksForUpdates(bool value) override;
    ChangeSignal::Token observeFlags(std::function<void()> changed) override { return flags_.subscribe(std::move(changed)); }
    void checkForUpdates() override;

    // Runs a scheduled check now, as the schedule would (tests).
    void runScheduledCheck();
    bool sessionRunning() const noexcept { return inSession_; }

private:
    void runSession(bool userInitiated);
    void finishSession(UpdateCheckOutcome outcome, bool userInitiated);
    void endSession();

    Parts parts_;
    std::optional<UpdateCheckSettings> settings_;
    bool started_ = false;
    bool inSession_ = false;
    bool automatic_ = false;
    ChangeSignal flags_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::async::TaskScope tasks_;
};

}  // namespace velthor::app::updates
