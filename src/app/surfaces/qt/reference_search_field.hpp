#pragma once
// The search box of the reference matching view: a line edit bound to the
// matching query. Every edit by the user is reported at once (no debounce);
// setQuery() writes the field only when the text differs, so an update with the
// same text keeps the caret and the selection. Once shown in the active window
// it takes the focus by itself, on the next turn of the event loop, with the
// caret after the last character; it adds no key handling of its own.

#include <QLineEdit>

#include <functional>
#include <string>

namespace velthor::app::surfaces::qt {

class ReferenceSearchField final : public QLineEdit {
public:
    using Edited = std::function<void(const std::string& query)>;

    explicit ReferenceSearchField(Edited edited, QWidget* parent = nullptr);

    // Follows the bound text when it changed elsewhere.
    void setQuery(const std::string& query);

protected:
    bool event(QEvent* event) override;

private:
    void focusWhenActive();

    Edited edited_;
};

}  // namespace velthor::app::surfaces::qt
