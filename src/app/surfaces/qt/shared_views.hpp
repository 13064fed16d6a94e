#pragma once
// Small widgets the approval surfaces share: section titles, the empty-state
// and loading views, status labels, the button whose label gives way to a
// spinner while its action runs, and the scroll area that grows with its
// content up to a maximum height. Symbols (the symbol names of the view models)
// are drawn with the app's own drawings (desktop::symbolIcon) by setSymbol,
// which also keeps the name as the widget's "symbol" property.

#include <QScrollArea>
#include <QToolButton>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/surfaces/approver_intents.hpp"
#include "app/surfaces/surface_model.hpp"

class QAction;
class QLabel;
class QLocale;
class QProgressBar;
class QVBoxLayout;

namespace velthor::app::surfaces::qt {

// Reads the approver state as it is now (for checks made when the user acts).
using ApproverRead = std::function<const approver::ApproverState&()>;

QString qText(const std::string& text);

// A plain-text, wrapping label with an object name; secondary: the dimmed style.
QLabel* plainLabel(const std::string& text, const char* name, QWidget* parent, bool secondaryStyle = false);
QFont monospaceFont();
// A named widget with a vertical layout without margins.
std::pair<QWidget*, QVBoxLayout*> makeColumn(const char* name, QWidget* parent, int spacing = -1);

// Shows the symbol `name` on `widget` and keeps the name as its "symbol"
// property: a button shows it as its icon, a label without text as its
// picture, a label with text as a 16-pixel picture ("symbol") in the label's
// left margin, vertically centred. A name without a drawing shows nothing.
void setSymbol(QWidget* widget, std::string_view name);
// The same for an action (a toolbar button's icon).
void setSymbol(QAction* action, std::string_view name);

QLabel* makeSectionTitle(const std::string& title, QWidget* parent = nullptr);
QLabel* makeStatusLabel(const StatusLabel& status, QWidget* parent = nullptr);
QWidget* makeEmptyView(const EmptyViewModel& model, QWidget* parent = nullptr);
QWidget* makeLoadingView(const std::string& title, QWidget* parent = nullptr);
// A titled value: the title small and secondary, the value selectable and wrapping.
QWidget* makeRequestValue(const RequestValueRow& row, QWidget* parent = nullptr);
// A request's expiry in `locale`, the locale's own calendar and the system's
// time zone: the date in the medium and the time in the long style
// (activity::formattedExpiry).
QString expiryText(std::int64_t expiresAt, const QLocale& locale);
// "Expired" (when `expired`) or "Expires" with the clock symbol
// ("request.expiry.caption"), above the expiry text ("request.expiry.time");
// one accessibility element ("request.expiry").
QWidget* makeRequestExpiry(std::int64_t expiresAt, bool expired, const QLocale& locale, QWidget* parent = nullptr);
// A collapsed disclosure: a checkable header button that shows or hides `body`.
QWidget* makeDisclosure(const std::string& title, QWidget* body, QWidget* parent = nullptr);

// A button whose label stays in place but invisible under a 16 x 16 spinner
// while loading (so its size does not change); accessible value "Working".
class LoadingButton final : public QToolButton {
public:
    explicit LoadingButton(QWidget* parent = nullptr);
    void setLoading(const LoadingLabelModel& model);
    bool spinnerShown() const noexcept;

private:
    QProgressBar* spinner_;
    QString text_;
    QIcon icon_;
    bool loading_ = false;
};

// A vertical scroll area as tall as its content at the area's width, at most
// `maximumHeight`; content taller than that scrolls, with a vertical scroll
// bar beside it.
class GrowingScrollArea final : public QScrollArea {
public:
    enum class Anchor { top, centre };

    explicit GrowingScrollArea(double maximumHeight, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // As tall as the size hint; as narrow as the content can be (with the
    // scroll bar when one shows).
    QSize minimumSizeHint() const override;
    // Scrolls so that `target`, a widget inside the content, lies at the top
    // edge (top) or in the middle (centre) of the visible area, as far as the
    // content allows. Runs on the next turn of the event loop, once the layouts
    // pending now have placed the target; nothing happens when it is gone by then.
    void reveal(QWidget* target, Anchor anchor);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int contentHeight() const;  // of the content, which must be there
    int scrollBarWidth() const;  // 0 while the content fits

    double maximumHeight_;
};

}  // namespace velthor::app::surfaces::qt
