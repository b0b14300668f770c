// The secure-input records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// The keys, their order and their nullability mirror SecureInputStatus::json in secure_input.cpp;
// the types are plain strings here, so a field renamed or added there has to be changed here as
// well. Both culprit fields allow null because their optionals stay empty when no holder was
// found.
command_frame::TypeDescription SecureInputStatus(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "SecureInputStatus", {},
        {{"enabled", "bool", {"Secure input is currently enabled (live check)"}},
         {"sustained", "bool",
          {"Enabled continuously long enough to be considered stuck (not just a",
           "password field gaining momentary focus)"}},
         {"culprit_pid", "i32 | null"},
         {"culprit_name", "string | null"},
         {"fallback_active", "bool", {"Carbon fallback registrations are currently active"}},
         {"covered_bindings", "string[]", {"Binding ids shadow-registered with identical semantics"}},
         {"degraded_bindings", "string[]", {"Side-specific binding ids widened to match either side while shadowed"}},
         {"uncovered_bindings", "string[]",
          {"Binding ids that cannot fire at all (e.g. fn+key, registration failure)"}},
         {"recorder_blocked", "bool",
          {"The user tried to record a shortcut while secure input was active.",
           "Also counted as user impact when every binding is covered, so that the",
           "warning banner shows and explains why recording refused."}}});
}

// Mirrors KeyboardDiagnosticReport::json, key for key. The four counters are disjoint: an event
// without a key goes to flags_changed, a mouse button goes to mouse whether pressed or released,
// and the rest split into key_down and key_up. duration_ms is the measured time, not the requested
// one.
command_frame::TypeDescription KeyboardDiagnosticReport(command_frame::TypeRegistry& r) {
    return describe_record(r, "KeyboardDiagnosticReport", {},
                           {{"secure_input_enabled", "bool"},
                            {"culprit_pid", "i32 | null"},
                            {"culprit_name", "string | null"},
                            {"key_down", "u32", {"Counts only — key identity is deliberately never captured."}},
                            {"key_up", "u32"},
                            {"flags_changed", "u32"},
                            {"mouse", "u32"},
                            {"duration_ms", "u32"}});
}

}  // namespace commands::describers
