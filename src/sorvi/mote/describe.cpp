// The meetings' records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// The flags about Claude are separate facts: the setting, the key and what the build may offer, so
// one being true says nothing of the others. The key itself is not part of the record, only
// whether there is one.
command_frame::TypeDescription MoteInfo(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "MoteInfo", {"What this Mac can do, for the page."},
        {{"systemlyd", "bool", {"A process tap is possible (macOS 14.2+)."}},
         {"modell", "bool",
          {"The notes' language model and its server are on disk, and no run of",
           "«Last ned referatmodell» is still going (its draft head and hearing",
           "model come after Gemma, as Stil's «Klar» waits for them too)."}},
         {"behold_lyd", "bool"},
         {"referat_claude", "bool", {"T81: «Referat med Claude» is on."}},
         {"andre_talere", "bool", {"T119: «Skill mellom talerne» is on."}},
         {"claude_nokkel", "bool", {"T81: an Anthropic key is on this Mac."}},
         {"claude_tillatt", "bool",
          {"T134: this build may offer «Referat med Claude» at all (debug only:",
           "it goes to the USA). Release: the switch is not shown."}},
         {"modell_bytes", "u64",
          {"T90: bytes «Last ned referatmodell» fetches; 0 when the notes' model",
           "is on disk (`modell` can still be false without the server binary)."}},
         {"modell_laster", "bool", {"T90: the notes' model is downloading now."}},
         {"sky", "bool", {"T111: Sky can carry a meeting (on, and signed in): no model needed."}},
         {"talermodeller", "bool",
          {"The speaker models are on disk: without them the other voices of a", "meeting are not told apart."}}});
}

// Three steps carry a value of their own: skriver, feilet and venter. The last argument, "steg",
// is also the name of the member that the job code switches on. The texts in feil and grunn are
// compared literally in jobb.cpp ("stille", "ingen_tale", "ingen_lyd", "nett", "konto"), so
// renaming one here means changing it there as well. report_progress caps prosent at 99, so
// reaching 100 is not how the end of transcription shows; the change of step is.
command_frame::TypeDescription Status(command_frame::TypeRegistry& r) {
    return describe_enum(
        r, "Status", {"Where a meeting is."},
        {{"tar_opp", {"Recording now."}},
         {"i_ko", {"Waiting for the job."}},
         {"skriver", {"Transcribing; `prosent` of the audio is done."}, {{"prosent", "u8"}}},
         {"lager_referat", {"The language model is writing the notes."}},
         {"ferdig"},
         {"feilet",
          {"`feil` is a short code for the UI: `ingen_modell`, `ingen_tale`,",
           "`ingen_lyd`, `tale_feil`, `referat_feil`, `avbrutt`, `stille`, `for_kort`",
           "(its audio kept), `skadet` (its meta.json cannot be read; its audio kept)."},
          {{"feil", "string"}}},
         {"venter",
          {"Sky cannot go on yet: the audio and what is done stay, and the job runs",
           "again when it can. `grunn` is `nett` (no contact, or the server is busy)",
           "or `konto` (signed out, or the sign-in was refused)."},
          {{"grunn", "string"}}}},
        "steg");
}

// The empty braces are the record's own text; the explanation sits at MoteMeta's tider field,
// which also allows null in place of the whole record.
command_frame::TypeDescription Tider(command_frame::TypeRegistry& r) {
    return describe_record(r, "Tider", {}, {{"tale_s", "f64"}, {"referat_s", "f64"}, {"modell", "string"}});
}

// Neither value carries data, so no tag name is passed as it is for Status. MoteMeta uses the type
// twice, once for the transcript and once for the notes, so the two can run in different places.
command_frame::TypeDescription Vei(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Vei",
                         {"T111: where a step runs. `Lokal` is the Mac (today's path), `Sky` is", "Vokra's server."},
                         {{"lokal"}, {"sky"}});
}

// Other types are referred to by their names as text ("Status", "Vei", "Tider | null"), which must
// match the names given in the functions here. Of these fields, update_meta in jobb.cpp takes
// tittel, deltakere and mappe from disk instead of from the job's copy. lyd_slettet is set by
// delete_audio once neither track gives an error, and nytt_forsok lets startup_pass delete the
// audio of a meeting without speech before it is old enough. startet is wall-clock time, since it
// is compared with the system clock there.
command_frame::TypeDescription MoteMeta(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "MoteMeta", {"A meeting's metadata (never transcript text)."},
        {{"id", "string"},
         {"tittel", "string"},
         {"startet", "i64", {"Unix ms."}},
         {"varighet_s", "f64"},
         {"status", "Status"},
         {"deltakere", "string", {"Participants as the user typed them, one per line (optional)."}, true},
         {"systemlyd", "bool", {"The system audio was recorded (false: microphone only)."}, true},
         {"behold_lyd", "bool", {"The audio is kept after the notes (the setting at the time)."}, true},
         {"lyd_slettet", "bool", {"The audio files are gone."}, true},
         {"tider", "Tider | null", {"Minutes of work per hour of meeting, for the log line and the doc."}, true},
         {"mappe", "string | null", {"T44: the folder's id (`mapper.json`), or none."}, true},
         {"tale_vei", "Vei", {"T111: where the transcript is made (decided at «Stopp» and at a", "retry)."}, true},
         {"referat_vei", "Vei", {"T111: where the notes are made."}, true},
         {"nytt_forsok", "bool",
          {"Review 19.11 (M9): «Prøv igjen» was pressed after no speech or no",
           "readable audio; the same end again lets the audio go."},
          true}});
}

// The flags separate cases that look alike on a level meter. system_stille is a track that runs
// but holds only zeros, while system_borte is one that has stopped. dempet is silence the user
// asked for; mikrofon_stille is described as excluding it, so a mute is not shown as a dead
// microphone.
command_frame::TypeDescription OpptakStatus(command_frame::TypeRegistry& r) {
    return describe_record(
        r, "OpptakStatus", {"The recording in progress, for the page's timer and level meters."},
        {{"id", "string"},
         {"tittel", "string"},
         {"sekunder", "f64"},
         {"mikrofon", "f32", {"Peaks since the last poll, 0..1."}},
         {"system", "f32"},
         {"systemlyd", "bool"},
         {"system_stille", "bool",
          {"The system track has run for SYSTEM_STILLE_ETTER_S (30 s) and held only digital silence:",
           "the permission is probably missing (there is no API to ask)."}},
         {"dempet", "bool", {"18.11: «Demp meg» is on (the microphone records silence)."}},
         {"skrivefeil", "bool",
          {"Review 19.11 (H4): the disk refused the audio (full): the rest of the", "meeting is not saved."}},
         {"system_borte", "bool",
          {"Review 19.11 (H5): the system audio stopped (the output changed) and",
           "has not started again yet; Vokra keeps trying."}},
         {"mikrofon_stille", "bool",
          {"26.11: Vokra hears nothing from the microphone (exact zeros for",
           "30 s, or it is away and being opened again), and «Demp meg» is off."}}});
}

// The two values a Tilbakemelding can hold in verdi; neither carries data.
command_frame::TypeDescription Verdi(command_frame::TypeRegistry& r) {
    return describe_enum(r, "Verdi", {}, {{"opp"}, {"ned"}});
}

// The type of grunn is a plain string, so the limit to the listed reasons is stated in the text
// and not enforced by the type. It is unrelated to the grunn of a waiting Status.
command_frame::TypeDescription Tilbakemelding(command_frame::TypeRegistry& r) {
    return describe_record(r, "Tilbakemelding", {"One meeting's feedback."},
                           {{"verdi", "Verdi"},
                            {"grunn", "string | null", {"One of [`GRUNNER`], or none."}, true},
                            {"motor", "string", {"Which engine wrote the notes («lokal», «claude»)."}, true}});
}

// One pair from SporSvar's list: in `(S0012, mm:ss)` the first part is kilde_segment and the
// second is tid, which is text and not a number of seconds.
command_frame::TypeDescription SporLinje(command_frame::TypeRegistry& r) {
    return describe_record(r, "SporLinje", {}, {{"kilde_segment", "string"}, {"tid", "string"}});
}

// The lines are sent as references, a segment and a time, without their text.
command_frame::TypeDescription SporSvar(command_frame::TypeRegistry& r) {
    return describe_record(r, "SporSvar",
                           {"«Spør om møtet»: one short answer from the transcript, with the lines it", "rests on."},
                           {{"svar", "string"},
                            {"linjer", "SporLinje[]", {"`(S0012, mm:ss)` per line the answer rests on."}}});
}

// An empty string means different things by field: in tittel it keeps the old title, in mappe it
// stands for no folder. The null that mappe also allows is therefore a third value, distinct from
// "". Participants may be separated by commas here, whereas MoteMeta describes them as one per
// line.
command_frame::TypeDescription MoteEndring(command_frame::TypeRegistry& r) {
    return describe_record(r, "MoteEndring", {"T44: what the meeting view changes while it records, or after."},
                           {{"tittel", "string", {"A new title (an empty one keeps the old)."}},
                            {"deltakere", "string", {"The participants, one per line or comma separated."}},
                            {"notater", "string | null", {"The user's own notes."}},
                            {"mappe", "string | null", {"T44: a folder id, or \"\" for no folder."}}});
}

// rolle is typed as a string, so its two allowed values are held by the text alone, unlike those
// of Verdi.
command_frame::TypeDescription ChatTur(command_frame::TypeRegistry& r) {
    return describe_record(r, "ChatTur", {"One earlier turn of the conversation."},
                           {{"rolle", "string", {"`bruker` or `assistent`."}}, {"tekst", "string"}});
}

// dato is a calendar date as text, while MoteMeta gives the start as milliseconds.
command_frame::TypeDescription ChatKilde(command_frame::TypeRegistry& r) {
    return describe_record(r, "ChatKilde", {"A meeting the answer used."},
                           {{"id", "string"}, {"tittel", "string"}, {"dato", "string", {"`2026-11-12`, the meeting's local date."}}});
}

// kilder names ChatKilde as a list, so one answer can rest on several meetings.
command_frame::TypeDescription ChatSvar(command_frame::TypeRegistry& r) {
    return describe_record(r, "ChatSvar", {"The answer and its sources."}, {{"svar", "string"}, {"kilder", "ChatKilde[]"}});
}

// The id is what MoteMeta's mappe refers to. With its prefix it is ten characters long, as in
// m_0a1b2c3d.
command_frame::TypeDescription Mappe(command_frame::TypeRegistry& r) {
    return describe_record(r, "Mappe", {"One folder."}, {{"id", "string", {"`m_` and eight hex digits."}}, {"navn", "string"}, {"opprettet", "i64", {"Unix ms."}}});
}

}  // namespace commands::describers
