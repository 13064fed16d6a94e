#pragma once
// Whether any menu of the application is open (the tray menu, a context
// menu, a submenu): `changed` hears true when the first one opens and false
// when the last one closes, nothing in between. A menu destroyed while open
// never reports its closing; it stops counting when the next menu opens or
// closes. GUI thread only; an application event filter while it lives.

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QMenu;

namespace velthor::app::shell {

class MenuTracking final : public QObject {
public:
    explicit MenuTracking(std::function<void(bool tracking)> changed);
    ~MenuTracking() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(bool)> changed_;
    std::vector<QPointer<QMenu>> open_;
};

}  // namespace velthor::app::shell
