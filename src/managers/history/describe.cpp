/*
 * Builds the descriptions of the history and statistics types that are entered in a type registry.
 * HistoryEntry and PaginatedHistory are put together from typed field calls inside a
 * register_named_type callback, while the other records go through describe_record with their
 * field types written as text. The fields are listed by hand and not taken from the C++ structs,
 * so a field added or renamed there has to be changed here as well.
 */
#include "managers/history/describe.h"

#include "command_frame/type_expressions.h"

namespace command_frame {
using P = Primitive;

namespace {
// Marks a field that may be null, the counterpart of a std::optional member.
TypeDescription opt_of(P p) { return nullable(primitive(p)); }
// A doc text of two source lines: the second keeps its leading blank.
std::string two_lines(std::string_view first, std::string_view second) {
    // Adds only the line break, so the caller supplies the leading blank: "a" and " b" give "a\n
    // b".
    return std::string(first) + "\n" + std::string(second);
}
}  // namespace

// Covers the entry itself. The recording length, model, app kind and paste outcome of the same row
// are described by HistoryFacts at the end, so a new column needs a choice between the two.
TypeDescription Describe<managers::history::HistoryEntry>::describe_type(TypeRegistry& r) {
    // The fields are built inside the callback, and its registry parameter is unnamed because each
    // field here is a primitive or a nullable one.
    return register_named_type(r, "HistoryEntry", "", [](TypeRegistry&) {
        return struct_of(
            "HistoryEntry",
            {field("id", primitive(P::i64)), field("file_name", primitive(P::string)),
             field("timestamp", primitive(P::i64)), field("saved", primitive(P::bool_)),
             field("title", primitive(P::string)), field("transcription_text", primitive(P::string)),
             field("post_processed_text", opt_of(P::string)), field("post_process_prompt", opt_of(P::string)),
             field("post_process_requested", primitive(P::bool_)),
             field("source_name", opt_of(P::string),
                   two_lines("The name of the file this entry was transcribed from; `None` for a", " dictation.")),
             field("corrected_text", opt_of(P::string),
                   two_lines("The owner's own version of the text, set in History («Rett opp»);",
                             " `None` until he corrects it. Kept next to the original and its WAV.")),
             field("corrected_at", opt_of(P::i64), "When the correction was saved, Unix seconds."),
             field("correction_source", opt_of(P::string),
                   "[`SOURCE_MANUAL`] or [`SOURCE_AUTO`]; `None` without a correction."),
             field("ble_feil_at", opt_of(P::i64),
                   two_lines("When «Ble feil» was pressed on the row (Unix seconds), so the flag",
                             " stays filled after a reload; `None` until then."))});
    });
}

// The entry type is described through the registry given to the callback, so describing a page
// also brings in HistoryEntry, and its fields are not repeated here.
TypeDescription Describe<commands::history::PaginatedHistory>::describe_type(TypeRegistry& r) {
    return register_named_type(r, "PaginatedHistory", "", [](TypeRegistry& reg) {
        return struct_of("PaginatedHistory",
                         {field("entries", list_of(Describe<managers::history::HistoryEntry>::describe_type(reg))),
                          field("has_more", primitive(P::bool_))});
    });
}

// Field names are in camel case here, unlike the snake case of HistoryEntry and HistoryFacts, and
// they must match what is sent letter by letter.
TypeDescription Describe<sorvi::stats::VokraStats>::describe_type(TypeRegistry& r) {
    using command_frame::describe_record;
    // Each item is a name, a type as text and optional doc lines. DayWords and AppKind appear only
    // as words inside such texts, so the compiler does not notice when one of those types is
    // renamed. Counts that can be missing carry "| null", which keeps "not known" apart from 0;
    // dictations has no such case.
    return describe_record(
        r, "VokraStats", {"What `sorvi_get_stats` answers: the page's own `VokraStats`, field for field."},
        {{"wordsTotal", "u64 | null", {"Words since the first dictation, kept past history retention."}},
         {"wordsByDay", "DayWords[]",
          {"Oldest first, today last: back to the first counted day, and at least", "the `days` asked for."}},
         {"dictations", "u64", {"Dictations since the first one."}},
         {"audioSeconds", "u64 | null",
          {"Speaking time over the same days as `words_by_day`, estimated from",
           "the dictations with a measured length (so words ÷ minutes is their", "pace); `None` before any has one."}},
         {"longestDictationS", "u64 | null"},
         {"fillersRemoved", "u64 | null",
          {"The clean-up counts since they were first recorded; `None` until a", "dictation has them."}},
         {"restartsFixed", "u64 | null"},
         {"dictionaryHits", "u64 | null"},
         {"lineBreaks", "u64 | null"},
         {"categoryShare", "Record<AppKind, f64> | null",
          {"Share of words per kind of app, 0..1, over the dictations with a kind."}},
         {"busiestHour", "u32 | null", {"Local hour (0-23) with the most words."}},
         {"longestStreak", "u32 | null"},
         {"currentStreak", "u32 | null", {"Days in a row with words, ending today (or yesterday until midnight)."}}});
}

}  // namespace command_frame

namespace commands::describers {

// The name given here must stay equal to the one in the type text of wordsByDay above.
command_frame::TypeDescription DayWords(command_frame::TypeRegistry& r) {
    // describe_record needs no qualifier in this namespace: it is found through the command_frame
    // type of r.
    return describe_record(r, "DayWords", {"One local day as the frontend reads it."},
                           {{"day", "string", {"`YYYY-MM-DD`."}}, {"words", "u64"}});
}

// All fields but id may be null, so a row without these facts can still be described by its id
// alone.
command_frame::TypeDescription HistoryFacts(command_frame::TypeRegistry& r) {
    // Commas between the doc strings matter: each string in the list is one doc line, while
    // neighbouring literals without a comma, as in polish_skipped, join into a single line. The
    // values quoted in the docs are plain text, and the field type stays string, so a new value
    // needs a change to the doc only.
    return describe_record(r, "HistoryFacts", {"What History shows of a row besides its entry."},
                           {{"id", "i64"},
                            {"audio_ms", "i64 | null", {"The recording's length in milliseconds."}},
                            {"model", "string | null", {"The id of the speech model that wrote the text."}},
                            {"app_kind", "string | null", {"The kind of app it was dictated into."}},
                            {"paste_result", "string | null",
                             {"`\"on_clipboard\"` when the text was not pasted and is kept on the clipboard,",
                              "`\"not_copied\"` when it was not pasted and could not be copied, `\"typed_instead\"`",
                              "when it was typed because the clipboard could not be set, or the user's could not be",
                              "kept through the paste (its owner did not hand it over in time, or it was too large);",
                              "`\"typed_partly\"` when it was typed key by key up to a character that could not be",
                              "typed; `null` when it was pasted."}},
                            {"polish_skipped", "string | null",
                             {"Why polish was skipped for the text: `too_slow`, `not_ready` or `failed`, each with "
                              "`_partly` when some of it was polished."}},
                            {"not_typed", "string | null",
                             {"With `typed_partly`: the text from the character that could not be typed on, which did not land."}}});
}

}  // namespace commands::describers
