// The calendar's records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

command_frame::TypeDescription Leverandor(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Leverandor", {"The two calendars."}, {{"microsoft"}, {"google"}});
}

command_frame::TypeDescription KalenderStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "KalenderStatus", {"What the frontend gets."},
                           {{"tilkoblet", "bool"},
                            {"leverandor", "Leverandor | null"},
                            {"epost", "string | null"},
                            {"tilgjengelig", "Leverandor[]"},
                            {"utlopt", "bool"},
                            {"hentet", "i64 | null"}});
}

command_frame::TypeDescription KalenderFeil(command_frame::TypeRegistry& r) {
    return describe_enum(r, "KalenderFeil", {"Why a command failed. The frontend maps each to a line."},
                         {{"cancelled"}, {"timed_out"}, {"ports_busy"}, {"browser"}, {"denied"}, {"network"},
                          {"server"}, {"keychain"}, {"unsupported"}, {"internal"}, {"not_configured"},
                          {"missing_scope"}});
}

command_frame::TypeDescription Hendelse(command_frame::TypeRegistry& r) {
    return describe_record(r, "Hendelse", {"One timed event in the next seven days."},
                           {{"id", "string", {"The provider's id; the page uses it only as a list row's key."}},
                            {"tittel", "string", {"May be empty («Uten tittel» in the UI)."}},
                            {"start", "i64", {"Unix ms."}},
                            {"slutt", "i64"},
                            {"deltakere", "string[]",
                             {"The other people's names (or addresses when there is no name). The",
                              "user and rooms are left out."}},
                            {"antall_deltakere", "u32",
                             {"People in the meeting, the user included; 0 when it is the user's",
                              "own appointment."}}});
}

}  // namespace commands::describers
