/*
 * Builds descriptions of the settings types as data: names, field types and doc texts, gathered in
 * a TypeRegistry that is passed down by reference. Control starts at a Describe specialisation;
 * the one for SorviSettings adds a field per section, and the builder of a section describes its
 * own fields and calls other specialisations with the same registry for the types it shares. Field
 * and enum names are string literals, so the compiler does not compare them with the C++ settings
 * structs: a renamed or added member has to be carried over here by hand.
 */
#include "sorvi/settings/describe.h"

namespace command_frame {
using P = Primitive;
namespace ts = sorvi::text_settings;
namespace ss = sorvi::settings;

namespace {
// Shorthand for the field lists. It takes no registry, unlike the helpers for named types, so
// builders that use nothing but primitives can leave their registry parameter unnamed.
TypeDescription prim(P p) { return primitive(p); }

// A section or record of plain fields registered under its name.
TypeDescription named_struct(TypeRegistry& r, std::string_view name, std::string type_doc,
                             const std::function<std::vector<FieldDescription>(TypeRegistry&)>& fields,
                             std::source_location where = std::source_location::current()) {
    // The same name goes to the registry and to struct_of, so the two cannot drift apart. The
    // default argument for `where` is evaluated at the call of named_struct, and passing it on
    // hands the registry that place instead of this helper's own line. The lambda borrows `name`
    // and `fields` by reference, so it may run only while this call lasts and must not be kept for
    // later.
    return register_named_type(
        r, name, std::move(type_doc), [&](TypeRegistry& reg) { return struct_of(name, fields(reg)); }, where);
}

// Makes the type doc that most sections share, so that the rule about defaults is worded the same
// in each. With "engine" the first line begins "The `engine` section of `SorviSettings`" and the
// second is just "default."
std::string section_doc(std::string_view key) {
    // The key is copied into a std::string first because a string literal and a string_view cannot
    // be joined with + directly.
    return doc({"The `" + std::string(key) + "` section of `SorviSettings`; fields are always added to it with a",
                "default."});
}
}  // namespace

// Each entry pairs the name of a value with its doc text, empty where there is nothing to add. The
// enum is shared by all places that hold a style, so `helt_uformell` is a legal value in each of
// them; that it has its own effect only in Meldinger is said in its doc text and not enforced by
// the type.
TypeDescription Describe<ts::TextStyle>::describe_type(TypeRegistry& r) {
    return register_unit_enum(r, "TextStyle", "",
                              {{"formell", ""},
                               {"noytral", ""},
                               {"uformell", ""},
                               {"helt_uformell", doc({"«Små bokstaver, nesten ingen tegn» (Meldinger only, T17): a",
                                                      "lower-case start on every sentence and no full stops. Never adds a",
                                                      "word. Anywhere else it counts as Uformell."})}});
}

// The hidden level `l4` is listed with the others, so a stored or sent `l4` still fits the
// described type. Leaving it out because no ordinary control offers it would make the description
// narrower than the setting.
TypeDescription Describe<ts::TextLevel>::describe_type(TypeRegistry& r) {
    return register_unit_enum(r, "TextLevel", "",
                              {{"l1", doc({"«Nesten ordrett»."})},
                               {"l2", doc({"«Lett ryddet»."})},
                               {"l3", doc({"«Ryddet»."})},
                               {"l4", doc({"«Polert» (hidden experiment)."})}});
}

// All three fields are nullable because a row overrides each of them separately. With level `l3`
// and the other two null, the row changes the level alone, and style and small numbers still
// follow the top controls. For `small_numbers_as_words` null and false therefore differ: false
// turns it off for this category even when the general option is on.
TypeDescription Describe<ts::CategoryOverride>::describe_type(TypeRegistry& r) {
    return named_struct(r, "CategoryOverride", doc({"One «Per app» row. `None` = «Som standard» (the top control applies)."}),
                        [](TypeRegistry& reg) {
                            return std::vector{
                                field("level", nullable(Describe<ts::TextLevel>::describe_type(reg))),
                                field("style", nullable(Describe<ts::TextStyle>::describe_type(reg))),
                                field("small_numbers_as_words", nullable(prim(P::bool_)),
                                      doc({"«Små tall som ord» for this category."}))};
                        });
}

// This record is not a field of TextSettings. The answers are kept in the `per_category` rows, and
// TextSettings holds just the flag `slik_skriver_du_valgt`, so a change to a step here also
// concerns the rows that it fills.
TypeDescription Describe<ts::SlikSkriverDu>::describe_type(TypeRegistry& r) {
    return named_struct(
        r, "SlikSkriverDu",
        doc({"The four steps of «Slik skriver du». Each value fills the «Per app» rows",
             "it names; `get_slik_skriver_du` reads them back from those rows."}),
        [](TypeRegistry& reg) {
            // Called once for each of the four fields, so TextStyle is registered repeatedly in
            // one registry, as it also is from the category rows. The code relies on a repeated
            // registration under the same name being accepted.
            auto style = [&] { return Describe<ts::TextStyle>::describe_type(reg); };
            // All four steps have the full TextStyle type, although the docs of the last three
            // list three choices and leave out `helt_uformell`. The narrower choice exists in the
            // doc text alone, so the described type does not stop a caller from sending the fourth
            // value.
            return std::vector{
                field("meldinger", style(),
                      doc({"«Meldinger til venner og familie»: `noytral` («Store bokstaver og",
                           "punktum»), `uformell` («Store bokstaver, færre tegn») or",
                           "`helt_uformell` («Små bokstaver, nesten ingen tegn»)."})),
                field("jobbchat", style(), doc({"«Jobbchat»: `formell`, `noytral` or `uformell`."})),
                field("epost", style(), doc({"«E-post»: `formell`, `noytral` or `uformell`."})),
                field("ki_og_andre", style(),
                      doc({"«KI og andre apper» (KI og terminal, Dokument, Andre apper):",
                           "`formell`, `noytral` or `uformell`. KI og terminal stays code-safe."}))};
        });
}

// The result of the test, not the wish of the user: that is ModelChoice in the engine section,
// which has its own spellings (`fast`, `accurate`) and a third value, `auto`. The two enums cannot
// stand in for each other.
TypeDescription Describe<ss::ModelTier>::describe_type(TypeRegistry& r) {
    return register_unit_enum(r, "ModelTier", doc({"The model tier the speed test settled on."}),
                              {{"small", ""}, {"medium", ""}});
}

// There is no value for "default" here. The `chain` field in the polish section is nullable
// instead, and null leaves the choice to the kind of build.
TypeDescription Describe<ss::Chain>::describe_type(TypeRegistry& r) {
    return register_unit_enum(
        r, "Chain", doc({"The two dizudiv chains (T33, 30.10)."}),
        {{"helhet", doc({"Gemma 4 E4B on the whole text with a second hearing of the audio",
                         "(nb-whisper-small), guarded by the bench guard (`helhet`)."})},
         {"stykkevis", doc({"Qwen3.5-2B piece by piece, validator v4 (beta, T16)."})}});
}

// Returns the bare record without registering it under its name. The specialisation has no
// describe_type; the body of SorviSettings registers it and passes this function as the builder,
// which is how the section gets its shared type doc.
TypeDescription Describe<ts::TextSettings>::describe_body(TypeRegistry& r) {
    // Fields appear in the description in the order they are pushed.
    std::vector<FieldDescription> f;
    f.push_back(field("default_level", Describe<ts::TextLevel>::describe_type(r),
                      doc({"«Rydding» (the default for every row on «Som standard»)."})));
    f.push_back(field("default_style", Describe<ts::TextStyle>::describe_type(r), doc({"«Stil»."})));
    // Not to be confused with the next field: this one chooses between bokmål and nynorsk, while
    // the control labelled «Skriftform» on the Stil screen belongs to `bokmalsform`.
    f.push_back(field("skriftform", register_unit_enum(r, "Skriftform", "", {{"bokmal", ""}, {"nynorsk", ""}}),
                      doc({"Bokmål or nynorsk (no screen shows it yet)."})));
    f.push_back(field(
        "bokmalsform",
        register_unit_enum(r, "Bokmalsform",
                           doc({"«Skriftform» in Stil (T37): how bokmål is written. `moderat` («Moderat",
                                "bokmål», the default, also for a store from before T37) writes «jobbet»,",
                                "«fritiden» and «nettleser» for spoken «jobba», «fritida», «nettlesa»;",
                                "`som_du_snakker` keeps the forms as said (the text before T37)."}),
                           {{"moderat", ""}, {"som_du_snakker", ""}}),
        doc({"T37: «Skriftform» in Stil, «Moderat bokmål» or «Som du snakker»."})));
    // The fallback works field by field, not row by row. If `meldinger` has a level but a null
    // style, and `chat` has the style `uformell`, messages get their own level and the style
    // `uformell`; if the style in `chat` is null too, `default_style` decides. The description
    // just carries the nulls; resolving them is left to the code that reads the settings.
    f.push_back(field(
        "per_category",
        named_struct(r, "CategoryOverrides",
                     doc({"The rows of «Per app» (ARCHITECTURE §9). T17 splits «Chat» into",
                          "`meldinger` and `jobbchat`; a field left on `None` there falls back to",
                          "the old `chat` row, then to the default, so a store or a UI that only",
                          "knows `chat` keeps working for both."}),
                     [](TypeRegistry& reg) {
                         // All rows share the CategoryOverride type, so a field added to that
                         // record shows up in each category at once. The second argument may be
                         // left out for a row without a doc text.
                         auto row = [&](std::string name, std::string d = {}) {
                             return field(std::move(name), Describe<ts::CategoryOverride>::describe_type(reg),
                                          std::move(d));
                         };
                         // `chat` has to stay in the list although newer rows cover both kinds of
                         // chat, since it is the step between them and the default.
                         return std::vector{
                             row("ki_og_terminal"), row("epost"),
                             row("chat", doc({"Both chats before T17; now only their fallback."})),
                             row("dokument"), row("annet"),
                             row("meldinger", doc({"«Meldinger»: Messenger, Snapchat, WhatsApp, Meldinger, Telegram,",
                                                   "Signal, Discord."})),
                             row("jobbchat", doc({"«Jobbchat»: Slack, Teams, Google Chat."}))};
                     })));
    // Because the doc says that the first option of each row is the default, the order inside
    // these enums carries meaning: `sign`, `kroner`, `dot` and `pairs` must stay first, and a new
    // format goes after them. The order sets nothing by itself, so a changed default has to be
    // changed in the settings struct as well.
    f.push_back(field(
        "format",
        named_struct(
            r, "FormatOptions", doc({"«Flere valg» (PRD U3). Defaults are the first option of each row."}),
            [](TypeRegistry& reg) {
                // `small_numbers_as_words` is a plain bool here, while the category rows have a
                // nullable one of the same name. This is the value a row falls back to: true here
                // and false in the `epost` row gives digits in e-mail and words elsewhere, where
                // the level allows it.
                return std::vector{
                    field("percent", register_unit_enum(reg, "PercentFormat", "",
                                                        {{"sign", doc({"«25 %»."})}, {"word", doc({"«25 prosent»."})}})),
                    field("money", register_unit_enum(reg, "MoneyFormat", "",
                                                      {{"kroner", doc({"«5 000 kroner»."})},
                                                       {"kr_after", doc({"«5 000 kr»."})},
                                                       {"kr_before", doc({"«kr 5 000»."})}})),
                    field("time", register_unit_enum(reg, "TimeFormat", "",
                                                     {{"dot", doc({"«kl. 14.30»."})}, {"colon", doc({"«kl. 14:30»."})}})),
                    field("phone", register_unit_enum(reg, "PhoneFormat", "",
                                                      {{"pairs", doc({"«12 34 56 78»."})},
                                                       {"three_two_three", doc({"«123 45 678»."})}})),
                    field("group_four_digits", prim(P::bool_), doc({"«5 000» (true) or «5000»."})),
                    field("small_numbers_as_words", prim(P::bool_),
                          doc({"«Små tall som ord» default; only at «Ryddet»."})),
                    field("forget_command", prim(P::bool_), doc({"«La «Glem det» slette det du nettopp sa»."})),
                    field("chat_lowercase", prim(P::bool_), doc({"«Liten forbokstav i chat» (Uformell in Chat only)."}))};
            })));
    // The fields do not mirror the `per_category` rows one to one. Besides KI og terminal, the old
    // `chat` row is absent too, so the two chat kinds have no shared fallback here: a null in
    // `jobbchat` goes straight to the default of that kind.
    f.push_back(field(
        "message_layout",
        named_struct(r, "LayoutOverrides",
                     doc({"Greeting and sign-off on their own lines, per app kind. `None` = the",
                          "kind's default ([`message_layout_default`]). KI og terminal has no field:",
                          "it never gets a layout."}),
                     [](TypeRegistry&) {
                         // One description serves all five fields. It must be nullable, since null
                         // asks for the default of the kind while false turns the layout off.
                         const auto b = nullable(prim(P::bool_));
                         return std::vector{field("epost", b, doc({"The e-mail layout (N10)."})), field("meldinger", b),
                                            field("jobbchat", b), field("dokument", b), field("annet", b)};
                     }),
        doc({"T17: the message layout per app kind."})));
    // Records only that the choices were saved, not what they were; those are in the
    // `per_category` rows. It cannot be worked out from the rows, because a user may save answers
    // that equal the defaults.
    f.push_back(field("slik_skriver_du_valgt", prim(P::bool_),
                      doc({"T17: the user saved the four «Slik skriver du» choices (onboarding or",
                           "the card on Hjem), so the card can hide."})));
    // The name must match the one used where this body is registered, in the `text` section of
    // SorviSettings, since the two literals are written separately.
    return struct_of("TextSettings", std::move(f));
}

// Registers the name and hands over describe_body as the builder. Keeping the two apart lets a
// caller that wants the bare record ask for the body without registering SorviSettings itself.
TypeDescription Describe<ss::SorviSettings>::describe_type(TypeRegistry& r) {
    return register_named_type(r, "SorviSettings", "", describe_body);
}

// Ten of the fields are records with a registered type of their own; `processing_mode` is the
// exception, a bare enum. A new section needs its own push_back here, or it will be absent from
// the description even if the C++ struct has it.
TypeDescription Describe<ss::SorviSettings>::describe_body(TypeRegistry& r) {
    // Shared by the `diag` and `sky` builders, which capture it by reference. They must therefore
    // run before this function returns.
    const auto string = prim(P::string);
    std::vector<FieldDescription> f;
    f.push_back(field(
        "engine",
        named_struct(r, "EngineSettings", section_doc("engine"),
                     [&](TypeRegistry& reg) {
                         // `tier` and `speed_test_p50_ms` are nullable so that "never tested" can
                         // be told from a measured value; a 0 in the second would read as a result
                         // of 0 ms. `model_choice` needs no null, as `auto` is its value for no
                         // preference.
                         return std::vector{
                             field("model_choice",
                                   register_unit_enum(reg, "ModelChoice",
                                                      doc({"Which NB model the user wants. `Auto` lets the speed test decide",
                                                           "(ARCHITECTURE §4.2); «Rask» = small, «Nøyaktig» = medium (PRD U6)."}),
                                                      {{"auto", ""}, {"fast", ""}, {"accurate", ""}})),
                             field("tier", nullable(Describe<ss::ModelTier>::describe_type(reg)),
                                   doc({"Set by the onboarding tier test; `None` until it ran."})),
                             field("speed_test_p50_ms", nullable(prim(P::u32)),
                                   doc({"key-up → `text_done` p50 of the last tier test, in ms."})),
                             field("pair_marks", prim(P::bool_),
                                   doc({"Decode each piece a second time with the selected model's `marks`",
                                        "partner and merge its punctuation in (round 2). On by default."}),
                                   true),
                             field("model_file_host", nullable(prim(P::string)),
                                   doc({"The address the built-in Whisper files are fetched from by their file",
                                        "names; `None`: those models cannot be fetched. The first download of",
                                        "each file records its digest, which later downloads are checked against."}))};
                     }),
        doc({"T2 (`sorvi/models`)."})));
    f.push_back(field(
        "gesture",
        named_struct(r, "GestureSettings", section_doc("gesture"),
                     [](TypeRegistry&) {
                         // The two limits are whole numbers in different units, and only the
                         // suffix of the name tells which: 5 in `no_speech_cancel_s` is five
                         // seconds, 5 in `max_dictation_min` is 300 seconds. Being unsigned,
                         // neither can express "no limit" as a negative number.
                         return std::vector{
                             field("fn_space_lock", prim(P::bool_), doc({"fn+Space locks hands-free (PRD G2)."})),
                             field("mis_press_guard", prim(P::bool_),
                                   doc({"fn used as a modifier (fn+Delete, fn+arrows, fn+F-keys) cancels silently."})),
                             field("no_speech_cancel_s", prim(P::u32),
                                   doc({"No speech for this long after the start cancels (PRD G5)."})),
                             field("max_dictation_min", prim(P::u32), doc({"Hard cap on one dictation (PRD G5)."})),
                             field("join_space", prim(P::bool_),
                                   doc({"One leading space between back-to-back dictations into the same app."}))};
                     }),
        doc({"T3 (`sorvi/gesture_settings`)."})));
    // The one section built from a describe_body in another specialisation. It is registered
    // directly, not through named_struct, because that body already returns a finished record and
    // not a list of fields.
    f.push_back(field("text",
                      register_named_type(r, "TextSettings", section_doc("text"),
                                          Describe<ts::TextSettings>::describe_body),
                      doc({"T4 (`sorvi/text_settings`)."})));
    f.push_back(field(
        "privacy",
        named_struct(r, "PrivacySettings", section_doc("privacy"),
                     [](TypeRegistry& reg) {
                         // The periods are fixed names and not numbers, so a new period means a
                         // new enum value here and in the C++ enum. Storing nothing is spelled
                         // differently in the two: `dont_keep` for text, `off` for audio.
                         return std::vector{
                             field("history_retention",
                                   register_unit_enum(reg, "HistoryRetention", doc({"«Behold tekst»."}),
                                                      {{"hours24", ""},
                                                       {"days7", ""},
                                                       {"days30", ""},
                                                       {"dont_keep", doc({"«Ikke lagre»."})}})),
                             field("audio_retention",
                                   register_unit_enum(reg, "AudioRetention", doc({"«Behold lydopptak»."}),
                                                      {{"off", doc({"«Av»: audio is never written to disk."})},
                                                       {"days3", ""}})),
                             field("learn_from_corrections", prim(P::bool_),
                                   doc({"«Lær av rettingene dine» (T31, `sorvi::auto_rett`): read the text",
                                        "field again after a paste and keep the owner's edit as a correction.",
                                        "Off until the user turns it on."}))};
                     }),
        doc({"T4 (`sorvi/privacy_settings`)."})));
    f.push_back(field(
        "diag",
        named_struct(r, "DiagSettings", section_doc("diag"),
                     [&](TypeRegistry&) {
                         // `consent_date` is described as any string or null. The ISO form is a
                         // convention stated in the doc text, so whoever writes the field has to
                         // keep it.
                         return std::vector{
                             field("save_latency", prim(P::bool_),
                                   doc({"«Lagre ventetider på denne maskinen». Off until the testavtale tick",
                                        "(PRD B1) turns it on. Also gates Debug-level file logging (R8)."})),
                             field("consent_date", nullable(string),
                                   doc({"The date of the testavtale tick (ISO date), shown in Personvern."}))};
                     }),
        doc({"T2 (`sorvi/latency`)."})));
    // An enum with a single value still gets a named type, so a second mode can be added without
    // changing the shape of the field. Loading unknown values as `Local` is the work of the code
    // that reads the store, not of this description.
    f.push_back(field("processing_mode",
                      register_unit_enum(r, "ProcessingMode",
                                         doc({"Processing mode. Unknown stored values (for example a later",
                                              "`Eea { .. }` read by this build) load as `Local`, never as an error."}),
                                         {{"local", ""}}),
                      doc({"T6 (`sorvi/processing`)."})));
    // The type doc is written out because it names T8 as well; a change to the wording in
    // section_doc does not reach it.
    f.push_back(field(
        "polish",
        named_struct(r, "PolishSettings",
                     doc({"The `polish` section of `SorviSettings` (T8); fields are always added to it with a",
                          "default."}),
                     [](TypeRegistry& reg) {
                         // `enabled` has three states. Null on a Mac with 16 GB means on and on
                         // one with 8 GB means off, while a stored true or false holds on both.
                         // Writing the worked-out default back as true or false would turn it into
                         // a choice by the user. The last argument of `budget_ms` belongs to the
                         // call of field and is not the budget, which is a number of milliseconds.
                         return std::vector{
                             field("enabled", nullable(prim(P::bool_)),
                                   doc({"«Dizudiv»: polish the rules text with the local model. `None` = the",
                                        "default: on with 12 GB of RAM or more, off on 8 GB Macs (T12: about",
                                        "1.7 GB more while it runs). It only runs once the model is downloaded."})),
                             field("budget_ms", prim(P::u32), doc({"Hard time budget after the rules text, in ms."}),
                                   true),
                             field("chain", nullable(Describe<ss::Chain>::describe_type(reg)),
                                   doc({"Which dizudiv (T33). `None` = the default: the whole-text chain in",
                                        "the dev build, the piecewise one in a release build."}))};
                     }),
        doc({"T8 (`sorvi/polish`): the dizudiv."})));
    f.push_back(field(
        "mote",
        named_struct(r, "MoteSettings", doc({"`AppSettings.sorvi.mote`."}),
                     [](TypeRegistry&) {
                         // None of these switches is nullable, so the description cannot tell an
                         // untouched switch from one set to its default value. The defaults named
                         // in the docs come from the settings struct and differ: `andre_talere`
                         // starts on, `referat_claude` off.
                         return std::vector{
                             field("behold_lyd", prim(P::bool_),
                                   doc({"Keep the audio after the notes are made (off: it is deleted)."})),
                             field("referat_claude", prim(P::bool_),
                                   doc({"T81: «Referat med Claude». The transcript text goes to Anthropic for",
                                        "the notes and «Spør om møtet». Off until the user turns it on."})),
                             field("andre_talere", prim(P::bool_),
                                   doc({"T119: «Skill mellom talerne», «Andre» split into «Andre 1..n» from",
                                        "the system audio, on the Mac (`talerskille`). On by default."}))};
                     }),
        doc({"T40 (`sorvi/mote`): the meeting notetaker."})));
    f.push_back(field(
        "pille",
        named_struct(r, "PilleSettings", section_doc("pille"),
                     [](TypeRegistry&) {
                         // `alltid` and `valgt` must be read and written together. With `alltid`
                         // false and `valgt` false the user has not chosen, so the default applies
                         // and the pill shows; with `alltid` false and `valgt` true the user has
                         // hidden it. Saving a new `alltid` without setting `valgt` would let the
                         // default override it.
                         return std::vector{
                             field("alltid", prim(P::bool_),
                                   doc({"«Vis Vokra-pillen hele tida»: the rest pill at the bottom of the",
                                        "screen (or the right edge) while nothing records, hidden in",
                                        "full-screen apps. T82: on by default"})),
                             field("valgt", prim(P::bool_),
                                   doc({"T82: the user set `alltid` themselves (the switch or «Skjul",
                                        "pillen»). Until then the default applies, also to a store written",
                                        "before T82."})),
                             field("hoyre", prim(P::bool_),
                                   doc({"T82: the rest pill sits at the right edge of the screen (dragged",
                                        "there), not at the bottom. With the rest pill on, a dictation shows",
                                        "there too; a meeting stays bottom centre."}))};
                     }),
        doc({"T63 (`sorvi/pille_settings`): the pill."})));
    f.push_back(field(
        "sky",
        named_struct(r, "SkySettings", "",
                     [&](TypeRegistry&) {
                         // Here null itself means "not chosen", so no companion flag is needed as
                         // in the `pille` section. Replacing null by false would switch Sky off
                         // for users who never touched it. The address is typed as a plain string;
                         // the demand for https or loopback is not part of the type and has to be
                         // checked where the address is used.
                         return std::vector{
                             field("paa", nullable(prim(P::bool_)),
                                   doc({"«Sky» as the user set it. `None` (the default): Sky, unless this Mac",
                                        "already writes with its own model ([`SkySettings::i_bruk`])."})),
                             field("adresse", nullable(string),
                                   doc({"The server's base address; `None` is [`STANDARD_ADRESSE`]. Not in",
                                        "the UI. Must be `https://`, or `http://` on loopback (the mock)."}))};
                     }),
        doc({"T93/T98 (`sorvi/sky`): «Sky», dictation through Vokra's server.",
             "Unset: on, unless this Mac already writes with its own model."})));
    f.push_back(field(
        "vindu",
        named_struct(r, "VinduSettings", section_doc("vindu"),
                     [](TypeRegistry&) {
                         // A factor and not a percentage, so 1.25 is a quarter larger than normal
                         // and 125 would be far out of scale. The type sets no bounds. The braces
                         // give a vector holding this one field.
                         return std::vector{field("zoom", prim(P::f64),
                                                  doc({"The main window's zoom, 1 its own size (the View menu and",
                                                       "Ctrl+plus, Ctrl+minus, Ctrl+0); the desktop's text scaling",
                                                       "comes on top."}))};
                     }),
        doc({"The main window."})));
    // The local list is moved, not copied, so nothing may be added to it after this point. The
    // name repeats the one in describe_type and has to stay equal to it.
    return struct_of("SorviSettings", std::move(f));
}

}  // namespace command_frame
