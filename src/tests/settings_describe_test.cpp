// The settings' type descriptions for the page.
#include <gtest/gtest.h>

#include "golden.h"
#include "settings/commands.h"
#include "settings/defaults.h"
#include "settings/describe.h"
#include "sorvi/settings/describe.h"

using namespace command_frame;
namespace ss = sorvi::settings;
namespace ts = sorvi::text_settings;

namespace {

// Names are listed in the order the registry stores them: a type comes after the types its fields
// refer to, so CategoryOverride stands before CategoryOverrides and SorviSettings closes the list.
// A new field type has to be entered at the place where the walk over the fields first meets it.
const std::vector<std::string> kSorviOrder = {
    "ModelChoice",    "ModelTier",       "EngineSettings", "GestureSettings", "TextLevel",       "TextStyle",
    "Skriftform",     "Bokmalsform",     "CategoryOverride", "CategoryOverrides", "PercentFormat", "MoneyFormat",
    "TimeFormat",     "PhoneFormat",     "FormatOptions",  "LayoutOverrides", "TextSettings",    "HistoryRetention",
    "AudioRetention", "PrivacySettings", "DiagSettings",   "ProcessingMode",  "Chain",           "PolishSettings",
    "MoteSettings",   "PilleSettings",   "SkySettings",    "VinduSettings",   "SorviSettings"};

// The types that AppSettings brings besides the SorviSettings group. These 21, the 29 above and
// AppSettings itself make the 51 that the first test counts.
const std::vector<std::string> kAppOrder = {
    "ShortcutBinding", "ShortcutActivation", "SoundTheme", "OverlayPosition", "LogLevel", "ModelUnloadTimeout",
    "RecordingRetentionPeriod", "PasteMethod", "ClipboardHandling", "AutoSubmitKey", "PostProcessApiFormat",
    "PostProcessProvider", "SecretMap", "LLMPrompt", "Theme", "KeyboardImplementation", "TypingTool",
    "ChineseScript", "TranscribeAcceleratorSetting", "VadBackend", "OverlayStyle"};

// Looks a type up by name and unwraps it as a struct. std::get throws when the type is of another
// kind, so each call also checks the kind. The result refers to what the registry holds and is for
// use while that registry lives.
const StructType& struct_named(const TypeRegistry& r, std::string_view name) {
    const auto* t = r.find(name);
    EXPECT_NE(t, nullptr) << name;
    return std::get<StructType>(t->inner.kind);
}

const EnumType& enum_named(const TypeRegistry& r, std::string_view name) {
    return std::get<EnumType>(r.find(name)->inner.kind);
}

// Works on references only: std::get throws if the description was written out in place, so a call
// here also checks that a field points to a registered type.
std::string ref_name(const TypeDescription& t) { return std::get<ReferenceType>(t.kind).name; }

// Describing a type hands back a reference, while the body goes into the registry under its name.
// The test therefore checks the two apart: first the reference, then the stored order, then the
// fields found through the registry.
TEST(SettingsTypes, AppSettingsRegistersFiftyOneTypesInOrderEachOnce) {
    TypeRegistry r;
    auto ref = Describe<settings::AppSettings>::describe_type(r);
    EXPECT_EQ(ref_name(ref), "AppSettings");
    std::vector<std::string> expected = kAppOrder;
    expected.insert(expected.end(), kSorviOrder.begin(), kSorviOrder.end());
    expected.push_back("AppSettings");
    // Comparing the whole list catches a type that is missing, stored twice or moved, which the
    // count on the next line could not tell apart.
    EXPECT_EQ(r.stored_order(), expected);
    EXPECT_EQ(r.size(), 51u);

    const auto& app = struct_named(r, "AppSettings");
    // This has to be an ASSERT: the lines below index the fields up to 56, and a shorter list
    // would be read past its end.
    ASSERT_EQ(app.fields.size(), 66u);
    std::vector<std::string> names;
    for (const auto& f : app.fields) {
        names.push_back(f.name);
        EXPECT_TRUE(f.optional) << f.name;
        EXPECT_FALSE(f.flatten);
        EXPECT_FALSE(f.deprecated);
        EXPECT_TRUE(f.type);
    }
    const auto& keys = settings::app_settings_keys();
    // Ties the description to the key list that the settings code keeps itself. A field added to
    // one and not the other, or in another place, fails here.
    EXPECT_EQ(names, std::vector<std::string>(keys.begin(), keys.end())) << "the record's own keys, in order";

    // Field 57 is a nullable list, 39 the named SecretMap, 40 an unnamed map.
    EXPECT_TRUE(std::holds_alternative<ListType>((*std::get<NullableType>(app.fields[56].type->kind).inner).kind));
    // The numbers in the comment above count from one and the indexes from zero, so field 39 is
    // index 38. Inserting a field earlier in the record shifts all of these.
    EXPECT_EQ(ref_name(*app.fields[38].type), "SecretMap");
    EXPECT_TRUE(std::holds_alternative<MapType>(r.find("SecretMap")->inner.kind));
    EXPECT_TRUE(std::holds_alternative<MapType>(app.fields[39].type->kind));
    EXPECT_EQ(app.fields[5].doc, "") << "no doc is an empty doc";

    // Whether a field is optional is settled per struct: AppSettings has no required field,
    // ShortcutBinding has no optional one, and PostProcessProvider mixes them, with three required
    // fields followed by four optional ones.
    for (const auto& f : struct_named(r, "ShortcutBinding").fields) EXPECT_FALSE(f.optional) << f.name;
    std::vector<bool> optional;
    for (const auto& f : struct_named(r, "PostProcessProvider").fields) optional.push_back(f.optional);
    EXPECT_EQ(optional, (std::vector<bool>{false, false, false, true, true, true, true}));

    // A second description finds everything and builds nothing.
    auto again = Describe<settings::AppSettings>::describe_body(r);
    // describe_body returns the body rather than a reference, so it can be compared with the
    // stored one. The nested types are already registered, which is why the count stays at 51.
    EXPECT_EQ(r.stored_order().size(), 51u);
    EXPECT_EQ(again, r.find("AppSettings")->inner);
}

// Names alone do not identify a type. A struct called ShortcutBinding is registered first, and
// describing AppSettings must neither reuse it nor overwrite it.
TEST(SettingsTypes, ATypeOfTheSameNameElsewhereIsAnotherType) {
    TypeRegistry r;
    auto other = register_named_type(r, "ShortcutBinding", "held",
                                      [](TypeRegistry&) { return struct_of("ShortcutBinding", {}); });
    Describe<settings::AppSettings>::describe_type(r);
    // Field 1 is a map whose values are bindings. Its reference shows the same name as the type
    // registered above but has to carry another id.
    const auto& bindings = std::get<MapType>(struct_named(r, "AppSettings").fields[1].type->kind);
    EXPECT_EQ(ref_name(*bindings.value), "ShortcutBinding");
    EXPECT_NE(std::get<ReferenceType>(bindings.value->kind).id, std::get<ReferenceType>(other.kind).id);
    std::size_t held = 0;
    // The comparison adds 1 for each id with this name: one for the type registered by hand and
    // one for the settings' own, which gives 2.
    for (const auto& [id, t] : r.types()) held += id.name == "ShortcutBinding";
    EXPECT_EQ(held, 2u);
}

TEST(SettingsTypes, SorviSettingsRegistersTwentyNineTypes) {
    TypeRegistry r;
    Describe<ss::SorviSettings>::describe_type(r);
    // The same list is the tail of the AppSettings order, so the group stands on its own and pulls
    // in nothing from the other list.
    EXPECT_EQ(r.stored_order(), kSorviOrder);

    for (const auto& f : struct_named(r, "CategoryOverrides").fields) EXPECT_EQ(ref_name(*f.type), "CategoryOverride");
    EXPECT_EQ(struct_named(r, "CategoryOverrides").fields.size(), 7u);

    // Gathers the optional fields of all registered structs as "Struct.field", so that a field
    // made optional by accident shows up by name. The expected list is compared in order and thus
    // also depends on the order in which r.types() is walked.
    std::vector<std::string> optional;
    for (const auto& [id, named] : r.types()) {
        // get_if gives null for enums and other kinds, which are passed over here; std::get would
        // throw on the first of them.
        if (auto* s = std::get_if<StructType>(&named->inner.kind))
            for (const auto& f : s->fields)
                if (f.optional) optional.push_back(s->name + "." + f.name);
    }
    EXPECT_EQ(optional, (std::vector<std::string>{"EngineSettings.pair_marks", "PolishSettings.budget_ms"}));
    EXPECT_EQ(r.find("SorviSettings")->doc, "");
    EXPECT_EQ(r.find("SkySettings")->doc, "");
    EXPECT_EQ(r.find("TextStyle")->doc, "");
    // The doc text is kept as written: each line has its leading space, the lines are joined by a
    // newline, and none follows the last.
    EXPECT_EQ(struct_named(r, "SorviSettings").fields[9].doc,
              " T93/T98 (`sorvi/sky`): «Sky», dictation through Vokra's server.\n"
              " Unset: on, unless this Mac already writes with its own model.");

    std::vector<std::string> format;
    for (const auto& f : struct_named(r, "FormatOptions").fields) format.push_back(f.name);
    // Pins two neighbouring fields by position, since swapping them would change the description
    // without changing its size.
    EXPECT_EQ(format[6], "forget_command");
    EXPECT_EQ(format[7], "chat_lowercase");
}

TEST(SettingsTypes, SlikSkriverDuBringsTextStyleOnly) {
    TypeRegistry r;
    Describe<ts::SlikSkriverDu>::describe_type(r);
    EXPECT_EQ(r.stored_order(), (std::vector<std::string>{"TextStyle", "SlikSkriverDu"}));
    // Describing the same type again finds both entries in place, so the size stays at 2.
    Describe<ts::SlikSkriverDu>::describe_type(r);
    EXPECT_EQ(r.size(), 2u);
    for (const auto& f : struct_named(r, "SlikSkriverDu").fields) {
        EXPECT_EQ(ref_name(*f.type), "TextStyle");
        EXPECT_FALSE(f.optional);
    }
}

// Each description offers exactly the strings its JSON form reads and writes.
template <class E>
std::vector<std::string> json_names() {
    std::vector<std::string> out;
    for (auto n : strict_json::enum_spec<E>().names) out.emplace_back(n);
    return out;
}

// Two separate sources are compared: the variants in the type description and the names the JSON
// code uses. Only the enums in the table are checked, so a new enum needs a row of its own.
// SlikSkriverDu is described as well, into the same registry.
TEST(SettingsTypes, EnumerationsOfferTheStoredStrings) {
    TypeRegistry r;
    Describe<settings::AppSettings>::describe_type(r);
    Describe<ts::SlikSkriverDu>::describe_type(r);
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"ShortcutActivation", json_names<settings::ShortcutActivation>()},
        {"SoundTheme", json_names<settings::SoundTheme>()},
        {"OverlayPosition", json_names<settings::OverlayPosition>()},
        {"LogLevel", json_names<settings::LogLevel>()},
        {"ModelUnloadTimeout", json_names<settings::ModelUnloadTimeout>()},
        {"RecordingRetentionPeriod", json_names<settings::RecordingRetentionPeriod>()},
        {"PasteMethod", json_names<settings::PasteMethod>()},
        {"ClipboardHandling", json_names<settings::ClipboardHandling>()},
        {"AutoSubmitKey", json_names<settings::AutoSubmitKey>()},
        {"PostProcessApiFormat", json_names<settings::PostProcessApiFormat>()},
        {"Theme", json_names<settings::Theme>()},
        {"KeyboardImplementation", json_names<settings::KeyboardImplementation>()},
        {"TypingTool", json_names<settings::TypingTool>()},
        {"ChineseScript", json_names<settings::ChineseScript>()},
        {"TranscribeAcceleratorSetting", json_names<settings::TranscribeAcceleratorSetting>()},
        {"VadBackend", json_names<settings::VadBackend>()},
        {"OverlayStyle", json_names<settings::OverlayStyle>()},
        {"ModelChoice", json_names<ss::ModelChoice>()},
        {"ModelTier", json_names<ss::ModelTier>()},
        {"HistoryRetention", json_names<ss::HistoryRetention>()},
        {"AudioRetention", json_names<ss::AudioRetention>()},
        {"Chain", json_names<ss::Chain>()},
        {"ProcessingMode", json_names<ss::ProcessingMode>()},
        {"TextLevel", json_names<ts::TextLevel>()},
        {"TextStyle", json_names<ts::TextStyle>()},
        {"Skriftform", json_names<ts::Skriftform>()},
        {"Bokmalsform", json_names<ts::Bokmalsform>()},
        {"PercentFormat", json_names<ts::PercentFormat>()},
        {"MoneyFormat", json_names<ts::MoneyFormat>()},
        {"TimeFormat", json_names<ts::TimeFormat>()},
        {"PhoneFormat", json_names<ts::PhoneFormat>()},
    };
    for (const auto& [name, stored] : cases) {
        std::vector<std::string> offered;
        for (const auto& v : enum_named(r, name).variants) {
            offered.push_back(v.name);
            // A skipped variant would be absent from the page's type although its string can be
            // stored.
            EXPECT_FALSE(v.skip);
        }
        // Equality of the vectors covers the order of the names too, not just the set.
        EXPECT_EQ(offered, stored) << name;
    }
    EXPECT_EQ(enum_named(r, "TextStyle").variants[0].doc, "");
}

TEST(SettingsTypes, TheDescriptionsMatchTheGoldenFile) {
    TypeRegistry r;
    Describe<settings::AppSettings>::describe_type(r);
    Describe<ts::SlikSkriverDu>::describe_type(r);
    // Both roots go into one registry before it is written out, so the golden file holds a single
    // set of types for the two.
    golden::expect_matches(to_json(r), "settings_types.json");
}

TEST(SettingsPageForms, DefaultsMatchTheGoldenFiles) {
    // The record goes through its text form and is parsed into ordered_json, which keeps the
    // members in written order. A change in the order of keys therefore counts as a difference.
    nlohmann::ordered_json sorvi = nlohmann::ordered_json::parse(strict_json::to_text(ss::SorviSettings{}));
    golden::expect_matches(sorvi, "sorvi_settings_default.json");

    // The version and the system's script vary by build and machine.
    settings::AppSettings s = settings::get_default_settings();
    s.whats_new_last_seen_version = "<version>";
    s.chinese_script = settings::ChineseScript::AsTranscribed;
    // A key is filled in so that the golden file also fixes what page_form does with a provider
    // that has one; the defaults alone would not exercise that.
    s.post_process_api_keys["apple_intelligence"] = "sk-not-shown";
    golden::expect_matches(settings::page_form(s), "app_settings_default.json");
}

}  // namespace
