// The onboarding questions' records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// The record name, field names and type expressions are plain strings, so the compiler cannot
// notice when this description and the record it stands for drift apart; change both together.
command_frame::TypeDescription NyheterStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "NyheterStatus",
                           {"What `nyheter` says. Signed out, only `vis` is filled; the rest is false."},
                           {{"vis", "bool", {"The question may be shown (`VOKRA_EPOST_NYHETER=på` on the server)."}},
                            {"nyheter", "bool", {"Has said yes."}},
                            {"reservert", "bool", {"Has said no or unsubscribed."}},
                            {"spurt", "bool", {"Has answered the one-time question before."}},
                            {"sporsmal", "bool", {"Show the one-time question now."}}});
}

// The names follow the order of the sentence above them: `ja` is yes, `nei` is no, and `tom` is
// the question closed without an answer, so a dismissal is a value of its own.
command_frame::TypeDescription SamtykkeSvar(command_frame::TypeRegistry& r) {
    return describe_enum(r, "SamtykkeSvar", {"The user's answer: yes, no, or closed the question without answering."},
                         {{"ja"}, {"nei"}, {"tom"}});
}

// Here each name carries its own text, since the description of the enum alone would not tell
// which screen a name belongs to.
command_frame::TypeDescription SamtykkeKilde(command_frame::TypeRegistry& r) {
    return describe_enum(r, "SamtykkeKilde", {"Where in the app the answer was given."},
                         {{"registrering", {"The box at a new account (sign-in)."}},
                          {"sporsmal", {"The one-time question."}},
                          {"innstillinger", {"The switch in Innstillinger › Konto."}}});
}

// Two flags instead of one leave room for an account that has neither accepted nor refused: both
// are then false.
command_frame::TypeDescription SamtykkeLagret(command_frame::TypeRegistry& r) {
    return describe_record(r, "SamtykkeLagret", {"What the server keeps after `samtykke`."},
                           {{"nyheter", "bool"}, {"reservert", "bool"}});
}

command_frame::TypeDescription KanalStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "KanalStatus", {"What `kanal` without an answer says."},
                           {{"vis", "bool", {"Show the question now."}}});
}

// Ten answers and then `hopp`. The order is part of the contract, so keep the existing names in
// place when the list changes.
command_frame::TypeDescription KanalSvar(command_frame::TypeRegistry& r) {
    return describe_enum(r, "KanalSvar",
                         {"The answers, in the contract's fixed order, and «Hopp over» (`hopp`,",
                          "counted too, so we see how many skip)."},
                         {{"google"}, {"ki"}, {"linkedin"}, {"youtube"}, {"sosiale"}, {"kollega"}, {"jobben"},
                          {"foredrag"}, {"presse"}, {"annet"}, {"hopp"}});
}

// False is an ordinary reply and not an error. It covers two cases, already answered and switched
// off, which the page cannot tell apart from this record.
command_frame::TypeDescription KanalLagret(command_frame::TypeRegistry& r) {
    return describe_record(r, "KanalLagret",
                           {"What `kanal` with an answer says: true the first time, false when the",
                            "account had answered already or the question is off on the server."},
                           {{"lagret", "bool"}});
}

}  // namespace commands::describers
