/*
 * Runs update checks in two layers: checkForUpdate is a coroutine that reduces everything that can
 * happen to a feed and its download to one UpdateCheckOutcome, and FeedUpdater wraps it in
 * sessions that talk to the user interface and the delegate. startUpdater comes first, because it
 * fills the settings that each session copies. A session goes from runSession through
 * finishSession to endSession, and inSession_ refuses another one in between. Coroutines and
 * window callbacks can outlast the updater, so they test the shared alive_ flag, which the
 * destructor clears, before they touch it.
 */
#include "app/updates/feed_updater.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/base64.hpp"
#include "crypto/curve25519.hpp"
#include "platform/app_support.hpp"
#include "platform/atomic_file.hpp"

namespace velthor::app::updates {

namespace {

using Kind = UpdateCheckOutcome::Kind;

// Whether an item is passed matters later: finishSession shows a scheduled check's failure only
// when the outcome carries one. Feed failures therefore leave it out, and failures after an item
// was picked include it.
UpdateCheckOutcome failed(UpdateErrorCode error, std::optional<AppcastItem> item = std::nullopt) {
    return UpdateCheckOutcome{.kind = Kind::failed, .item = std::move(item), .file = {}, .error = error};
}

// Makes a client for a single request: the feed and the enclosure each get their own, with their
// own body limit. As nothing reuses the client, no idle connections are kept.
http::HTTPClient makeClient(platform::async::Clock& clock, const std::optional<http::TestTrustAnchors>& trust,
                            std::size_t maxBody) {
    http::HTTPClientOptions options;
    options.maxResponseBodyBytes = maxBody;
    options.maxIdleConnectionsPerOrigin = 0;
    if (trust) return http::HTTPClient(clock, *trust, options);
    return http::HTTPClient(clock, options);
}

// The file name of an enclosure: the URL's last path component when it is a
// plain name (letters, digits, ".", "_", "+", "-"; not starting with "."),
// else a fixed name. Nothing from the URL can leave the download folder.
std::string fileNameFor(const http::URL& url) {
    // For "/pool/velthor_1.4.0.deb" this gives "velthor_1.4.0.deb". A path ending in "/" gives an
    // empty name, and without any "/" rfind returns npos, which wraps to 0 when 1 is added and so
    // keeps the whole path.
    const std::string& path = url.path();
    std::string name = path.substr(path.rfind('/') + 1);
    // Refusing a leading dot also rules out "." and "..". A percent sign is not in the set, so a
    // name with an escape such as "a%2Fb" falls back to the fixed name.
    const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '_' || c == '+' || c == '-';
                       });
    return plain ? name : std::string("Velthor-update");
}

// Within single quotes a shell takes every character literally except the quote itself. Each quote
// in the text therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Steps 5 to 7 of the download; the outcome's error on failure.
UpdateCheckOutcome saveVerified(const UpdateCheckSettings& settings, const AppcastItem& item, const http::URL& url,
                                const base::Bytes& body) {
    const auto finalPath = settings.downloadDirectory / fileNameFor(url);
    auto partial = finalPath;
    // += extends the file name, where /= would add a path component. The partial file thus lies
    // beside the final one, and the rename below stays within one folder.
    partial += ".partial";
    try {
        platform::createDirectories(settings.downloadDirectory, platform::kPrivateDirectoryMode);
        platform::writeFileAtomically(partial, body, {.mode = platform::kPrivateFileMode, .beforeRename = {}});
    } catch (const platform::FileError&) {
        return failed(UpdateErrorCode::saveFailed, item);
    }
    // The signature is checked over what is read back from disk, not over the body in memory. The
    // read limit is the declared length, which checkForUpdate has already found equal to the
    // body's size.
    std::optional<std::vector<std::uint8_t>> written;
    try {
        written = platform::readFile(partial, static_cast<std::size_t>(item.length));
    } catch (const platform::FileError&) {
        // An unreadable file counts as unverified: it takes the same path as a bad signature and
        // is removed.
        written.reset();
    }
    if (!written || !verifyUpdateSignature(settings.publicKey, *written, item.edSignature)) {
        try {
            platform::removeFile(partial);
        } catch (const platform::FileError&) {
            // Left as ".partial": never the name the user is told to install.
        }
        return failed(UpdateErrorCode::signatureInvalid, item);
    }
    // The error_code overloads report a failure instead of throwing. When the rename fails, the
    // partial file is removed as well, and an error from that removal is dropped because
    // saveFailed is reported either way.
    std::error_code renameError;
    std::filesystem::rename(partial, finalPath, renameError);
    if (renameError) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return failed(UpdateErrorCode::saveFailed, item);
    }
    return UpdateCheckOutcome{.kind = Kind::downloaded, .item = item, .file = finalPath, .error = {}};
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view updateErrorMessage(UpdateErrorCode code) noexcept {
    switch (code) {
        case UpdateErrorCode::feedUnavailable: return "Velthor couldn\u2019t reach its update feed. Try again later.";
        case UpdateErrorCode::feedInvalid: return "Velthor couldn\u2019t read its update feed.";
        case UpdateErrorCode::invalidEnclosure: return "The newest update can\u2019t be downloaded as announced.";
        case UpdateErrorCode::downloadFailed: return "Velthor couldn\u2019t download the update. Try again later.";
        case UpdateErrorCode::lengthMismatch:
            return "The downloaded update didn\u2019t have its announced size and was discarded.";
        case UpdateErrorCode::signatureInvalid:
            return "The downloaded update couldn\u2019t be verified and was deleted.";
        case UpdateErrorCode::saveFailed: return "Velthor couldn\u2019t save the update.";
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
    // warn when a new code has no text.
    return "The update failed.";
}

// The sizes are checked before the bytes reach ed25519Verify: 32 for the key and 64 for the
// signature. Text that does not decode gives false, not an exception.
bool verifyUpdateSignature(std::string_view publicKey, base::ByteView file, std::string_view signature) {
    const auto key = base::decodeBase64(publicKey);
    const auto signatureBytes = base::decodeBase64(signature);
    if (!key || key->size() != 32 || !signatureBytes || signatureBytes->size() != 64) return false;
    return crypto::ed25519Verify(*key, file, *signatureBytes);
}

// The path appears twice: plain for reading, and quoted in the command, so that a folder name with
// spaces still reaches apt as one argument.
std::string updateReadyText(const AppcastItem& item, const std::filesystem::path& file) {
    const std::string path = file.string();
    return "Velthor " + item.displayVersion + " was downloaded and its signature verified. It is saved at:\n" + path +
           "\n\nVelthor does not install updates itself. Quit Velthor, then install it with your package "
           "manager, for example:\nsudo apt install " +
           shellQuoted(path);
}

// The settings and the clock are references, which a coroutine does not copy into its frame, so
// the caller must keep both alive until the result arrives. runSession does this for the settings
// with a local copy.
boost::asio::awaitable<UpdateCheckOutcome> checkForUpdate(const UpdateCheckSettings& settings,
                                                          platform::async::Clock& clock,
                                                          std::function<void(const AppcastItem&)> updateFound) {
    http::HTTPRequest feedRequest(settings.feedURL);
    feedRequest.timeout = settings.feedTimeout;
    std::optional<http::HTTPResult> feed;
    try {
        const auto client = makeClient(clock, settings.trust, kMaxFeedBytes);
        feed = co_await client.fetch(std::move(feedRequest));
    } catch (const http::HTTPError&) {
        // A failed request leaves the feed empty, so that it shares one exit with any status other
        // than 200.
        feed.reset();
    }
    if (!feed || feed->response.statusCode != 200) co_return failed(UpdateErrorCode::feedUnavailable);

    std::optional<AppcastItem> newest;
    try {
        newest = newestItem(parseAppcast(base::asText(feed->body)));
    } catch (const AppcastError&) {
        co_return failed(UpdateErrorCode::feedInvalid);
    }
    // An empty feed and a version equal to or older than the running one all end here, so an older
    // release is never offered: with 1.0 running, 0.9.9 compares as negative. The returned item
    // may therefore be empty.
    if (!newest || compareVersions(newest->version, settings.currentVersion) <= 0) {
        co_return UpdateCheckOutcome{.kind = Kind::upToDate, .item = std::move(newest), .file = {}, .error = {}};
    }
    // This runs before the enclosure is checked, so the callback also hears of an item that is
    // then refused or fails to download.
    if (updateFound) updateFound(*newest);

    // Steps 1 to 3.
    auto url = http::URL::parse(newest->url);
    if (!url || url->scheme() != "https" || newest->length == 0 || newest->length > kMaxUpdateBytes) {
        co_return failed(UpdateErrorCode::invalidEnclosure, newest);
    }
    // Checked before the download, because a signature of the wrong size could not verify whatever
    // the file contains.
    const auto signature = base::decodeBase64(newest->edSignature);
    if (!signature || signature->size() != 64) co_return failed(UpdateErrorCode::signatureInvalid, newest);

    // Step 4: the client stops reading past the declared length.
    http::HTTPRequest download(*url);
    download.timeout = settings.downloadTimeout;
    std::optional<http::HTTPResult> enclosure;
    std::optional<http::HTTPErrorCode> downloadError;
    try {
        // The declared length becomes the body limit: for 3000 bytes, a longer answer fails with
        // dataLengthExceedsMaximum. The cast loses nothing, since the length was limited to 512
        // MiB above.
        const auto client = makeClient(clock, settings.trust, static_cast<std::size_t>(newest->length));
        enclosure = co_await client.fetch(std::move(download));
    } catch (const http::HTTPError& error) {
        downloadError = error.code();
    }
    // An empty optional equals no error code, so a successful fetch passes. An answer that is too
    // long is told apart from network failures, which end as downloadFailed.
    if (downloadError == http::HTTPErrorCode::dataLengthExceedsMaximum) {
        co_return failed(UpdateErrorCode::lengthMismatch, newest);
    }
    if (!enclosure || enclosure->response.statusCode != 200) co_return failed(UpdateErrorCode::downloadFailed, newest);
    // Longer bodies have already failed in the client, so this catches the shorter ones.
    if (enclosure->body.size() != newest->length) co_return failed(UpdateErrorCode::lengthMismatch, newest);

    co_return saveVerified(settings, *newest, *url, enclosure->body);
}

// tasks_ is built from the member, not from the parameter, which has been moved from by then. This
// relies on parts_ being declared before tasks_.
FeedUpdater::FeedUpdater(Parts parts) : parts_(std::move(parts)), tasks_(parts_.executor) {}

// The flag is cleared before the tasks are cancelled, so a coroutine that resumes because of the
// cancellation already sees that the updater is going away.
FeedUpdater::~FeedUpdater() {
    *alive_ = false;
    tasks_.cancelAll();
}

void FeedUpdater::startUpdater() {
    // A second call does nothing. When a check below throws, started_ stays false, so
    // canCheckForUpdates stays false and a later call may try again.
    if (started_) return;
    try {
        const auto configuration = MacUpdaterConfiguration::make(parts_.feedURL, parts_.publicKey);
        settings_ = UpdateCheckSettings{.feedURL = configuration.feedURL,
                                        .publicKey = configuration.publicKey,
                                        .currentVersion = parts_.currentVersion,
                                        .downloadDirectory = parts_.downloadDirectory,
                                        .trust = parts_.trust};
    } catch (const MacUpdaterConfigurationError&) {
        throw UpdaterStartError("the update configuration is invalid");
    }
    if (parts_.downloadDirectory.empty()) throw UpdaterStartError("no download folder");
    started_ = true;
    // The type is tested before get, which would throw for a value that is no boolean. No
    // defaults, no stored value and a value of another type all mean off.
    const auto stored = parts_.defaults ? parts_.defaults->get(kAutomaticChecksKey) : std::nullopt;
    automatic_ = stored && stored->is_boolean() && stored->get<bool>();
    tasks_.spawn([this, alive = alive_]() -> boost::asio::awaitable<void> {
        for (;;) {
            co_await parts_.clock.sleepFor(kScheduledCheckInterval);
            // The flag is tested after each sleep, before the updater is used again.
            // runScheduledCheck only starts a session and returns, so the next 24 hours begin at
            // once and do not wait for a download.
            if (!*alive) co_return;
            runScheduledCheck();
        }
    });
    flags_.notify();
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool value) {
    if (automatic_ == value) return;
    automatic_ = value;
    if (parts_.defaults) {
        try {
            parts_.defaults->set(kAutomaticChecksKey, value);
        } catch (const platform::UserDefaultsError&) {
            // Kept for this run only.
        }
    }
    flags_.notify();
}

void FeedUpdater::checkForUpdates() {
    // A call before startUpdater or during a session is ignored, not queued.
    if (!canCheckForUpdates()) return;
    runSession(true);
}

void FeedUpdater::runScheduledCheck() {
    if (!automatic_ || !canCheckForUpdates()) return;
    runSession(false);
}

void FeedUpdater::runSession(bool userInitiated) {
    // Set before the task is spawned, so a second call made before the coroutine first runs is
    // refused as well, and observers already read the new state in the notification.
    inSession_ = true;
    flags_.notify();
    tasks_.spawn([this, alive = alive_, userInitiated]() -> boost::asio::awaitable<void> {
        std::function<void(const AppcastItem&)> found = [this, alive](const AppcastItem&) {
            if (*alive) parts_.delegate.willHandleShowingUpdate(true);
        };
        // The copy lives in this coroutine's frame and outlasts the co_await, as checkForUpdate
        // needs. The dereference relies on startUpdater having filled settings_, which
        // canCheckForUpdates ensured through started_.
        const UpdateCheckSettings settings = *settings_;
        auto outcome = co_await checkForUpdate(settings, parts_.clock, std::move(found));
        if (*alive) finishSession(std::move(outcome), userInitiated);
    });
}

void FeedUpdater::finishSession(UpdateCheckOutcome outcome, bool userInitiated) {
    auto& ui = *parts_.userInterface;
    // The window callbacks hold the flag weakly. They test its value as well as its existence,
    // because a coroutine frame may still own the flag after the updater is gone.
    auto alive = std::weak_ptr<bool>(alive_);
    // Frames the alert with the two delegate calls: willShowModalAlert before it opens,
    // didShowModalAlert once it is closed. The session ends in that last callback, so no new check
    // can start while the alert is open.
    const auto alert = [this, &ui, alive](std::string title, std::string text) {
        parts_.delegate.willShowModalAlert();
        ui.showAlert(std::move(title), std::move(text), [this, alive] {
            const auto held = alive.lock();
            if (!held || !*held) return;
            parts_.delegate.didShowModalAlert();
            endSession();
        });
    };
    switch (outcome.kind) {
        case Kind::downloaded:
            // The item can be dereferenced here because saveVerified, the one source of this kind,
            // sets it together with the file.
            ui.showUpdate("Velthor " + outcome.item->displayVersion + " Is Ready to Install",
                          updateReadyText(*outcome.item, outcome.file), [this, alive] {
                              const auto held = alive.lock();
                              if (held && *held) endSession();
                          });
            return;
        case Kind::upToDate:
            if (userInitiated) {
                alert("You\u2019re up to date!", "Velthor " + parts_.currentVersion +
                                                     " is currently the newest version available.");
                return;
            }
            // A scheduled check that finds nothing new opens no window, so no callback will end
            // the session; the break leads to the endSession call below the switch.
            break;
        case Kind::failed:
            // A scheduled check speaks only once an update was found.
            if (userInitiated || outcome.item) {
                alert("Update Error", std::string(updateErrorMessage(outcome.error)));
                return;
            }
            break;
    }
    endSession();
}

// The delegate is told first, while a new check would still be refused. The flag is cleared before
// the notification, so observers read canCheckForUpdates as true.
void FeedUpdater::endSession() {
    parts_.delegate.willFinishUpdateSession();
    inSession_ = false;
    flags_.notify();
}

}  // namespace velthor::app::updates
