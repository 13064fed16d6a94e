#pragma once
// The registry that every recorder field shares: which fields record now (the
// shared dispatcher fires nothing meanwhile), and the one that started last
// (starting another cancels it). UI thread only.

namespace velthor::keystrel {

class ActiveShortcutRecorder {
public:
    virtual ~ActiveShortcutRecorder() = default;
    virtual void cancelRecording() = 0;
};

struct ShortcutRecording {
    static void begin(ActiveShortcutRecorder& field);
    static void end(ActiveShortcutRecorder& field);
    // Called when a field goes away: it no longer counts as recording.
    static void forget(const ActiveShortcutRecorder* field);
    static bool isAnyRecording();
};

}  // namespace velthor::keystrel
