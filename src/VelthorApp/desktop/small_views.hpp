#pragma once
// The small shared views of the approval surfaces, as Qt widgets. Texts are
// shown verbatim. Child widgets carry stable object names (given beside each
// class) so that tests and accessibility tools find them.

#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VelthorApp/approver/approval_presentation.hpp"

namespace velthor::app::desktop {

// Centred busy indicator ("progress") above the title ("title"), 24 px padding.
class VelthorLoadingView : public QWidget {
public:
    explicit VelthorLoadingView(std::string_view title, QWidget* parent = nullptr);
};

// Centred: symbol ("symbol") and title ("title") in one row, then the message
// ("message") in the footnote font and secondary colour only when one is given.
class VelthorEmptyView : public QWidget {
public:
    VelthorEmptyView(std::string_view title, std::string_view symbol, const std::optional<std::string>& message,
                     QWidget* parent = nullptr);
};

// The title in the footnote font and the secondary colour.
class VelthorSectionTitle : public QLabel {
public:
    explicit VelthorSectionTitle(std::string_view title, QWidget* parent = nullptr);
};

// "Expired" or "Expires" ("caption", with the clock symbol) above the expiry
// time ("time", the local date and time in the long format, wraps).
class RequestExpiry : public QWidget {
public:
    RequestExpiry(std::int64_t expiresAt, bool expired, QWidget* parent = nullptr);
};

// The title ("title") above the selectable, wrapping value ("value").
class RequestValue : public QWidget {
public:
    RequestValue(std::string_view title, std::string_view value, bool monospaced, QWidget* parent = nullptr);
};

// The state's symbol ("symbol") and its title ("title"), as grantStatusSymbol
// and grantStatusTitle give them.
class GrantStatusLabel : public QWidget {
public:
    explicit GrantStatusLabel(GrantState state, QWidget* parent = nullptr);
};

// The bar that pins the decision buttons to the bottom of a request's detail:
// a divider, then a row of a stretch and the buttons, 20 px horizontal and
// 12 px vertical padding. Hidden, it takes no space in its layout.
class DecisionBar : public QFrame {
public:
    // Takes ownership of `buttons`.
    DecisionBar(bool isVisible, QWidget* buttons, QWidget* parent = nullptr);
    void setBarVisible(bool isVisible) { setVisible(isVisible); }
};

}  // namespace velthor::app::desktop
