// The shortcut layer's records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

command_frame::TypeDescription BindingResponse(command_frame::TypeRegistry& r) {
    return describe_record(r, "BindingResponse", {},
                           {{"success", "bool"}, {"binding", "ShortcutBinding | null"}, {"error", "string | null"}});
}

command_frame::TypeDescription ImplementationChangeResult(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "ImplementationChangeResult", {"Result of changing keyboard implementation"},
        {{"success", "bool"},
         {"reset_bindings", "string[]", {"List of binding IDs that were reset to defaults due to incompatibility"}}});
}

command_frame::TypeDescription ShortcutSource(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "ShortcutSource", {"Who hears the shortcuts (the settings view's note)."},
        {{"source", "string",
          {"`own`: the program's key hook or grab; `desktop`: the desktop's shortcuts portal, which",
           "chooses the keys; `unheard`: nobody (Wayland without the portal)."}},
         {"command", "string", {"The command to bind in the desktop's own keyboard settings."}},
         {"desktop_keys", "Record<string, string>", {"The keys the desktop reports, by binding id."}}});
}

}  // namespace commands::describers
