// The notes' records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// Describes to the command frame the records that the Notes commands exchange with the page. Each
// function names its record and lists the fields with type expressions and notes; names, order and
// types have to match the STRICT_JSON_RECORD lines in commands.h, since a field changed in only
// one place leaves the page's types at odds with the JSON sent.
command_frame::TypeDescription NotatKort(command_frame::TypeRegistry& r) {
    return describe_record(r, "NotatKort", {"A row in the list: the first line, what follows, the times."},
                           {{"id", "string"},
                            {"tittel", "string", {"The first line; empty for an empty note."}},
                            {"utdrag", "string", {"The text after the first line, on one line, cut short."}},
                            {"opprettet", "i64"},
                            {"endret", "i64"}});
}

command_frame::TypeDescription Notat(command_frame::TypeRegistry& r) {
    return describe_record(r, "Notat", {"One note."},
                           {{"id", "string"},
                            {"tekst", "string"},
                            {"opprettet", "i64"},
                            {"endret", "i64", {"Unix ms of the last edit."}}});
}

// sist and feil are std::optional in the struct, hence the null in their type expressions.
command_frame::TypeDescription NotatSynkStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "NotatSynkStatus", {"For the window: is the switch on, and how the last run went."},
                           {{"innlogget", "bool"},
                            {"pa", "bool", {"«Synk notater» on for the account, as last known."}},
                            {"sist", "i64 | null", {"Unix ms of the last run that went through."}},
                            {"feil", "string | null", {"`nett`, `server`, `innlogging`, `ingen_tabell` or null."}}});
}

}  // namespace commands::describers
