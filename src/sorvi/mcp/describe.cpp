// The context server's records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// `rolle` is the one field here that may be null, so the page has to handle a folder without a
// role.
command_frame::TypeDescription TeamMappe(command_frame::TypeRegistry& r) {
    return describe_record(r, "TeamMappe", {},
                           {{"id", "string"}, {"navn", "string"}, {"rolle", "string | null"}, {"antall", "u32"}});
}

// Owner and deadline are plain strings and not nullable, unlike `rolle` in TeamMappe, so this type
// gives the page no null to test for.
command_frame::TypeDescription TeamPunkt(command_frame::TypeRegistry& r) {
    return describe_record(r, "TeamPunkt", {}, {{"tekst", "string"}, {"hvem", "string"}, {"frist", "string"}});
}

// The four lists name TeamPunkt in their type text. Renaming that record means changing these
// strings too, as the compiler does not connect them.
command_frame::TypeDescription TeamReferat(command_frame::TypeRegistry& r) {
    return describe_record(r, "TeamReferat", {},
                           {{"id", "string"},
                            {"mappe", "string"},
                            {"forfatter", "string"},
                            {"tittel", "string"},
                            {"startet", "i64"},
                            {"varighet_min", "u32"},
                            {"deltakere", "string[]"},
                            {"sammendrag", "TeamPunkt[]"},
                            {"beslutninger", "TeamPunkt[]"},
                            {"oppgaver", "TeamPunkt[]"},
                            {"hovedpunkter", "TeamPunkt[]"}});
}

// Ties folders and minutes together in one answer, again by the names of the element types.
command_frame::TypeDescription TeamListe(command_frame::TypeRegistry& r) {
    return describe_record(r, "TeamListe", {"What the page gets."},
                           {{"mapper", "TeamMappe[]"}, {"referater", "TeamReferat[]"}, {"synk", "bool"}, {"admin", "bool"}});
}

// `sist` and `feil` are nullable independently of each other, so the type can express an earlier
// successful run together with a later failure, or neither.
command_frame::TypeDescription SynkInfo(command_frame::TypeRegistry& r) {
    return describe_record(r, "SynkInfo", {"For the card: when the last run went through, and why the last failed."},
                           {{"sist", "i64 | null"}, {"antall", "u32"}, {"feil", "string | null"}});
}

// `synk_info` is nested and not nullable: the page can read it without a null check, and finds the
// nullable values one level down.
command_frame::TypeDescription McpStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "McpStatus", {"What the «Claude og ChatGPT» card shows."},
                           {{"lokal", "bool"},
                            {"synk", "bool"},
                            {"synk_transkript", "bool"},
                            {"claude_desktop", "string"},
                            {"claude_code", "string"},
                            {"url", "string"},
                            {"synk_info", "SynkInfo"}});
}

}  // namespace commands::describers
