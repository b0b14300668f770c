#pragma once
// The one handler both key hooks hand every press and release of a bound
// combination to, the action table, and the rule that keeps the cancel
// binding registered only while a recording runs.
#include <map>
#include <memory>
#include <string>

#include "input/app.h"

namespace shortcut {

inline constexpr const char* kTranscribe = "transcribe";
inline constexpr const char* kTranscribePostProcess = "transcribe_with_post_process";
inline constexpr const char* kCancel = "cancel";
inline constexpr const char* kMeetingMute = "mote_demp";

bool is_dictation_id(const std::string& id);

class ShortcutAction {
public:
    virtual ~ShortcutAction() = default;
    virtual void start(input::App& app, const std::string& binding_id, const std::string& shortcut) = 0;
    virtual void stop(input::App& app, const std::string& binding_id, const std::string& shortcut) = 0;
};

// ACTION_MAP: binding id -> action, built once. The dictation entries call
// the application's transcribe_start / transcribe_stop.
const std::map<std::string, std::shared_ptr<ShortcutAction>>& action_map();

namespace handler {
// Called by both hooks with the binding id, the shortcut text and pressed.
void handle_binding_event(input::App& app, const std::string& binding_id, const std::string& shortcut,
                          bool pressed);
}  // namespace handler

// Registers or unregisters "cancel" so that it follows
// cancel_binding_wanted; one reconciliation at a time.
void update_cancel_binding(input::App& app);
// Runs update_cancel_binding as a task on the runtime and returns at once.
void spawn_cancel_binding_update(input::App& app);

}  // namespace shortcut
