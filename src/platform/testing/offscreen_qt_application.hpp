#pragma once
// One offscreen QApplication for a whole Qt test program (register it once per
// test executable, at namespace scope):
//
//   [[maybe_unused]] const auto* const kQt = platform::testing::registerOffscreenQtApplication("my-tests");
//
// Qt's input devices and font caches belong to the application object: without
// one they are never freed. Widgets deleted later (deleteLater) wait for the
// event loop: the teardown runs those deletions before the application goes.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace velthor::platform::testing {

class OffscreenQtApplication final : public ::testing::Environment {
public:
    explicit OffscreenQtApplication(std::string name) : name_(std::move(name)) {}

    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        argv_[0] = name_.data();
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
    }

private:
    std::string name_;
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* registerOffscreenQtApplication(std::string name) {
    return ::testing::AddGlobalTestEnvironment(new OffscreenQtApplication(std::move(name)));
}

}  // namespace velthor::platform::testing
