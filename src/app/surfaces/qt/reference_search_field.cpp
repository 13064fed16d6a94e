#include "app/surfaces/qt/reference_search_field.hpp"

#include <QEvent>
#include <QPointer>
#include <QTimer>

namespace velthor::app::surfaces::qt {

ReferenceSearchField::ReferenceSearchField(Edited edited, QWidget* parent)
    : QLineEdit(parent), edited_(std::move(edited)) {
    setObjectName(QStringLiteral("reference.search"));
    setPlaceholderText(QStringLiteral("Search all accessible items"));
    setAccessibleName(QStringLiteral("Search all accessible items"));
    setClearButtonEnabled(true);
    setFixedHeight(26);
    // textEdited fires for the user's edits only, never for setQuery().
    QObject::connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (edited_) {
            edited_(text.toStdString());
        }
    });
}

void ReferenceSearchField::setQuery(const std::string& query) {
    const QString bound = QString::fromStdString(query);
    if (text() != bound) {
        setText(bound);
    }
}

bool ReferenceSearchField::event(QEvent* event) {
    const bool handled = QLineEdit::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) {
        focusWhenActive();
    }
    return handled;
}

void ReferenceSearchField::focusWhenActive() {
    // One try per appearance, after the current event: a field gone by then, or
    // one whose window is not the active window, is left alone.
    QTimer::singleShot(0, this, [field = QPointer<ReferenceSearchField>(this)] {
        if (!field || !field->isVisible() || !field->window()->isActiveWindow()) {
            return;
        }
        field->setFocus(Qt::OtherFocusReason);
        field->deselect();
        field->setCursorPosition(static_cast<int>(field->text().size()));
    });
}

}  // namespace velthor::app::surfaces::qt
