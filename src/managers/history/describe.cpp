#include "managers/history/describe.h"

namespace catalog {
using P = Primitive;

namespace {
TypeDescription opt_of(P p) { return nullable(primitive(p)); }
// A doc text of two source lines: the second keeps its leading blank.
std::string two_lines(std::string_view first, std::string_view second) {
    return std::string(first) + "\n" + std::string(second);
}
}  // namespace

TypeDescription Describe<managers::history::HistoryEntry>::describe_type(TypeRegistry& r) {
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

TypeDescription Describe<commands::history::PaginatedHistory>::describe_type(TypeRegistry& r) {
    return register_named_type(r, "PaginatedHistory", "", [](TypeRegistry& reg) {
        return struct_of("PaginatedHistory",
                         {field("entries", list_of(Describe<managers::history::HistoryEntry>::describe_type(reg))),
                          field("has_more", primitive(P::bool_))});
    });
}

TypeDescription Describe<sorvi::stats::VokraStats>::describe_type(TypeRegistry& r) {
    return register_named_type(r, "VokraStats", "", [](TypeRegistry& reg) {
        const TypeDescription day = register_named_type(reg, "DayWords", "", [](TypeRegistry&) {
            return struct_of("DayWords", {field("day", primitive(P::string)), field("words", primitive(P::u64))});
        });
        return struct_of("VokraStats",
                         {field("wordsTotal", opt_of(P::u64)), field("wordsByDay", list_of(day)),
                          field("dictations", primitive(P::u64)), field("audioSeconds", opt_of(P::u64)),
                          field("longestDictationS", opt_of(P::u64)), field("fillersRemoved", opt_of(P::u64)),
                          field("restartsFixed", opt_of(P::u64)), field("dictionaryHits", opt_of(P::u64)),
                          field("lineBreaks", opt_of(P::u64)),
                          field("categoryShare", nullable(map_of(primitive(P::string), primitive(P::f64)))),
                          field("busiestHour", opt_of(P::u64)), field("longestStreak", opt_of(P::u64)),
                          field("currentStreak", opt_of(P::u64))});
    });
}

}  // namespace catalog
