#pragma once
// An updater controller for tests: its two flags are set by the test (notify
// `flags` after changing them), its start may be made to fail, and starts and
// checks are counted.

#include "app/updates/mac_updater.hpp"

namespace velthor::app::updates::testing {

struct FakeUpdaterController final : UpdaterController {
    bool failStart = false;
    int starts = 0;
    int checks = 0;
    bool canCheck = true;
    bool automatic = false;
    ChangeSignal flags;

    void startUpdater() override {
        ++starts;
        if (failStart) throw UpdaterStartError("refused");
    }
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool value) override {
        automatic = value;
        flags.notify();
    }
    ChangeSignal::Token observeFlags(std::function<void()> changed) override {
        return flags.subscribe(std::move(changed));
    }
    void checkForUpdates() override { ++checks; }
};

}  // namespace velthor::app::updates::testing
