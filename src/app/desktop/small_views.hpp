#pragma once
// The loading and empty views of the main window, as Qt widgets. Texts are
// shown verbatim. Child widgets carry stable object names (given beside each
// class) so that tests and accessibility tools find them.

#include <QWidget>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velthor::app::desktop
