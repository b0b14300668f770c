// The polish model's state, the fn-key hint and the word-list suggestions,
// for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// The second string of a field is its type expression, and `SorviDictKind` there refers to another
// type by name. `spoken` is an array that may be empty, not a nullable field, so `ord` entries
// keep the same shape as `erstatt` entries.
command_frame::TypeDescription DictSuggestion(command_frame::TypeRegistry& r) {
    return describe_record(r, "DictSuggestion",
                           {"One Ordliste suggestion, in the shape the screen reads",
                            "(`loadSuggestions` in the page's data module)."},
                           {{"word", "string", {"The written form."}},
                            {"times", "u32", {"How often it was corrected."}},
                            {"kind", "SorviDictKind",
                             {"The entry to add: `erstatt` with the heard form, or `ord` for a name."}},
                            {"spoken", "string[]", {"The heard form (empty for `ord`)."}},
                            {"strong", "bool", {"Seen twice or more, or a name or an acronym."}}});
}

// `usage` is nullable so that an unset value stays apart from the number 0. `needs_hint` carries
// the finished decision, so the page need not work it out from the other two fields.
command_frame::TypeDescription FnKeyStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "FnKeyStatus", {"What the UI needs for the fn hint."},
                           {{"fn_is_shortcut", "bool", {"A transcribe binding is fn alone."}},
                            {"usage", "i32 | null", {"`AppleFnUsageType`, `None` when unset (the emoji panel)."}},
                            {"needs_hint", "bool",
                             {"Show the hint: fn is the key and the setting is not «Ikke gjør noe»."}}});
}

// `failed` is a state that a later start can leave. With a base delay b, the waits described below
// run b, 2b, 4b and so on until the maximum.
command_frame::TypeDescription Phase(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Phase", {"What the sidecar is doing."},
                         {{"stopped"},
                          {"starting"},
                          {"ready"},
                          {"failed",
                           {"Gave up: did not start, or crashed too often.",
                            "The next start tries again after a back-off that starts at a base delay",
                            "and doubles up to a maximum; stopping the sidecar clears the state."}}});
}

// The model fields must be read together with `chain`, since they describe that chain's files.
// Progress is `downloaded_bytes` against `model_bytes`: 320 208 960 of 1 280 835 840 is a quarter.
// `server` uses the type described above under the name `Phase`, so the two names must stay equal.
command_frame::TypeDescription DizudivStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "DizudivStatus", {"What the UI needs to show «Dizudiv» in onboarding and settings."},
                           {{"enabled", "bool"},
                            {"model_downloaded", "bool"},
                            {"model_bytes", "u64", {"Bytes of the full download (1 280 835 840)."}},
                            {"downloading", "bool"},
                            {"downloaded_bytes", "u64"},
                            {"server_available", "bool",
                             {"A `llama-server` executable is present: the one shipped with the",
                              "application, or the development build's."}},
                            {"server", "Phase"},
                            {"chain", "Chain", {"The chain the model fields are about (T33)."}},
                            {"failure", "string | null",
                             {"Why the last download failed, as one short line in the interface language."}}});
}

}  // namespace commands::describers
