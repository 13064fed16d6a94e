/*
 * Keeps a list of the open menus from the application's show and hide events, and calls back when
 * the list turns from empty to filled or back.
 */
#include "app/shell/menu_tracking.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QMenu>

namespace velthor::app::shell {

MenuTracking::MenuTracking(std::function<void(bool)> changed) : changed_(std::move(changed)) {
    QCoreApplication::instance()->installEventFilter(this);
}

MenuTracking::~MenuTracking() {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool MenuTracking::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
    auto* menu = qobject_cast<QMenu*>(watched);
    if (!menu) return false;
    const bool before = !open_.empty();
    // Removing the menu before adding it keeps a repeated show from counting twice; null entries
    // are menus destroyed while open.
    std::erase_if(open_, [menu](const QPointer<QMenu>& m) { return m.isNull() || m == menu; });
    if (event->type() == QEvent::Show) open_.emplace_back(menu);
    const bool after = !open_.empty();
    if (before != after) changed_(after);
    return false;
}

}  // namespace velthor::app::shell
