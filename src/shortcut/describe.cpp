// The shortcut layer's records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// Gives the page's type registry the shape of the records that the shortcut commands answer with.
// Each function hands describe_record a record name and rows of field name, TypeScript type
// expression and optional doc lines, and they share no state beyond the registry passed in. The
// rows are plain strings that the compiler cannot compare with the structs in shortcut/commands.h,
// so a field changed there has to be changed here by hand.
command_frame::TypeDescription BindingResponse(command_frame::TypeRegistry& r) {
    return describe_record(r, "BindingResponse", {},
                           {{"success", "bool"}, {"binding", "ShortcutBinding | null"}, {"error", "string | null"}});
}

// reset_bindings has no null form, unlike the optional fields of BindingResponse: when nothing was
// reset the vector is empty.
command_frame::TypeDescription ImplementationChangeResult(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "ImplementationChangeResult", {"Result of changing keyboard implementation"},
        {{"success", "bool"},
         {"reset_bindings", "string[]", {"List of binding IDs that were reset to defaults due to incompatibility"}}});
}

// The page sees source and unheard_because as plain strings, so its type checks do not limit them
// to the words in these doc lines.
command_frame::TypeDescription ShortcutSource(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "ShortcutSource", {"Who hears the shortcuts (the settings and dictation views' note)."},
        {{"source", "string",
          {"`own`: the program's key hook or grab; `desktop`: the desktop's shortcuts portal, which",
           "binds the actions and chooses their keys; `unheard`: nobody (Wayland without the portal,",
           "or a desktop that refused or bound no dictation)."}},
         {"command", "string", {"The command that starts and stops a dictation, to bind in the desktop's own settings."}},
         {"cancel_command", "string", {"The command that cancels a dictation, likewise."}},
         {"desktop_keys", "Record<string, string>", {"The keys the desktop reports, by binding id."}},
         {"unbound", "string[]", {"The bindings the desktop answered without binding."}},
         {"unheard_because", "string",
          {"Why nobody hears them, where the program can tell: `outside_menu` (KDE Plasma knows the",
           "program only when its menu or the login starts it); else empty."}}});
}

}  // namespace commands::describers
