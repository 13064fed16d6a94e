#pragma once
// Small pieces the onboarding widgets share (not part of the module's interface).

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

#include <string_view>

namespace velthor::app::onboarding::views::parts {

inline QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<int>(value.size())); }

template <class Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A wrapping label in the secondary style (the foreground at 60 %).
QLabel* secondaryLabel(std::string_view value, const char* name, QWidget* parent);

// A small busy indicator, hidden from accessibility unless given a name.
QProgressBar* spinner(const char* name, QWidget* parent);

// A push button with a symbol glyph before its title.
QPushButton* button(std::string_view glyph, std::string_view title, const char* name, QWidget* parent);

// Bold, larger text marked as a heading for accessibility tools.
void makeHeading(QLabel* label, double scale);

}  // namespace velthor::app::onboarding::views::parts
