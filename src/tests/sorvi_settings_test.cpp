/*
 * Checks how the settings record is written, read and patched, without a store or any follow-up
 * work. Writing has two forms, text in declared order and a tree with sorted keys, both compared
 * with fixture files. Reading fills in defaults for what is absent but fails the whole record on
 * one malformed value. A patch is merged into the current record and read again by the same rules,
 * so the patch tests build on what the reading tests establish.
 */
#include "sorvi/settings/sorvi_settings.h"

#include <gtest/gtest.h>

#include "platform/base/private_file.h"

#include "tests/json_leaves.h"

namespace sj = strict_json;
using namespace sorvi::settings;
namespace ts = sorvi::text_settings;

namespace {

// The default record in the page's form (declared order) and in the stored
// form (keys sorted by bytes).
std::string fixture(const char* name) {
    auto text = platform::read_file(std::string(VOKRA_SOURCE_DIR) + "/src/tests/fixtures/settings/" + name);
    EXPECT_TRUE(text) << name;
    // An unreadable file becomes an empty string, so the caller's comparison fails as well.
    // Trailing newlines are stripped because the writers put none at the end.
    std::string s = text.value_or("");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Every field away from its default.
SorviSettings every_field_changed() {
    SorviSettings s;
    // These brace lists fill the fields in declared order. If two fields of the same type swap
    // places in the struct, the code still compiles but the values reach other fields.
    s.engine = {ModelChoice::Accurate, ModelTier::Medium, 412, false, "https://filer.example.no/whisper"};
    // 0 and 4294967295 are the two ends of the 32-bit unsigned range, so the round trip also
    // covers the limits; one more, 4294967296, is refused on reading.
    s.gesture = {false, false, 0, 4294967295u, false};
    auto& t = s.text;
    t.default_level = ts::TextLevel::L4;
    t.default_style = ts::TextStyle::HeltUformell;
    t.skriftform = ts::Skriftform::Nynorsk;
    t.bokmalsform = ts::Bokmalsform::SomDuSnakker;
    t.per_category.ki_og_terminal = {ts::TextLevel::L1, ts::TextStyle::Formell, true};
    t.per_category.epost = {ts::TextLevel::L2, ts::TextStyle::Noytral, false};
    t.per_category.chat = {ts::TextLevel::L4, ts::TextStyle::Uformell, true};
    t.per_category.dokument = {ts::TextLevel::L1, ts::TextStyle::Formell, false};
    t.per_category.annet = {ts::TextLevel::L2, ts::TextStyle::Uformell, true};
    t.per_category.meldinger = {ts::TextLevel::L1, ts::TextStyle::HeltUformell, false};
    t.per_category.jobbchat = {ts::TextLevel::L2, ts::TextStyle::Formell, true};
    t.format = {ts::PercentFormat::Word, ts::MoneyFormat::KrBefore, ts::TimeFormat::Colon,
                ts::PhoneFormat::ThreeTwoThree, false, false, true, true};
    t.message_layout = {false, true, true, false, false};
    t.slik_skriver_du_valgt = true;
    s.privacy = {HistoryRetention::DontKeep, AudioRetention::Days3, true};
    s.diag = {true, "2026-12-01"};
    s.polish = {false, 900, Chain::Helhet};
    s.mote = {true, true, false};
    s.pille = {false, true, true};
    s.sky = {true, "https://sky.example"};
    s.vindu = {1.5};
    return s;
}

sj::Result<SorviSettings> read(const std::string& text) { return sj::read_text<SorviSettings>(text); }

TEST(SorviSettings, DefaultRecordWritesEveryKeyInDeclaredOrder) {
    const std::string declared = fixture("sorvi_default.json");
    // Compared as text, so key order, spacing and number format all count. A new or renamed field
    // needs both fixture files updated.
    EXPECT_EQ(sj::to_text(SorviSettings{}), declared);
    EXPECT_EQ(sj::dump(sj::to_value(SorviSettings{})), fixture("sorvi_default.sorted.json"));
    // A section written by itself must match the same section cut out of the full record. It is
    // parsed as Ordered so that the cut keeps the declared order.
    EXPECT_EQ(sj::to_text(ts::TextSettings{}), sj::dump(sj::Ordered::parse(declared)["text"]));
    // The key list has to name the sections in the order in which they are written; a new section
    // must be added here too.
    EXPECT_EQ(sj::record_keys<SorviSettings>(),
              (std::vector<std::string_view>{"engine", "gesture", "text", "privacy", "diag", "processing_mode",
                                             "polish", "mote", "pille", "sky", "vindu"}));
}

TEST(SorviSettings, EveryFieldRoundTrips) {
    // A field added to the record but left out of every_field_changed() appears below as an extra
    // equal path. processing_mode is the one expected there, because other modes read back as
    // local.
    const SorviSettings changed = every_field_changed();
    // Each leaf of the written form differs from the default's.
    EXPECT_EQ(test_json::leaves_equal_to(sj::to_value(changed), sj::to_value(SorviSettings{})),
              std::vector<std::string>{"/processing_mode"});
    // The first text has its keys in declared order, the second in sorted order; both must give
    // the same record, so reading cannot depend on key order.
    for (const auto& text : {sj::to_text(changed), sj::dump(sj::to_value(changed))}) {
        auto back = read(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, changed);
    }
}

TEST(SorviSettings, LenientReadsGiveDefaultsForWhatIsMissing) {
    struct Case {
        const char* text;
        // Edits a default record into the expected one, so a row states just the fields its text
        // should move; an empty body means the text reads as the plain defaults.
        void (*change)(SorviSettings&);
    };
    const Case cases[] = {
        {"{}", [](SorviSettings&) {}},
        {R"({"future":{"x":1},"Engine":null})", [](SorviSettings&) {}},
        {R"({"engine":{"tier":null}})", [](SorviSettings&) {}},
        {R"({"engine":{"tier":{"medium":null}}})", [](SorviSettings& s) { s.engine.tier = ModelTier::Medium; }},
        {R"({"gesture":{"no_speech_cancel_s":0}})", [](SorviSettings& s) { s.gesture.no_speech_cancel_s = 0; }},
        {R"({"processing_mode":{"cloud":{"region":"eu"}}})", [](SorviSettings&) {}},
        {R"({"processing_mode":17})", [](SorviSettings&) {}},
        {R"({"privacy":{"history_retention":"hours24"}})",
         [](SorviSettings& s) { s.privacy.history_retention = HistoryRetention::Hours24; }},
        {R"({"polish":{"budget_ms":900}})", [](SorviSettings& s) { s.polish.budget_ms = 900; }},
        {R"({"pille":[false,true]})",
         [](SorviSettings& s) {
             // The array form fills fields by position: false goes to alltid, true to valgt, and
             // the third field, which the array does not reach, keeps its default.
             s.pille.alltid = false;
             s.pille.valgt = true;
         }},
        {R"({"diag":{"consent_date":"not a date"}})", [](SorviSettings& s) { s.diag.consent_date = "not a date"; }},
        {R"({"sky":{"adresse":"ftp://x"}})", [](SorviSettings& s) { s.sky.adresse = "ftp://x"; }},
    };
    for (const auto& c : cases) {
        SorviSettings want;
        c.change(want);
        auto r = read(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, want) << c.text;
    }
}

TEST(SorviSettings, MalformedValuesFailTheRecord) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Null is accepted for an optional field such as tier but not for a plain boolean such as
    // pair_marks, nor for a whole section. A whole number written as 5.0 is still refused as a
    // float. The array forms may be shorter than the record but not longer: pille has three fields
    // and fails at 4, the record has eleven sections and fails at 12. Messages list two variants
    // with "or", and three or more after "one of".
    const Case cases[] = {
        {R"({"engine":{"tier":"large"}})", "unknown variant `large`, expected `small` or `medium`"},
        {R"({"engine":{"tier":{"medium":null,"small":null}}})", "invalid value: map, expected map with a single key"},
        {R"({"engine":{"model_choice":"Fast"}})",
         "unknown variant `Fast`, expected one of `auto`, `fast`, `accurate`"},
        {R"({"engine":{"pair_marks":"true"}})", "invalid type: string \"true\", expected a boolean"},
        {R"({"engine":{"pair_marks":null}})", "invalid type: null, expected a boolean"},
        {R"({"engine":{"speed_test_p50_ms":-3}})", "invalid value: integer `-3`, expected u32"},
        {R"({"engine":null})", "invalid type: null, expected struct EngineSettings"},
        {R"({"gesture":{"no_speech_cancel_s":5.0}})", "invalid type: floating point `5.0`, expected u32"},
        {R"({"gesture":{"max_dictation_min":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"gesture":"fast"})", "invalid type: string \"fast\", expected struct GestureSettings"},
        {R"({"privacy":{"history_retention":"hours_24"}})",
         "unknown variant `hours_24`, expected one of `hours24`, `days7`, `days30`, `dont_keep`"},
        {R"({"privacy":{"audio_retention":"days_3"}})", "unknown variant `days_3`, expected `off` or `days3`"},
        {R"({"polish":{"chain":"rask"}})", "unknown variant `rask`, expected `helhet` or `stykkevis`"},
        {R"({"pille":[true,true,true,true]})", "invalid length 4, expected fewer elements in array"},
        {R"({"sky":{"paa":"ja"}})", "invalid type: string \"ja\", expected a boolean"},
        {R"({"mote":true})", "invalid type: boolean `true`, expected struct MoteSettings"},
        {"null", "invalid type: null, expected struct SorviSettings"},
        {R"([{},{},{},{},{},"local",{},{},{},{},{},{}])", "invalid length 12, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(SorviSettings, UnknownKeysAndProcessingModeVariantsAreNotWrittenBack) {
    // All three are accepted on reading but leave no trace in the record, so the next write loses
    // them for good.
    auto r = read(R"({"processing_mode":{"cloud":null},"legacy":1,"mote":{"old":true}})");
    ASSERT_TRUE(r);
    const auto v = sj::to_value(*r);
    EXPECT_EQ(v["processing_mode"], "local");
    EXPECT_FALSE(v.contains("legacy"));
    EXPECT_FALSE(v["mote"].contains("old"));
}

TEST(SorviSettingsPatch, MergesAndRereads) {
    // alltid is already false here while valgt is still at its default. A patch that sends false
    // again must leave valgt alone, which shows that the rule looks at a change of value and not
    // at the key being present.
    SorviSettings pille_off;
    pille_off.pille.alltid = false;

    struct Case {
        const char* name;
        SorviSettings current;
        const char* patch;
        // Applied to a copy of current, not to a default record. The two null rows rebuild
        // every_field_changed() first, which is the same starting point, and then reset the one
        // part the patch names.
        void (*change)(SorviSettings&);
    };
    const Case cases[] = {
        {"empty patch", SorviSettings{}, "{}", [](SorviSettings&) {}},
        {"alltid changed sets valgt", SorviSettings{}, R"({"pille":{"alltid":false}})",
         [](SorviSettings& s) {
             s.pille.alltid = false;
             s.pille.valgt = true;
         }},
        {"alltid unchanged leaves valgt", pille_off, R"({"pille":{"alltid":false}})",
         [](SorviSettings& s) { s.pille.alltid = false; }},
        {"valgt forced even when patched off", SorviSettings{}, R"({"pille":{"alltid":false,"valgt":false}})",
         [](SorviSettings& s) {
             s.pille.alltid = false;
             s.pille.valgt = true;
         }},
        {"null resets a section", every_field_changed(), R"({"sky":null})",
         [](SorviSettings& s) { s = every_field_changed(), s.sky = {}; }},
        {"null resets a field", every_field_changed(), R"({"polish":{"enabled":null}})",
         [](SorviSettings& s) { s = every_field_changed(), s.polish.enabled.reset(); }},
        {"deep merge keeps siblings", SorviSettings{}, R"({"text":{"per_category":{"chat":{"style":"formell"}}}})",
         [](SorviSettings& s) { s.text.per_category.chat.style = ts::TextStyle::Formell; }},
        {"unknown processing mode reads local", SorviSettings{}, R"({"processing_mode":"quantum"})",
         [](SorviSettings&) {}},
        {"unknown top-level key dropped", SorviSettings{}, R"({"nytt":{"a":1}})", [](SorviSettings&) {}},
    };
    for (const auto& c : cases) {
        // Copied before the patch runs, so fields the patch does not mention are expected to keep
        // their current values and not fall back to defaults.
        SorviSettings want = c.current;
        c.change(want);
        auto r = apply_patch(c.current, sj::Value::parse(c.patch));
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, want) << c.name;
    }
}

TEST(SorviSettingsPatch, RefusesBadPatches) {
    // The first three are stopped for not being objects. The others merge without trouble and fail
    // when the merged record is read, where the reader's detailed message is replaced by one
    // general text.
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "sorvi settings patch must be a JSON object"},
        {R"("x")", "sorvi settings patch must be a JSON object"},
        {"null", "sorvi settings patch must be a JSON object"},
        {R"({"engine":{"model_choice":"huge"}})", "invalid sorvi settings patch at line 0 column 0"},
        {R"({"gesture":"x"})", "invalid sorvi settings patch at line 0 column 0"},
        {R"({"gesture":{"no_speech_cancel_s":-1}})", "invalid sorvi settings patch at line 0 column 0"},
    };
    for (const auto& [patch, error] : cases) {
        auto r = apply_patch(SorviSettings{}, sj::Value::parse(patch));
        ASSERT_FALSE(r) << patch;
        EXPECT_EQ(r.error(), error) << patch;
    }
}

}  // namespace
