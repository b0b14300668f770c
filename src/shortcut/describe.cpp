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

}  // namespace commands::describers
