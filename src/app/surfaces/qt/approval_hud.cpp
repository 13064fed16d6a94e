#include "app/surfaces/qt/approval_hud.hpp"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <utility>

#include "app/surfaces/qt/error_presentation.hpp"
#include "app/surfaces/qt/keyboard_owner.hpp"
#include "app/surfaces/qt/keyboard_route.hpp"
#include "app/surfaces/qt/x11_input_shape.hpp"

namespace velthor::app::surfaces::qt {

namespace {

// The rounded card: paints its own translucent background (no native blur).
class HUDSurface final : public QFrame {
public:
    // Without a compositing manager the card is drawn opaque: its translucent
    // pixels would not be blended but shown as they are, darkened.
    void setOpaque(bool opaque) {
        if (opaque != opaque_) {
            opaque_ = opaque;
            update();
        }
    }

    explicit HUDSurface(QWidget* content) {
        setObjectName(QStringLiteral("hud.surface"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kHUDCornerRadius, kHUDCornerRadius);
        QColor fill = palette().color(QPalette::Window);
        fill.setAlphaF(opaque_ ? 1.0F : 0.94F);
        painter.fillPath(path, fill);
    }
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kHUDCornerRadius, kHUDCornerRadius);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

private:
    bool opaque_ = false;
};

// The size the content fits in: its preferred size, never below its minimum
// (a card laid out narrower than its minimum would be cut off at the edge).
QSize fittingSize(const QWidget* content) { return content->sizeHint().expandedTo(content->minimumSizeHint()); }

// Reports the content's fitting size whenever its layout changes.
class SizeWatcher final : public QObject {
public:
    SizeWatcher(QWidget* content, std::function<void(QSize)> report)
        : QObject(content), content_(content), report_(std::move(report)) {
        content->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == content_ && event->type() == QEvent::LayoutRequest) {
            report_(fittingSize(content_));
        }
        return false;
    }

private:
    QWidget* content_;
    std::function<void(QSize)> report_;
};

// Keeps the panel's input shape on the rounded card: again whenever the card
// moves or changes size, and whenever the panel is shown (a native window made
// afresh starts without a shape). Where no compositing manager runs, the
// transparent margin would show as a black box around the card: the panel is
// then cut to the card itself (its shape, so what lies beneath shows in the
// margin) and the card drawn opaque; the check runs again at each showing.
class InputShapeKeeper final : public QObject {
public:
    InputShapeKeeper(QWidget* panel, HUDShadowView* shadow)
        : QObject(panel), panel_(panel), shadow_(shadow), surface_(static_cast<HUDSurface*>(shadow->surface())) {
        panel->installEventFilter(this);
        surface_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        const bool card = watched == surface_ && (type == QEvent::Resize || type == QEvent::Move);
        const bool panel = watched == panel_ && (type == QEvent::Show || type == QEvent::WinIdChange);
        if (panel) {
            composited_ = compositingManagerRuns();
            surface_->setOpaque(!composited_);
        }
        if ((card || panel) && panel_->testAttribute(Qt::WA_WState_Created)) {
            const QRegion region = shadow_->cardRegion().translated(shadow_->pos());
            setInputShape(panel_, region);
            if (composited_) {
                panel_->clearMask();
            } else if (!region.isEmpty()) {
                panel_->setMask(region);
            }
        }
        return false;
    }

private:
    QWidget* panel_;
    HUDShadowView* shadow_;
    HUDSurface* surface_;
    bool composited_ = true;
};

}  // namespace

HUDShadowView::HUDShadowView(QWidget* surface, double cornerRadius, QWidget* parent)
    : QWidget(parent), surface_(surface), cornerRadius_(cornerRadius) {
    setObjectName(QStringLiteral("hud.shadow"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    auto* layout = new QVBoxLayout(this);
    const int margin = static_cast<int>(kHUDMargin);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(surface_);
}

QPainterPath HUDShadowView::cardPath() const {
    QPainterPath path;
    path.addRoundedRect(QRectF(surface_->geometry()), cornerRadius_, cornerRadius_);
    return path;
}

bool HUDShadowView::cardContains(const QPointF& point) const {
    if (rect().isEmpty() || surface_->geometry().isEmpty()) {
        return false;
    }
    return cardPath().contains(point);
}

QRegion HUDShadowView::cardRegion() const {
    if (rect().isEmpty() || surface_->geometry().isEmpty()) {
        return {};
    }
    return QRegion(cardPath().toFillPolygon().toPolygon());
}

void HUDShadowView::paintEvent(QPaintEvent*) {
    if (rect().isEmpty() || surface_->geometry().isEmpty()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Only outside the card: the bounds minus the card (even-odd), so the shadow
    // never darkens the translucent card itself.
    QPainterPath outside;
    outside.setFillRule(Qt::OddEvenFill);
    outside.addRect(QRectF(rect()));
    outside.addPath(cardPath());
    painter.setClipPath(outside);
    // A soft shadow below the card (offset 5 points down, radius about 12,
    // opacity 0.24 in all), drawn as widening rings of falling alpha.
    const QRectF card = QRectF(surface_->geometry()).translated(0, 5);
    constexpr int kSteps = 12;
    for (int i = kSteps; i >= 1; --i) {
        const double spread = i;
        QPainterPath ring;
        ring.addRoundedRect(card.adjusted(-spread, -spread, spread, spread), cornerRadius_ + spread,
                            cornerRadius_ + spread);
        painter.fillPath(ring, QColor(0, 0, 0, static_cast<int>(std::lround(0.24 * 255 / kSteps))));
    }
}

void HUDShadowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

bool HUDShadowView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        // The margin and the cut corners are not the card's: leave the event.
        if (!cardContains(static_cast<QMouseEvent*>(event)->position())) {
            event->ignore();
            return false;
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

ApprovalHUD::ApprovalHUD(QWidget* content, SurfaceKeyboardOwner* keyboardOwner,
                         ApprovalErrorPresentation* errorPresentation)
    : panel_(new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)),
      content_(content),
      shadow_(nullptr),
      keyboardOwner_(keyboardOwner) {
    panel_->setObjectName(QStringLiteral("hud.panel"));
    if (keyboardOwner) {
        setKeyboardOwnerEnvironment(panel_, keyboardOwner->decisionOwner());
    }
    panel_->setAttribute(Qt::WA_TranslucentBackground);
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    panel_->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* surface = new HUDSurface(content);
    shadow_ = new HUDShadowView(surface, kHUDCornerRadius, panel_);
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(shadow_);
    shapeKeeper_ = new InputShapeKeeper(panel_, shadow_);
    contentWatcher_ = new SizeWatcher(content, [this](QSize size) { sizeChanged(size.width(), size.height()); });
    const QSize fitting = fittingSize(content);
    resize(fitting.width(), fitting.height());
    if (errorPresentation) {
        errorPresentation->setHUDWindow(panel_);
    }
}

ApprovalHUD::~ApprovalHUD() {
    // The keeper first: the panel's children are gone before its own filter would be.
    delete shapeKeeper_;
    delete panel_;
}

void ApprovalHUD::sizeChanged(double width, double height) {
    pendingSize_ = SizeD{width, height};
    if (resizeScheduled_) {
        return;
    }
    resizeScheduled_ = true;
    // Runs on the next turn; the panel is the context, so nothing runs once the
    // HUD (which owns the panel) is gone.
    QTimer::singleShot(0, panel_, [this] {
        if (auto size = std::exchange(pendingSize_, std::nullopt)) {
            resize(size->width, size->height);
        }
        resizeScheduled_ = false;
    });
}

void ApprovalHUD::resize(double width, double height) {
    const auto target = hudPanelSize(width, height);
    if (!target) {
        return;
    }
    const QSize size(static_cast<int>(target->width), static_cast<int>(target->height));
    if (panel_->size() == size) {
        return;
    }
    panel_->resize(size);
    if (auto* layout = panel_->layout()) {
        layout->activate();
    }
    if (screen_) {
        place();
    }
}

void ApprovalHUD::place() {
    const QRect available = screen_->availableGeometry();
    const auto [x, y] = hudPanelOrigin(RectD{static_cast<double>(available.x()), static_cast<double>(available.y()),
                                             static_cast<double>(available.width()),
                                             static_cast<double>(available.height())},
                                       SizeD{static_cast<double>(panel_->width()), static_cast<double>(panel_->height())});
    panel_->move(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
}

void ApprovalHUD::show(QScreen* screen) {
    screen_ = screen;
    const QSize fitting = fittingSize(content_);
    resize(fitting.width(), fitting.height());
    if (screen_) {
        place();
    }
    panel_->show();
    panel_->raise();
    if (keyboardOwner_) {
        keyboardOwner_->activate(panel_);
    }
}

}  // namespace velthor::app::surfaces::qt
