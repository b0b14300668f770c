// The support bundle, the update state and the cloud card, for the page's
// typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// The keys must match the STRICT_JSON_RECORD fields of LoggPakke in logg.h. sorvi_send_logg fills
// versjon from SupportHost, with the same string that om.txt carries.
command_frame::TypeDescription LoggPakke(command_frame::TypeRegistry& r) {
    return describe_record(r, "LoggPakke", {"Where the zip landed, for the toast and the e-mail."},
                           {{"fil", "string", {"The zip's file name."}},
                            {"mappe", "string", {"The folder it is in."}},
                            {"versjon", "string"}});
}

// OppdateringStatus refers to this enum by its name as text, so renaming it means changing the
// type of tilstand there too.
command_frame::TypeDescription Tilstand(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Tilstand", {"Where the background check stands."},
                         {{"ingen"}, {"sjekker"}, {"laster"}, {"klar"}});
}

// A "| null" type lets the page tell a missing value from an empty one. feil is typed as a plain
// string, so its four codes stand only in the doc text, unlike the values of Tilstand, which are
// part of the type; a new code means updating that text by hand.
command_frame::TypeDescription OppdateringStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "OppdateringStatus", {"What `sorvi_oppdatering_status` returns."},
                           {{"aktiv", "bool"},
                            {"laast", "bool"},
                            {"versjon", "string"},
                            {"tilstand", "Tilstand"},
                            {"ny_versjon", "string | null"},
                            {"sist_sjekket", "i64 | null"},
                            {"siste_feil", "bool"},
                            {"notater", "string | null"},
                            {"uten_bygg", "bool"},
                            {"feil", "string | null",
                             {"Why the last check failed: `sjekk`, `nedlasting`, `signatur` or `installering`."}},
                            {"feilet_versjon", "string | null", {"The version that was not installed."}}});
}

// valgt has three states: null means not chosen and differs from false, a switch set to off.
command_frame::TypeDescription SkyStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "SkyStatus", {"T98: what Innstillinger reads (`sorvi_sky_status`)."},
                           {{"i_bruk", "bool", {"Dictations go to Sky now."}},
                            {"lokal_klar", "bool", {"The Mac has its own speech model (it writes when Sky cannot)."}},
                            {"valgt", "bool | null", {"The switch as the user set it; `None`: not chosen."}}});
}

}  // namespace commands::describers
