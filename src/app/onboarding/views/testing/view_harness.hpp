#pragma once
// A binding over a state the test sets, recording what the views send.

#include <QLabel>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/onboarding/views/enrollment_views.hpp"

namespace velthor::app::onboarding::views::testing {

struct RecordedBinding {
    onboarding::EnrollmentState state;
    std::vector<onboarding::EnrollmentAction> sent;
    std::optional<std::string> clipboard;

    EnrollmentViewBinding binding() {
        return EnrollmentViewBinding{
            .read = [this]() -> const onboarding::EnrollmentState& { return state; },
            .send =
                [this](onboarding::EnrollmentAction action) {
                    sent.push_back(std::move(action));
                    return store::StoreTask();
                },
            .pastedText = [this] { return clipboard; },
        };
    }
};

template <class W = QWidget>
W* child(const QWidget& parent, const char* name) {
    return parent.findChild<W*>(QString::fromLatin1(name));
}

// Shown in its window (the view is shown): visible to the top level.
inline bool shows(const QWidget& parent, const char* name) {
    const QWidget* found = child(parent, name);
    return found != nullptr && found->isVisibleTo(parent.window());
}

inline std::string labelText(const QWidget& parent, const char* name) {
    const auto* label = child<QLabel>(parent, name);
    return label == nullptr ? std::string("(none)") : label->text().toStdString();
}

}  // namespace velthor::app::onboarding::views::testing
