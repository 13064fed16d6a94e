#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QVariantMap>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dbus/dbus_notifications.hpp"
#include "app/dbus/dbus_signal_relay.hpp"
#include "app/dbus/delivered_registry.hpp"
#include "app/dbus/testing/stand_in_notification_server.hpp"
#include "app/dbus/wake_source.hpp"
#include "app/desktop/app_delegate.hpp"
#include "notification_support/notification_content.hpp"
#include "platform/testing/temp_directory.hpp"

// Runs under dbus-run-session (ctest does so): the session bus is private to
// the test, and it also stands in for the system bus of logind.

namespace velthor::app::dbus {
namespace {
namespace dbus_layers_test {

using notification_support::NotificationSound;
using platform::testing::fileMode;
using platform::testing::TempDirectory;

// Holds the one QCoreApplication that Qt's event loop needs for the whole test run. It is created
// in SetUp, when the tests start, and only if the process has none yet.
class BusApplication final : public ::testing::Environment {
public:
    void SetUp() override {
        if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QCoreApplication keeps referring to argc and argv for as long as it lives, so they are
    // members declared before app_ and not locals of SetUp. The name is a writable array because
    // argv takes char*.
    int argc_ = 1;
    char name_[16] = "dbus_layers";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};
// Registered during static initialization, thus before the tests run; GoogleTest takes ownership
// of the environment and deletes it.
[[maybe_unused]] const auto* const busApplication = ::testing::AddGlobalTestEnvironment(new BusApplication);

// Runs the event loop until `done` holds; the bound only keeps a broken run
// from hanging, no result depends on it.
bool pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 20'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // `done` is asked again after the loop to tell success from the bound running out, so a
    // condition has to stay true once it has held.
    return done();
}

// Returns once the bus daemon has routed everything `bus` sent before: the
// daemon handles one connection's messages in order, and a method call to it
// is answered after the ones before it were routed. A signal sent before the
// round trip therefore reaches a listener before any message sent after it.
void roundTrip(QDBusConnection& bus) {
    // This call blocks until the daemon replies. ASSERT_TRUE returns from this helper only, so a
    // failure is recorded but the calling test goes on.
    ASSERT_TRUE(bus.interface()->serviceOwner(QStringLiteral("org.freedesktop.DBus")).isValid());
}

// Each new name gives a connection with its own unique bus name. The shared session connection
// would not do, because the code under test tells the server from an outsider by the sender's
// unique name.
QDBusConnection openBus(const QString& name) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return QDBusConnection::connectToBus(QString::fromLocal8Bit(address ? address : ""), name);
}

using dbus::testing::StandInNotificationServer;

// Answers both callbacks at once, so a post goes on without waiting for the delegate. `answer` is
// what the next notification may show, and `responses` keeps the user's actions in order of
// arrival.
struct RecordingDelegate final : UserNotificationCenterDelegate {
    PresentationOptions answer = kPresentAll;
    std::vector<NotificationResponse> responses;
    void willPresent(const NotificationRequest&, std::function<void(PresentationOptions)> done) override { done(answer); }
    void didReceive(const NotificationResponse& response, std::function<void()> done) override {
        responses.push_back(response);
        done();
    }
};

// Requests differ only in their identifier, so a test can rebuild the expected value with
// busRequest("n1") and compare whole requests. The ampersand in the subtitle is there to show the
// escaping.
NotificationRequest busRequest(std::string identifier) {
    return {.identifier = std::move(identifier),
            .content = {.title = "Approve SSH",
                        .subtitle = "prod & staging",
                        .body = "Sign in",
                        .categoryIdentifier = "VELTHOR_APPROVAL_REQUEST",
                        .threadIdentifier = {},
                        .userInfo = {{"realm_request_id", std::string("abc")}},
                        .sound = NotificationSound::defaultSound}};
}

// The order of the start calls matters. A server started before the centre is found by the
// centre's constructor; one started later becomes known through the bus daemon's signal.
class DBusLayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
        // Qt keeps connections by name for the whole process, and asking for a name in use returns
        // the existing one. The counter gives each test fresh names, such as velthor-client-1 and
        // then velthor-client-2.
        static int round = 0;
        ++round;
        clientName = QStringLiteral("velthor-client-%1").arg(round);
        serverName = QStringLiteral("stand-in-server-%1").arg(round);
        otherName = QStringLiteral("other-client-%1").arg(round);
        client = openBus(clientName);
        serverBus = openBus(serverName);
        otherBus = openBus(otherName);
        ASSERT_TRUE(client.isConnected() && serverBus.isConnected() && otherBus.isConnected());
        registryFile = directory / std::string(kDeliveredRegistryFileName);
    }
    void TearDown() override {
        // The server and the centre go first, while the connections they use are still open.
        server.reset();
        center.reset();
        for (const auto& name : {clientName, serverName, otherName}) QDBusConnection::disconnectFromBus(name);
    }

    void startServer() {
        server = std::make_unique<StandInNotificationServer>(serverBus);
        ASSERT_TRUE(server->registered);
    }
    void startCenter() {
        // Calling this again after center.reset() plays a restart of the app: the new centre reads
        // the same registry file.
        center = std::make_unique<DBusUserNotificationCenter>(client, registryFile);
        center->setCategories(notification_support::RealmNotificationContent::categories());
        center->setDelegate(delegate);
    }
    // Turns the asynchronous add into a blocking call. An empty result means that no error was
    // reported, which also covers a request the delegate chose not to show.
    std::optional<NotificationCenterError> post(NotificationRequest request) {
        bool finished = false;
        std::optional<NotificationCenterError> result;
        center->add(std::move(request), [&](std::optional<NotificationCenterError> error) {
            result = std::move(error);
            finished = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return finished; }));
        return result;
    }

    TempDirectory directory;
    std::filesystem::path registryFile;
    QString clientName, serverName, otherName;
    QDBusConnection client{QString()};
    QDBusConnection serverBus{QString()};
    QDBusConnection otherBus{QString()};
    std::unique_ptr<StandInNotificationServer> server;
    std::unique_ptr<DBusUserNotificationCenter> center;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// Follows one post from the arguments on the wire to the saved registry, then repeats it to see
// the replacement.
TEST_F(DBusLayersTest, NotifyCarriesTheTextsActionsAndHintsAndTheIdIsRegistered) {
    startServer();
    startCenter();
    ASSERT_FALSE(post(busRequest("n1")).has_value());
    const auto notifies = server->callsOf("Notify");
    ASSERT_EQ(notifies.size(), 1u);
    const auto& arguments = notifies[0].arguments;
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments[0].toString(), QStringLiteral("Velthor"));
    // "n1" is not in the registry yet, so the replaced id is 0, which stands for a new
    // notification.
    EXPECT_EQ(arguments[1].toUInt(), 0u);
    EXPECT_EQ(arguments[3].toString(), QStringLiteral("Approve SSH"));
    // Subtitle and body share the one body argument, joined by a newline, and "&" becomes "&amp;"
    // because the text is sent as markup.
    EXPECT_EQ(arguments[4].toString(), QStringLiteral("prod &amp; staging\nSign in"));
    // Actions travel as a flat list of key and label in turn, so these four strings are two
    // buttons; the key is what comes back in ActionInvoked.
    EXPECT_EQ(arguments[5].toStringList(), (QStringList{QStringLiteral("default"), QStringLiteral("Open"),
                                                        QStringLiteral("VELTHOR_REVIEW"), QStringLiteral("Review")}));
    EXPECT_EQ(arguments[7].toInt(), -1);
    // A nested map arrives as a packed D-Bus argument, so it has to be unpacked before its entries
    // can be read.
    const auto hints = qdbus_cast<QVariantMap>(arguments[6]);
    EXPECT_EQ(hints.value(QStringLiteral("urgency")).toInt(), 1);
    EXPECT_EQ(hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    EXPECT_FALSE(hints.contains(QStringLiteral("transient")));

    EXPECT_EQ(center->delivered(), (std::vector<NotificationRequest>{busRequest("n1")}));
    EXPECT_EQ(fileMode(registryFile), 0600);
    const auto saved = DeliveredRegistry::load(registryFile);
    ASSERT_EQ(saved.entries().size(), 1u);
    EXPECT_EQ(saved.entries()[0].serverID, 41u);
    // The registry holds the server's unique name, not the well-known one, since signals carry the
    // unique name as their sender.
    EXPECT_EQ(saved.server(), serverBus.baseService().toStdString());

    // Posting the same identifier again replaces the shown notification.
    ASSERT_FALSE(post(busRequest("n1")).has_value());
    ASSERT_EQ(server->callsOf("Notify").size(), 2u);
    // The registry now maps "n1" to 41, so the second post sends 41 as the id to replace and the
    // list keeps one entry.
    EXPECT_EQ(server->callsOf("Notify")[1].arguments[1].toUInt(), 41u);
    EXPECT_EQ(center->delivered().size(), 1u);
}

TEST_F(DBusLayersTest, PresentationOptionsApplyBeforePosting) {
    startServer();
    startCenter();
    // Without options there is nothing to build: the post still ends without an error, but no call
    // is sent and no entry is made for "quiet".
    delegate->answer = 0;
    ASSERT_FALSE(post(busRequest("quiet")).has_value());
    delegate->answer = presentBanner;
    ASSERT_FALSE(post(busRequest("banner")).has_value());
    const auto notifies = server->callsOf("Notify");
    ASSERT_EQ(notifies.size(), 1u) << "no options: nothing posted";
    const auto hints = qdbus_cast<QVariantMap>(notifies[0].arguments[6]);
    // A banner without the list and sound options is sent as transient and silent, yet it is
    // registered like any other.
    EXPECT_TRUE(hints.value(QStringLiteral("transient")).toBool());
    EXPECT_TRUE(hints.value(QStringLiteral("suppress-sound")).toBool());
    EXPECT_EQ(center->delivered(), (std::vector<NotificationRequest>{busRequest("banner")}));
}

TEST_F(DBusLayersTest, ActionsOfOurNotificationsReachTheDelegate) {
    startServer();
    startCenter();
    // "n1" becomes id 41 and "n2" id 42; the signals below refer to them by these numbers.
    ASSERT_FALSE(post(busRequest("n1")).has_value());
    ASSERT_FALSE(post(busRequest("n2")).has_value());
    // Spoofed: the same signal from a client that is not the server.
    StandInNotificationServer::emitSignalOn(otherBus, "ActionInvoked",
                                            {QVariant::fromValue<uint>(41), QStringLiteral("VELTHOR_REVIEW")});
    roundTrip(otherBus);
    // Not ours: an id the app never got.
    server->emitSignal("ActionInvoked", {QVariant::fromValue<uint>(7), QStringLiteral("default")});
    server->emitSignal("ActionInvoked", {QVariant::fromValue<uint>(41), QStringLiteral("default")});
    server->emitSignal("ActionInvoked", {QVariant::fromValue<uint>(42), QStringLiteral("VELTHOR_REVIEW")});
    // Everything above reaches the centre before the last signal does.
    ASSERT_TRUE(pumpUntil([&] { return delegate->responses.size() >= 2; }));
    ASSERT_EQ(delegate->responses.size(), 2u);
    // Had the outsider's signal been accepted, the first response would carry "VELTHOR_REVIEW" for
    // "n1" instead of "default".
    EXPECT_EQ(delegate->responses[0].request, busRequest("n1"));
    EXPECT_EQ(delegate->responses[0].actionIdentifier, "default");
    EXPECT_EQ(delegate->responses[1].request, busRequest("n2"));
    EXPECT_EQ(delegate->responses[1].actionIdentifier, "VELTHOR_REVIEW");
}

TEST_F(DBusLayersTest, ClosingAndRemovingUpdateTheRegistry) {
    startServer();
    startCenter();
    // The three posts get the ids 41, 42 and 43 in this order.
    for (const char* identifier : {"n1", "n2", "n3"}) ASSERT_FALSE(post(busRequest(identifier)).has_value());
    // The outsider tries to close 43. If that counted, "n3" would be gone and the comparison with
    // n2 and n3 below would fail.
    StandInNotificationServer::emitSignalOn(otherBus, "NotificationClosed",
                                            {QVariant::fromValue<uint>(43), QVariant::fromValue<uint>(2)});
    roundTrip(otherBus);
    server->emitSignal("NotificationClosed", {QVariant::fromValue<uint>(41), QVariant::fromValue<uint>(2)});
    ASSERT_TRUE(pumpUntil([&] { return center->delivered().size() == 2; }));
    EXPECT_EQ(center->delivered(), (std::vector<NotificationRequest>{busRequest("n2"), busRequest("n3")}))
        << "only the server closes ours";

    // "unknown" has no server id and is skipped without a call. "n3" leaves the list at once,
    // without waiting for the server to answer.
    center->removeDelivered({"n3", "unknown"});
    EXPECT_EQ(center->delivered(), (std::vector<NotificationRequest>{busRequest("n2")}));
    // The server answers calls in order: once a later post is answered, every
    // close sent before it has arrived.
    ASSERT_FALSE(post(busRequest("later")).has_value());
    ASSERT_EQ(server->callsOf("CloseNotification").size(), 1u);
    EXPECT_EQ(server->callsOf("CloseNotification")[0].arguments.value(0).toUInt(), 43u);
    // Entries keep the order in which they were posted, so "later" comes after "n2".
    const std::vector<NotificationRequest> shown = {busRequest("n2"), busRequest("later")};
    EXPECT_EQ(DeliveredRegistry::load(registryFile).delivered(), shown);

    // A later app start finds what is still shown.
    center.reset();
    // The saved server name still owns the service, so the new centre keeps the entries it loads
    // from the file.
    startCenter();
    EXPECT_EQ(center->delivered(), shown);

    // A server that leaves the bus takes its notifications with it.
    ASSERT_TRUE(serverBus.unregisterService(QString::fromLatin1(kNotificationsService)));
    // Giving up the name makes the daemon announce an empty new owner; the centre adopts that and
    // so discards its entries, in the file too.
    ASSERT_TRUE(pumpUntil([&] { return center->delivered().empty(); }));
    EXPECT_TRUE(DeliveredRegistry::load(registryFile).entries().empty());
}

TEST_F(DBusLayersTest, WithoutAServerNothingIsAuthorizedOrPosted) {
    // A registry left by a server that is gone.
    {
        DeliveredRegistry stale(registryFile);
        // This name belongs to no connection here. The centre finds no owner at its start and so
        // drops the entry saved under it.
        stale.adoptServer(":1.999");
        stale.add(5, busRequest("old"));
    }
    startCenter();
    EXPECT_TRUE(center->delivered().empty()) << "ids of another server mean nothing";
    std::optional<bool> authorized;
    center->authorized([&](bool value) { authorized = value; });
    ASSERT_TRUE(pumpUntil([&] { return authorized.has_value(); }));
    // Both questions put to the bus are answered with no: the service name has no owner, and it is
    // not listed as activatable.
    EXPECT_FALSE(*authorized);
    const auto error = post(busRequest("n1"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), NotificationCenterErrorCode::noServer);
    // A failed post leaves the registry as it was, since an entry is made only from a reply that
    // carries an id.
    EXPECT_TRUE(center->delivered().empty());

    startServer();
    // Cleared first, or the pump would return at once on the earlier answer. The same centre now
    // says yes because it asks the daemon anew on each call.
    authorized.reset();
    center->authorized([&](bool value) { authorized = value; });
    ASSERT_TRUE(pumpUntil([&] { return authorized.has_value(); }));
    EXPECT_TRUE(*authorized);
}

// The parts of the app store the delegate uses on wake.
struct WakeCountingStore final : desktop::AppDelegateStore {
    int activations = 0;
    bool isReadyForApprovals() const override { return true; }
    void activate(std::function<void()> done) override {
        ++activations;
        done();
    }
    void refreshAfterCoreChange(std::function<void()> done) override { done(); }
    void send(desktop::DelegateSend) override {}
    void systemTokenReceived(base::Bytes) override {}
};

// Path, interface and member are the same whichever connection sends this, so a receiver can tell
// logind from an outsider only by the sender.
void emitPrepareForSleep(QDBusConnection& bus, bool start) {
    auto signal = QDBusMessage::createSignal(QString::fromLatin1(kLogin1Path), QString::fromLatin1(kLogin1ManagerInterface),
                                             QStringLiteral("PrepareForSleep"));
    signal << start;
    bus.send(signal);
}

// Sends three sleep signals, of which only the one from logind's connection with the value false
// may wake the app. The wake then runs through the real AppDelegate to the counting store and the
// notification pass.
TEST_F(DBusLayersTest, LogindsPrepareForSleepFalseActivatesTheApp) {
    // The name has to be owned before makeWakeSource is called, as a bus without logind gets the
    // clock gap source instead.
    ASSERT_TRUE(serverBus.registerService(QString::fromLatin1(kLogin1Service))) << "the stand-in logind";
    WakeCountingStore store;
    process::FakePresence presence;
    int notificationPasses = 0;
    auto appDelegate = desktop::AppDelegate::make({.store = store,
                                                   .presence = presence,
                                                   .showMainWindow = [] {},
                                                   .prepareCardForNativeWindow = [] {},
                                                   .processNotifications =
                                                       [&](std::function<void()> done) {
                                                           ++notificationPasses;
                                                           done();
                                                       },
                                                   .subscribeEvents = [] {},
                                                   .unsubscribeEvents = [] {},
                                                   .startSurfaces = [] {},
                                                   .stopSurfaces = [] {}});
    // The session bus plays the system bus.
    auto wake = makeWakeSource(client);
    EXPECT_EQ(wake->kind(), "logind");
    wake->start([appDelegate] { appDelegate->didWake(); });
    // A marker signal after the others: once it arrived, so had they.
    bool marked = false;
    DBusSignalRelay marker([&](const QDBusMessage&) { marked = true; });
    // Subscribed by the unique name of the connection that plays logind, so the marker travels
    // behind the genuine sleep signals on one connection and cannot overtake them.
    client.connect(serverBus.baseService(), QStringLiteral("/marker"), QStringLiteral("test.Marker"),
                   QStringLiteral("Mark"), &marker, SLOT(deliver(QDBusMessage)));
    roundTrip(client);  // the subscriptions are in place at the daemon

    emitPrepareForSleep(otherBus, false);  // not from logind
    roundTrip(otherBus);
    emitPrepareForSleep(serverBus, true);   // going to sleep: nothing yet
    emitPrepareForSleep(serverBus, false);  // resumed
    serverBus.send(QDBusMessage::createSignal(QStringLiteral("/marker"), QStringLiteral("test.Marker"),
                                              QStringLiteral("Mark")));
    ASSERT_TRUE(pumpUntil([&] { return marked; }));
    // Three signals were sent and one counts: the outsider's false and logind's true must leave
    // both counters alone.
    EXPECT_EQ(store.activations, 1);
    EXPECT_EQ(notificationPasses, 1);
    serverBus.unregisterService(QString::fromLatin1(kLogin1Service));
}

TEST_F(DBusLayersTest, WithoutLogindTheClockGapFallbackWatches) {
    EXPECT_EQ(makeWakeSource(client)->kind(), "clock gap") << "a bus without logind";
    // No socket exists at this path, so the connection object is there but not connected, as on a
    // machine without a system bus.
    const auto nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/velthor-bus"),
                                                       QStringLiteral("velthor-no-system-bus"));
    EXPECT_FALSE(nowhere.isConnected());
    EXPECT_EQ(makeWakeSource(nowhere)->kind(), "clock gap") << "no system bus at all";
    QDBusConnection::disconnectFromBus(QStringLiteral("velthor-no-system-bus"));

    // The fallback on its timer, with clocks that report a sleep on the third sample.
    using std::chrono::seconds;
    // From the first to the second sample both clocks move 5 s. From the second to the third the
    // first clock moves 3605 s and the other 5 s, so they drift 3600 s apart, as after an hour of
    // sleep.
    std::vector<ClockSample> samples = {{seconds(0), seconds(0)}, {seconds(5), seconds(5)},
                                        {seconds(3610), seconds(10)}};
    std::size_t next = 0;
    SleepGapWakeSource source(
        [&] {
            // Past the end of the list the last sample is repeated, so both clocks stand still and
            // no new gap appears.
            const auto sample = samples[std::min(next, samples.size() - 1)];
            ++next;
            return sample;
        },
        std::chrono::milliseconds(0), std::chrono::milliseconds(3000));
    int wakes = 0;
    source.start([&] { ++wakes; });
    // Waits for five samples, two more than the list holds, so that a second wake for the same gap
    // would show in the count.
    ASSERT_TRUE(pumpUntil([&] { return next >= samples.size() + 2; }));
    EXPECT_EQ(wakes, 1);
}

}  // namespace dbus_layers_test
}  // namespace
}  // namespace velthor::app::dbus
