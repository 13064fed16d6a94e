/*
 * Keeps one process-wide record of the fields that are recording and of the one that began last.
 * It stores plain pointers and owns nothing, so a field must be passed to end() or forget() before
 * it is destroyed.
 */
#include "keystrel/shortcut_recording.hpp"

#include <set>

namespace velthor::keystrel {
namespace {

struct Registry {
    std::set<const ActiveShortcutRecorder*> recordingFields;
    ActiveShortcutRecorder* activeRecorder = nullptr;
};

Registry& registry() {
    static Registry value;
    return value;
}

}  // namespace

void ShortcutRecording::begin(ActiveShortcutRecorder& field) {
    auto& r = registry();
    // Beginning again with the active field cancels nothing. A cancelled field stays in the set
    // until end() or forget() is called for it.
    if (r.activeRecorder != nullptr && r.activeRecorder != &field) {
        auto* previous = r.activeRecorder;
        previous->cancelRecording();
    }
    r.recordingFields.insert(&field);
    r.activeRecorder = &field;
}

void ShortcutRecording::end(ActiveShortcutRecorder& field) {
    auto& r = registry();
    r.recordingFields.erase(&field);
    // An older field may end after a newer one became active, and must not clear it.
    if (r.activeRecorder == &field) r.activeRecorder = nullptr;
}

void ShortcutRecording::forget(const ActiveShortcutRecorder* field) {
    auto& r = registry();
    r.recordingFields.erase(field);
    if (r.activeRecorder == field) r.activeRecorder = nullptr;  // the weak reference is gone with it
}

bool ShortcutRecording::isAnyRecording() { return !registry().recordingFields.empty(); }

}  // namespace velthor::keystrel
