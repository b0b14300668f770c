// The word list's records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// These are the same words that kind_of accepts as a company row's type, so a new kind has to be
// added in both places.
command_frame::TypeDescription SorviDictKind(command_frame::TypeRegistry& r) {
    return describe_enum(r, "SorviDictKind", {}, {{"ord"}, {"erstatt"}, {"tekstbit"}});
}

// accepted_source lists these names as well; a source it lacks is read from a file as "import".
command_frame::TypeDescription SorviDictSource(command_frame::TypeRegistry& r) {
    return describe_enum(r, "SorviDictSource", {}, {{"manuell"}, {"rettet"}, {"import"}});
}

// The other descriptions refer to this record by its name in text, so renaming it means changing
// those strings too. "added" holds clock seconds for words added on the screen and 0 for company
// entries.
command_frame::TypeDescription SorviDictEntry(command_frame::TypeRegistry& r) {
    return describe_record(r, "SorviDictEntry", {},
                           {{"id", "string"},
                            {"kind", "SorviDictKind"},
                            {"spoken", "string[]"},
                            {"written", "string"},
                            {"enabled", "bool"},
                            {"source", "SorviDictSource"},
                            {"added", "i64"}});
}

// The trailing true marks the fields that may be left out. It has to agree with the record's
// reader, where only kind and written are required.
command_frame::TypeDescription NewDictEntry(command_frame::TypeRegistry& r) {
    return describe_record(r, "NewDictEntry", {"What the Ordliste screen sends when the user adds a word."},
                           {{"kind", "SorviDictKind"},
                            {"written", "string"},
                            {"spoken", "string[]", {}, true},
                            {"source", "SorviDictSource | null",
                             {"`rettet` when the word comes from a suggestion built from the owner's",
                              "corrections in History, `manuell` or missing when it was",
                              "typed by hand otherwise."},
                             true}});
}

// Describes the answer when there is a company list; the command replies null otherwise.
command_frame::TypeDescription CompanyDictionary(command_frame::TypeRegistry& r) {
    return describe_record(r, "CompanyDictionary", {"What the Ordliste screen shows under «Fra bedriften»."},
                           {{"firma", "string"}, {"entries", "SorviDictEntry[]"}});
}

}  // namespace commands::describers
