/*
 * Builds a clipboard client from two closures that share one QClipboard pointer, chosen once at
 * creation and not owned.
 */
#include "app/onboarding/qt/clipboard_qt.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace velthor::app::onboarding::qt {

clients::ClipboardClient qtClipboardClient(QClipboard* clipboard) {
    // The fallback is looked up now, not at each read, so the QGuiApplication must exist before
    // the client is made.
    QClipboard* const target = clipboard != nullptr ? clipboard : QGuiApplication::clipboard();
    clients::ClipboardClient client;
    client.read = [target]() -> std::optional<std::string> {
        const QMimeData* data = target->mimeData(QClipboard::Clipboard);
        if (data == nullptr || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    };
    client.write = [target](std::string text) {
        target->clear(QClipboard::Clipboard);
        target->setText(QString::fromStdString(text), QClipboard::Clipboard);
    };
    return client;
}

}  // namespace velthor::app::onboarding::qt
