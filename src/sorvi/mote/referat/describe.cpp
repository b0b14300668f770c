// The meeting detail and its minutes, for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// The kind of a Punkt, whose `type` field names this enum by the text "Typ". Types here refer to
// one another through such strings, which the compiler does not check, so a rename must change the
// first argument and the uses together.
command_frame::TypeDescription Typ(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Typ", {}, {{"beslutning"}, {"oppgave"}, {"poeng"}});
}

// Used by Punkt's `sitat_status`. A Linje or Steg also carries a `sitat` but no status, so only a
// Punkt tells where its quote stands. `kort` here is a status, unrelated to Referat's text field
// of that name.
command_frame::TypeDescription QuoteStatus(command_frame::TypeRegistry& r) {
    return describe_enum(r, "QuoteStatus", {"Where a quote stands in the transcript."},
                         {{"eksakt"}, {"delvis"}, {"ikke_funnet"}, {"kort"}});
}

// Referat's `motor` has this type. Some counters in Logg are marked for one engine only, so read
// them together with it.
command_frame::TypeDescription Motor(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Motor", {"Which engine wrote the notes."},
                         {{"lokal", {"Gemma 4 E4B on the Mac."}},
                          {"claude", {"Claude Sonnet 5.5 (the user turned «Referat med Claude» on)."}}});
}

// One shape for all three lists of a Referat, with the kind kept in the item itself. An absent
// source is an empty string and not null, so test `kilde_segment` for emptiness before looking up
// its line.
command_frame::TypeDescription Punkt(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "Punkt", {"One point of the notes."},
        {{"type", "Typ"},
         {"tekst", "string"},
         {"hvem", "string"},
         {"frist", "string"},
         {"sitat", "string"},
         {"sitat_status", "QuoteStatus"},
         {"kilde_segment", "string", {"`S0123`: the segment the quote comes from, or empty."}},
         {"tid", "string", {"`mm:ss` of that segment, or empty."}},
         {"flagg", "string[]"},
         // In memory only: listed as skipped, never sent.
         {"seg", ""},
         {"vindu", ""}});
}

command_frame::TypeDescription Logg(command_frame::TypeRegistry& r) {
    // Filled in steps because the first 16 fields differ only in name within their group: 11
    // counts, then 5 times. The 12 after them are pushed one at a time, most with a description.
    std::vector<command_frame::FieldSpec> f;
    for (auto n : {"blokker", "vedtak_vinduer", "map_punkter", "poeng_inn", "poeng_ut", "omtypet", "fjernet",
                   "omskrevet", "hvem_tomt", "kall", "kall_feil"})
        f.push_back({n, "usize"});
    // Names ending in `_s` are times and may be fractional; `tema_s` further down follows the same
    // rule.
    for (auto n : {"map_s", "vedtak_s", "omskriving_s", "sammendrag_s", "total_s"}) f.push_back({n, "f64"});
    f.push_back({"sky_fjernet", "usize", {"T81 (Claude): items its guard dropped."}});
    // This description speaks for the next field too, so keep the two together.
    f.push_back({"sky_inn_tokens", "usize", {"T81 (Claude): tokens in and out of the one call."}});
    f.push_back({"sky_ut_tokens", "usize"});
    f.push_back({"prompt", "string", {"T81 (Claude): the first 12 hex digits of the prompt's sha256."}});
    // Covers the following `apne` as well. That is a count here, while Referat's `apne` holds the
    // questions themselves.
    f.push_back({"tema", "usize", {"T88: topic sections and open questions of the layout."}});
    f.push_back({"apne", "usize"});
    f.push_back({"tema_s", "f64"});
    f.push_back({"til_oppgave", "usize", {"T88b: points moved to tasks (local)."}});
    f.push_back({"dobbel", "usize", {"T88b: points or tasks that restated a decision or task nearby."}});
    f.push_back({"prat", "usize", {"T88b: small-talk points left out of the topics (local)."}});
    f.push_back({"tema_flettet", "usize", {"T88b: one-point topics folded into a neighbour (local)."}});
    f.push_back({"paastand", "usize", {"T88b: summary sentences that claimed what the lists do not hold."}});
    // The list is moved, so f must not be relied on afterwards.
    return describe_record(r, "Logg", {"Counts and times of one run (never text)."}, std::move(f));
}

// Shared by the bullets of a Seksjon and by Referat's `besluttet` and `apne`, so a change here
// reaches all three. `kilde_segment` pairs with a Replikk's `sid`: "S0012" points at the line with
// that id. Sub-bullets in `under` are bare strings, so they have no source, time or quote of their
// own and cannot nest further.
command_frame::TypeDescription Linje(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "Linje", {"One bullet of a themed section."},
        {{"tekst", "string"},
         {"beslutning", "bool", {"A decision of this meeting (a check instead of the dot)."}},
         {"tidligere", "string", {"The old value before the final decision (as «45 000 kroner»), or empty."}},
         {"under", "string[]", {"Optional sub-bullets."}},
         {"kilde_segment", "string", {"`S0012`: the transcript line it comes from, or empty."}},
         {"tid", "string", {"`mm:ss` of that line, or empty."}},
         {"sitat", "string", {"What was said (the line's text or the quote), or empty."}},
         {"flagg", "string[]"}});
}

// Has no source or time of its own; those sit on its bullets.
command_frame::TypeDescription Seksjon(command_frame::TypeRegistry& r) {
    return describe_record(r, "Seksjon", {"A themed section: a title in plain words and its bullets."},
                           {{"tittel", "string"}, {"punkter", "Linje[]"}});
}

// Close to a Punkt, but without `type`, `sitat_status` and `flagg`. An empty `hvem` is a valid
// row: the word shown for it is the page's, not a value to compare against.
command_frame::TypeDescription Steg(command_frame::TypeRegistry& r) {
    return describe_record(r, "Steg", {"One «Neste steg» row: owner first."},
                           {{"hvem", "string", {"The owner as said in the meeting, or empty (shown as «Ingen»)."}},
                            {"tekst", "string"},
                            {"frist", "string", {"Only when a deadline was said."}},
                            {"kilde_segment", "string"},
                            {"tid", "string"},
                            {"sitat", "string"}});
}

// A decision can stand here twice, as a Punkt in `beslutninger` and as a Linje in `besluttet`;
// tasks likewise in `oppgaver` and `neste_steg`. The two forms are separate values, so changing
// one leaves the other as it was.
command_frame::TypeDescription Referat(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "Referat",
        {"The finished notes.", "", "The lists (`beslutninger`, `oppgaver`, `poeng`) feed search and the MCP",
         "sync; the layout (`kort`, `seksjoner`, `besluttet`, `neste_steg`, `apne`)",
         "feeds the meeting page and the copy. Both are always filled",
         "(`oppsett::fra_lister`, `oppsett::fyll_oppsett` for stored notes)."},
        {{"sammendrag", "string", {"Two to five sentences; empty when the summary call failed its guard."}},
         {"beslutninger", "Punkt[]"},
         {"oppgaver", "Punkt[]"},
         {"poeng", "Punkt[]"},
         {"logg", "Logg"},
         {"tldr", "string", {"T81: one sentence for «1 min å lese»."}, true},
         {"kort", "string", {"T88: «Kort fortalt», two or three sentences."}, true},
         {"seksjoner", "Seksjon[]",
          {"One section per topic, in the order they came up (T88: topics only;", "T81 also had decisions here)."},
          true},
         {"besluttet", "Linje[]", {"T88: «Beslutninger»."}, true},
         {"neste_steg", "Steg[]", {"«Oppgaver» (T81: «Neste steg»), owner first."}, true},
         {"apne", "Linje[]", {"T88: «Åpne spørsmål»."}, true},
         {"oppsett", "u32", {"T88: the layout's version (`oppsett::OPPSETT`); 0 before T88."}, true},
         {"motor", "Motor", {"T81: which engine wrote it."}, true}});
}

// `taler` is an id and not a display name: match it with a Taler's `id`, and expect it to be empty
// at times. `tid` is an estimate, so link to a line by `sid` rather than by time.
command_frame::TypeDescription Replikk(command_frame::TypeRegistry& r) {
    return describe_record(r, "Replikk", {"One line of the transcript, for «Transkripsjon»."},
                           {{"tid", "string", {"`mm:ss` (or `h:mm:ss`), estimated from the word position."}},
                            {"tekst", "string"},
                            {"sid", "string", {"T81: `S0001`, what the notes link to."}},
                            {"taler", "string", {"The speaker's id, `deg` or `andre`, or empty when unknown."}}});
}

// `i_alt` counts the whole transcript, not this page. With `fra` 100 and 50 entries in `linjer`,
// the next page begins at 150.
command_frame::TypeDescription TranskriptSide(command_frame::TypeRegistry& r) {
    return describe_record(r, "TranskriptSide", {"One page of a meeting's transcript."},
                           {{"fra", "u32", {"The index of the page's first line."}},
                            {"linjer", "Replikk[]"},
                            {"i_alt", "u32", {"The number of lines in the whole transcript."}}});
}

// Lines refer to a speaker by `id` alone, so a new `navn` needs no change in the transcript.
// `farge` is the number within a token's name: 2 means `--m-spk-2`, and the range allows six
// colours.
command_frame::TypeDescription Taler(command_frame::TypeRegistry& r) {
    return describe_record(r, "Taler",
                           {"T81: one speaker of a meeting. Colours are assigned in speaking order,",
                            "«Deg» is always 0 (Skog); room for N speakers once diarization or",
                            "names come (TEARDOWN §4.1.4)."},
                           {{"id", "string"},
                            {"navn", "string", {"A name the user gave, or empty (the page then says «Deg» or «Andre»)."}},
                            {"farge", "u8", {"0 to 5, the `--m-spk-N` token."}}});
}

// `referat` and `tilbakemelding` may be null; the other texts and lists are empty instead.
// `talere` resolves the speaker ids found in `transkript`. `kopi` and `markdown` are two separate
// texts, so a change to what gets copied may concern both. The order in `lyd` carries meaning, as
// its entries have no label beyond the string.
command_frame::TypeDescription MoteDetalj(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "MoteDetalj", {"One meeting with its notes and the text the copy button copies."},
        {{"meta", "MoteMeta"},
         {"referat", "Referat | null"},
         {"kopi", "string"},
         {"notater", "string", {"T44: the user's own notes («Notater»)."}},
         {"transkript", "Replikk[]", {"T44: the transcript, once it is made (empty while recording)."}},
         {"annet_sprak", "bool",
          {"The transcript reads as another language than Norwegian, for which the minutes",
           "are written: the page says so."}},
         {"markdown", "string",
          {"T44: «Kopier som Markdown»: title and facts, the user's notes, the",
           "notes Vokra made, the transcript; empty parts left out."}},
         {"talere", "Taler[]", {"T81: the speakers in the transcript (empty when unknown)."}},
         {"lesetid_min", "u32", {"T81: «N min å lese»."}},
         {"tilbakemelding", "Tilbakemelding | null", {"T81: the thumbs the user gave, if any."}},
         {"lyd", "string[]",
          {"The meeting's tracks on disk that the page can play, the microphone's first",
           "(empty once the audio is deleted)."}}});
}

}  // namespace commands::describers
