/*
 * Runs the clipboard client against a real QClipboard: each kind of content is placed on it and
 * read back, then a write must displace an image and HTML. The application has to exist before the
 * clipboard is touched, so the test creates it first.
 */
#include "app/onboarding/qt/clipboard_qt.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <memory>

namespace velthor::app::onboarding::qt {
namespace {
namespace clipboard_qt_test {

// One offscreen application for the program (the platform comes from the
// test's environment).
QGuiApplication& clipboardTestApplication() {
    // QGuiApplication keeps references to argc and argv, so they are static and live as long as it
    // does.
    static int argc = 1;
    static char name[] = "clipboard_qt_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication application(argc, argv);
    return application;
}

TEST(QtClipboardClient, ReadsPlainTextOnlyAndWriteReplacesEveryType) {
    clipboardTestApplication();
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto client = qtClipboardClient();

    const struct {
        const char* name;
        // A factory rather than an object, because setMimeData takes ownership of what it is
        // given.
        std::function<QMimeData*()> contents;
        std::optional<std::string> read;
    } cases[] = {
        {"nothing", [] { return new QMimeData(); }, std::nullopt},
        {"an image alone",
         [] {
             auto* data = new QMimeData();
             data->setImageData(QImage(2, 2, QImage::Format_RGB32));
             return data;
         },
         std::nullopt},
        {"text beside HTML",
         [] {
             auto* data = new QMimeData();
             data->setHtml("<b>x</b>");
             data->setText("VELTHOR_SETUP_REQUEST\n{}");
             return data;
         },
         "VELTHOR_SETUP_REQUEST\n{}"},
        {"an empty text", [] {
             auto* data = new QMimeData();
             data->setText("");
             return data;
         },
         ""},
        {"non-ASCII text", [] {
             auto* data = new QMimeData();
             // Holds UTF-8 sequences of two, three and four bytes; the last becomes a surrogate
             // pair in QString and must come back as the same four bytes.
             data->setText(QString::fromUtf8("caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x94\x91"));
             return data;
         },
         "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x94\x91"},
    };
    for (const auto& c : cases) {
        clipboard->setMimeData(c.contents());
        EXPECT_EQ(client.read(), c.read) << c.name;
    }

    // Neither type is plain text, so a write that only added its text would leave them behind.
    auto* both = new QMimeData();
    both->setImageData(QImage(2, 2, QImage::Format_RGB32));
    both->setHtml("<i>old</i>");
    clipboard->setMimeData(both);
    client.write("{\"enrollment\":1}");
    const QMimeData* now = clipboard->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_FALSE(now->hasImage());
    EXPECT_FALSE(now->hasHtml());
    EXPECT_EQ(client.read(), "{\"enrollment\":1}");
}

}  // namespace clipboard_qt_test
}  // namespace
}  // namespace velthor::app::onboarding::qt
