#pragma once
// The clipboard client over a QClipboard (the application's general clipboard
// by default), used from the GUI thread:
// - read: the clipboard's plain text, nothing when it holds no text (an image
//   alone, for example); an empty text is a text.
// - write: clears the clipboard, then sets the text, so no earlier type (an
//   image, HTML) is left beside it.
// The desktop app installs it under the key "clipboard"; features are tested
// with a ClipboardClient of closures.

#include "app/clients/clipboard_client.hpp"

class QClipboard;

namespace velthor::app::onboarding::qt {

// `clipboard` must outlive the client; nullptr means QGuiApplication::clipboard().
clients::ClipboardClient qtClipboardClient(QClipboard* clipboard = nullptr);

}  // namespace velthor::app::onboarding::qt
