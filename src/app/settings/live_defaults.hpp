#pragma once
// The user defaults that the settings' live clients keep their records in: the
// per-user files, or (when there is no home to put them in) values in memory
// for this run.

#include <memory>

#include "platform/atomic_file.hpp"
#include "platform/user_defaults.hpp"

namespace velthor::app::settings {

inline std::shared_ptr<platform::UserDefaults> settingsUserDefaults(const platform::UserDirectories& directories) {
    try {
        return std::make_shared<platform::FileUserDefaults>(platform::FileUserDefaults::defaultDirectory(directories));
    } catch (const platform::FileError&) {
        return std::make_shared<platform::InMemoryUserDefaults>();
    }
}

}  // namespace velthor::app::settings
