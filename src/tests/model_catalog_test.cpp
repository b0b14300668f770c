// The model records, the embedded catalogue and its entries, the product
// model list and the machine tier.
#include <gtest/gtest.h>

#include <cstring>

#include "catalog/catalog.h"
#include "command_frame/type_registry.h"
#include "managers/model/model_info.h"
#include "settings/defaults.h"
#include "sorvi/models/models.h"

namespace {
using namespace managers::model;
using catalog::Catalog;
using catalog::CatalogModel;

TEST(ModelRecords, JsonFormsOfTheThreeSources) {
    // A source with fields is an object with the variant's name as its one key, while Local, which
    // has none, is a bare string. A missing sha256 is written as null, not left out.
    struct Case {
        ModelSource source;
        const char* json;
    } cases[] = {
        {UrlSource{"https://x/a.bin", std::nullopt}, R"({"Url":{"url":"https://x/a.bin","sha256":null}})"},
        {UrlSource{"https://x/a.bin", std::string(64, 'a')},
         R"({"Url":{"url":"https://x/a.bin","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})"},
        {HuggingFaceSource{"acme/tiny", "main"}, R"({"HuggingFace":{"repo_id":"acme/tiny","revision":"main"}})"},
        {LocalSource{}, R"("Local")"},
    };
    // Checked in both directions, so a change to the writer that the reader does not follow is
    // caught here.
    for (const auto& c : cases) {
        EXPECT_EQ(strict_json::to_text(c.source), c.json);
        auto back = strict_json::read_text<ModelSource>(c.json);
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(*back, c.source);
    }
}

TEST(ModelRecords, ModelInfoKeepsItsKeyOrderAndShortFloats) {
    ModelInfo m;
    m.id = "small";
    m.accuracy_score = 0.6f;
    m.speed_score = 0.85f;
    // One byte short of 1,048,576, so rounding down gives 0; rounding to nearest would give 1.
    m.size_mb = size_in_mb(1'048'575);
    auto o = strict_json::write(m);
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    // The order is part of the format, and a vector comparison catches a moved key as well as a
    // missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "filename", "source", "size_mb",
                                              "is_downloaded", "is_downloading", "partial_size", "accuracy_score",
                                              "speed_score", "supports_translation", "is_recommended",
                                              "supported_languages", "supports_language_selection", "is_custom",
                                              "supports_streaming", "supports_language_detection"}));
    const auto text = strict_json::dump(o);
    // Floats are written in the shortest form that reads back as the same float. Widened to double
    // first, 0.6f would come out as 0.6000000238418579.
    EXPECT_NE(text.find(R"("accuracy_score":0.6,"speed_score":0.85)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("size_mb":0)"), std::string::npos);
    auto back = strict_json::read_text<ModelInfo>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(ModelRecords, TypeDescriptionsJoinTheRegistry) {
    command_frame::TypeRegistry reg;
    // Describing ModelInfo also has to bring in ModelSource, the type of one of its fields: the
    // test asks for it below without describing it itself.
    command_frame::Describe<ModelInfo>::describe_type(reg);
    command_frame::Describe<RetiredModel>::describe_type(reg);
    ASSERT_NE(reg.find("ModelSource"), nullptr);
    EXPECT_EQ(reg.find("ModelSource")->doc,
              " Where a model comes from and how Orvik obtains it — the routing discriminant\n"
              " for downloading and on-disk resolution.");
    const auto source = command_frame::to_json(reg.find("ModelSource")->inner).dump();
    EXPECT_NE(source.find(R"("name":"sha256","doc":" Expected SHA-256 for integrity verification; `None` skips it.")"),
              std::string::npos);
    EXPECT_NE(source.find(R"("name":"Local")"), std::string::npos);
    ASSERT_NE(reg.find("ModelInfo"), nullptr);
    // The same 18 fields as in the key list of the test above; a new field has to be added in both
    // places.
    EXPECT_EQ(std::get<command_frame::StructType>(reg.find("ModelInfo")->inner.kind).fields.size(), 18u);
    EXPECT_EQ(reg.find("RetiredModel")->doc, " A retired ONNX model found on disk.");
}

// A catalogue document with the given models (and optional results).
std::string doc(const std::string& models, const std::string& extra = "") {
    // The pieces are pasted in as raw JSON. extra lands after the models array, so it must bring
    // its own leading comma.
    return R"({"schema":2,"transcribeEngine":"0.4.0","models":[)" + models + "]" + extra + "}";
}

// languages, files and caps are raw JSON, while the other arguments go between quotes without
// escaping. The record leaves out minEngine, and the default caps leave out timestamps;
// DefaultsOfOptionalKeys relies on both gaps.
std::string model(const std::string& id, const std::string& role, const std::string& languages,
                  const std::string& files, const std::string& quant = "Q8_0", const std::string& caps =
                      R"({"streaming":false,"translate":false,"languageDetection":false})",
                  const std::string& description = "") {
    return R"({"id":")" + id + R"(","name":"N )" + id + R"(","description":")" + description +
           R"(","repository":"org/)" + id + R"(-gguf","revision":"r","family":"f","languages":)" + languages +
           R"(,"capabilities":)" + caps + R"(,"quant":")" + quant + R"(","role":")" + role + R"(","files":)" +
           files + "}";
}

// The sha256 is a placeholder and not a digest. Parsing accepts it, so its form is not checked at
// that stage.
std::string file(const std::string& name, std::uint64_t size) {
    return R"({"filename":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":"x"})";
}

TEST(Catalogue, TheEmbeddedDocumentReads) {
    const Catalog& c = catalog::catalog();
    ASSERT_EQ(c.models.size(), 76u);
    EXPECT_EQ(c.models.front().id, "parakeet-unified-en-0.6b");
    EXPECT_EQ(c.models.back().id, "whisper-tiny.en");
    const auto& langs = catalog::supported_languages();
    for (const char* code : {"nb", "nn", "fil", "he", "jv", "yue", "haw", "en"}) EXPECT_TRUE(langs.contains(code)) << code;
    // The code no is folded into nb, as UsableSpeechModelsAndTheLanguageSet shows, so it must not
    // turn up beside it.
    EXPECT_FALSE(langs.contains("no"));
    EXPECT_FALSE(langs.contains("ab"));  // the language detector's languages are not speech models'
    // One usable model: the one whose files the document holds.
    const auto& entries = catalog::catalog_entries();
    ASSERT_EQ(entries.size(), 1u);
    // The default id is the repository followed by the file name, and it picks the Q8_0 file
    // although the list starts with F32.
    EXPECT_EQ(entries[0].default_id, "orvik-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
    EXPECT_EQ(entries[0].files.front().quant, "F32");
    EXPECT_EQ(entries[0].files.back().quant, "Q4_K_M");
    EXPECT_EQ(entries[0].curated_rank, 1u);
    EXPECT_FLOAT_EQ(entries[0].speed_score, 0.96f);     // 1 - e^(-25.28/8)
    EXPECT_FLOAT_EQ(entries[0].accuracy_score, 0.77f);  // e^(-3.99/15)
}

TEST(Catalogue, RefusesDocumentsThatDoNotMatchTheSchema) {
    struct Case {
        std::string text;
        std::string message_start;
    } cases[] = {
        {R"({"schema":3,"transcribeEngine":"0.4.0","models":[]})",
         "assertion `left == right` failed: bundled catalog.json has an unsupported schema\n  left: 3\n right: 2"},
        {R"({"schema":2,"models":[]})",
         "bundled catalog.json is valid JSON matching the catalog schema: missing field `transcribeEngine`"},
        {R"({"schema":2,"schema":2,"transcribeEngine":"0.4.0","models":[]})",
         "bundled catalog.json is valid JSON matching the catalog schema: duplicate field `schema`"},
        {doc(model("a", "asr", "[]", "{}")) + "x", "bundled catalog.json is valid JSON matching the catalog schema: "},
        {doc(model("a", "asr", "[]", R"({"Q8_0":{"filename":"a","size":-1,"sha256":"x"}})")),
         "bundled catalog.json is valid JSON matching the catalog schema: invalid value: integer `-1`"},
    };
    for (const auto& c : cases) {
        auto r = catalog::parse_catalog(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    }
}

TEST(Catalogue, DefaultsOfOptionalKeys) {
    // Results are held by id without a check against the models: b has results but no model.
    // Missing accuracy reads as empty, a missing figure as absent, and an id without results gives
    // a null pointer.
    auto c = catalog::parse_catalog(doc(model("a", "asr", R"(["en"])", "{}"),
                                        R"(,"results":{"a":{},"b":{"performance":{}}})"));
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->models[0].capabilities.timestamps);
    EXPECT_FALSE(c->models[0].minEngine);
    EXPECT_TRUE(c->results_of("a")->accuracy.empty());
    EXPECT_FALSE(c->results_of("b")->performance.accelerated);
    EXPECT_EQ(c->results_of("zzz"), nullptr);
    auto bare = catalog::parse_catalog(doc(""));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->results.empty());
    EXPECT_TRUE(catalog::entries_of(*bare).empty());
}

TEST(Catalogue, UsableSpeechModelsAndTheLanguageSet) {
    const std::string q8 = R"({"Q8_0":)" + file("m.gguf", 10) + "}";
    // A model is usable when its role is asr and it has a Q8_0 file whose name has no slash. So
    // noquant, slash and nofiles drop out along with the diarize and vad models, while otherslash
    // stays because its slash is in the F16 name.
    auto c = catalog::parse_catalog(doc(
        model("asr", "asr", R"(["EN_US","no","iw-IL","tl","jw","yue",""])", q8) + "," +
        model("diar", "diarize", R"(["sv"])", q8) + "," + model("vad", "vad", "[]", q8) + "," +
        model("noquant", "asr", R"(["de"])", R"({"F16":)" + file("m.gguf", 10) + "}") + "," +
        model("slash", "asr", "[]", R"({"Q8_0":)" + file("sub/m.gguf", 10) + "}") + "," +
        model("otherslash", "asr", "[]", R"({"Q8_0":)" + file("ok.gguf", 10) + R"(,"F16":)" + file("a/b.gguf", 20) + "}") +
        "," + model("nofiles", "asr", "[]", "{}")));
    ASSERT_TRUE(c) << c.error();
    // The language set is wider than the usable models: de comes from noquant, which has no Q8_0
    // file. sv is absent because its model does not have the asr role. Regions are cut off and old
    // codes replaced, so EN_US gives en, iw-IL gives he, tl gives fil and jw gives jv. The empty
    // code is kept as it is.
    EXPECT_EQ(catalog::supported_languages_of(*c), (std::set<std::string>{"", "de", "en", "fil", "he", "jv", "nb", "yue"}));
    std::vector<std::string> usable;
    for (const auto& e : catalog::entries_of(*c)) usable.push_back(e.name);
    EXPECT_EQ(usable, (std::vector<std::string>{"N asr", "N otherslash"}));
}

TEST(CatalogueEntries, DescriptionsAndScores) {
    const std::string q8 = R"({"Q8_0":)" + file("m.gguf", 10) + "}";
    const std::string none = R"({"streaming":false,"translate":false,"languageDetection":false})";
    const std::string tt = R"({"streaming":false,"translate":true,"languageDetection":false,"timestamps":true})";
    std::string langs25 = "[";
    for (int i = 0; i < 25; ++i) langs25 += std::string(i ? "," : "") + "\"l" + std::to_string(i) + "\"";
    langs25 += "]";
    // Speed is 1 - e^(-x/8) and accuracy e^(-error/15), rounded to two decimals. Model a uses the
    // accelerated 8 and not the cpu 100: 1 - e^(-1) = 0.63. Model e has error 30: e^(-2) = 0.14. A
    // speed figure that is missing, 0 or negative gives 0.1. Model c has an error for de, which is
    // not among its languages, so its accuracy is 0.
    auto c = catalog::parse_catalog(
        doc(model("a", "asr", R"(["en-US","en-GB"])", q8, "Q8_0", none) + "," +
                model("b", "asr", langs25, q8, "Q8_0", tt) + "," +
                model("c", "asr", R"(["ja"])", q8, "Q8_0",
                      R"({"streaming":true,"translate":false,"languageDetection":true})") + "," +
                model("d", "asr", "[]", q8, "Q8_0", none, "Own words") + "," +
                model("e", "asr", R"(["de","fr"])", q8),
            R"(,"results":{"a":{"performance":{"accelerated":8,"cpu":100},"accuracy":{"en":{"error":15}}},
               "b":{"performance":{"cpu":0},"accuracy":{"l0":{"error":0}}},
               "c":{"accuracy":{"de":{"error":1}}},
               "e":{"accuracy":{"de":{"error":30}},"performance":{"cpu":-1}}})"));
    ASSERT_TRUE(c) << c.error();
    auto entries = catalog::entries_of(*c);
    ASSERT_EQ(entries.size(), 5u);
    struct Expect {
        const char* description;
        float speed, accuracy;
    } expect[] = {
        {"English speech-to-text.", 0.63f, 0.37f},
        {"25-language speech-to-text with translation, timestamps.", 0.1f, 1.0f},
        {"Japanese speech-to-text with auto language detection, streaming.", 0.1f, 0.0f},
        {"Own words", 0.1f, 0.0f},
        {"2-language speech-to-text.", 0.1f, 0.14f},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].description, expect[i].description) << i;
        EXPECT_FLOAT_EQ(entries[i].speed_score, expect[i].speed) << i;
        EXPECT_FLOAT_EQ(entries[i].accuracy_score, expect[i].accuracy) << i;
    }
}

TEST(CatalogueEntries, CuratedIdsMatchExactly) {
    const std::string q8 = R"({"Q8_0":)" + file("m.gguf", 10) + "}";
    // The two ids differ in case alone. The first gets its rank, which does not by itself make it
    // recommended; the second gets none.
    auto c = catalog::parse_catalog(doc(model("Qwen3-ASR-0.6B", "asr", "[]", q8) + "," + model("qwen3-asr-0.6b", "asr", "[]", q8)));
    ASSERT_TRUE(c);
    auto entries = catalog::entries_of(*c);
    EXPECT_EQ(entries[0].curated_rank, 9u);
    EXPECT_FALSE(entries[0].recommended);
    EXPECT_FALSE(entries[1].curated_rank);
}

TEST(ProductModels, TheEmbeddedListAndItsPartners) {
    const auto& list = sorvi::models::product_models();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "nb-whisper-medium-verbatim-q5_0");
    EXPECT_EQ(list[0].bytes, 539212484u);
    EXPECT_EQ(list[2].tier, sorvi::models::ModelTier::Small);
    // The partner is given by id, and a model without one yields no value rather than an empty
    // text.
    EXPECT_EQ(sorvi::models::marks_of("nb-whisper-medium-verbatim-q5_0"), "nb-whisper-base-q5_0");
    EXPECT_EQ(sorvi::models::marks_of("nb-whisper-medium-q5_0"), std::nullopt);
    // Lookup takes the full id in its exact case; neither other casing nor a part of the id finds
    // a model.
    EXPECT_EQ(sorvi::models::find_product_model("NB-whisper-small-q5_0"), nullptr);
    EXPECT_EQ(sorvi::models::find_product_model("small"), nullptr);
}

TEST(ProductModels, ReaderEdgeCases) {
    // Builds a list with one valid record, so that a failure comes from the tier or the extra keys
    // under test. accuracy is the integer 1 on purpose: a whole number must be accepted for a
    // float.
    auto one = [](const std::string& tier, const std::string& extra) {
        return R"({"models":[{"id":"a","name":"A","description":"d","repo":"r","revision":"v","filename":"a.bin",)"
               R"("bytes":5,"sha256":"s","tier":")" + tier + R"(","accuracy":1,"speed":0.5)" + extra + "}]}";
    };
    auto ok = sorvi::models::parse_product_models(one("small", ""));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FLOAT_EQ((*ok)[0].accuracy, 1.0f);
    EXPECT_FALSE((*ok)[0].marks);
    EXPECT_TRUE(sorvi::models::parse_product_models(one("small", R"(,"marks":null)")));
    // Tier names are matched in lower case, so a capital letter makes the whole list fail instead
    // of falling back to a tier.
    auto bad = sorvi::models::parse_product_models(one("Medium", ""));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("catalog/sorvi_models.json is valid: unknown variant `Medium`, expected `small` or "
                                        "`medium`"))
        << bad.error();
    EXPECT_FALSE(sorvi::models::parse_product_models(R"({"note":"x"})"));
}

// Copies the value in the machine's own byte order, the form in which the reader takes raw facts.
std::string u64_bytes(std::uint64_t v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}
std::string u32_bytes(std::uint32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

TEST(MachineTier, ReadsRawFactsAndAppliesTheMediumRule) {
    using platform::system::FakeMachineFacts;
    struct Case {
        std::optional<std::string> brand;
        std::optional<std::string> memory;
        bool medium;
    } cases[] = {
        {"Apple M1 Pro", u64_bytes(16ull << 30), true},
        {"Apple M3", u64_bytes(24ull << 30), false},
        {"Apple M4", u64_bytes(16ull << 30), true},
        {"Apple M4", u64_bytes(8ull << 30), false},
        {"Apple M2 Ultra", u64_bytes(64ull << 30), true},
        {"Apple M1 Max", u64_bytes(32ull << 30), true},
        {"Apple ", u64_bytes(32ull << 30), false},
        {"Apple M10", u64_bytes(32ull << 30), true},
        {"Apple M+4", u64_bytes(32ull << 30), true},
        {"Apple M-4", u64_bytes(32ull << 30), false},
        {"Apple Mac M4", u64_bytes(32ull << 30), false},
        {"Apple M99999999999", u64_bytes(32ull << 30), false},
        {std::string("  Apple M4\0\0\0", 13), u64_bytes(16ull << 30), true},
        {"Apple M4", u64_bytes((16ull << 30) - 1), false},
        {"Apple M4", u32_bytes(0xFFFFFFFFu), false},
        {"Intel(R) Core(TM) i7 Pro", u64_bytes(64ull << 30), false},
        {std::nullopt, u64_bytes(64ull << 30), false},
        {"Apple M4", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string, std::less<>> values;
        // A missing fact is left out of the map, so the reader meets an absent name and not an
        // empty value.
        if (c.brand) values[std::string(platform::system::kCpuBrandName)] = *c.brand;
        if (c.memory) values[std::string(platform::system::kMemorySizeName)] = *c.memory;
        FakeMachineFacts facts(values);
        auto info = sorvi::models::machine_info(facts);
        EXPECT_EQ(sorvi::models::qualifies_for_medium(info), c.medium) << c.brand.value_or("(none)");
    }
    // Six bytes are neither a 32-bit nor a 64-bit number, and a brand of blanks and NULs is empty
    // once trimmed. Both facts therefore count as missing, which gives the default record.
    FakeMachineFacts odd(std::map<std::string, std::string, std::less<>>{{std::string(platform::system::kMemorySizeName), std::string(6, '\1')},
                          {std::string(platform::system::kCpuBrandName), std::string("  \0\0", 4)}});
    EXPECT_EQ(sorvi::models::machine_info(odd), sorvi::models::MachineInfo{});
    FakeMachineFacts small32(std::map<std::string, std::string, std::less<>>{
        {std::string(platform::system::kMemorySizeName), u32_bytes(3u << 30)}});
    EXPECT_EQ(sorvi::models::machine_info(small32).memory_gib, 3u);
    // The length is given because the name has a NUL inside it; without it the string would end at
    // hw.mem. Such a name yields no bytes.
    EXPECT_EQ(sorvi::models::sysctl_bytes(std::string("hw.mem\0size", 11), small32), std::nullopt);
}

TEST(MachineTier, LinuxReportsMemoryAndNeverAnAppleChip) {
    // Called without facts, this reads the machine the test runs on, so no exact amount can be
    // expected. The tier is still fixed: without an Apple chip it is Small however much memory
    // there is.
    auto info = sorvi::models::machine_info();
    ASSERT_TRUE(info.memory_gib);
    EXPECT_GT(*info.memory_gib, 0u);
    EXPECT_EQ(sorvi::models::machine_tier(info), sorvi::models::ModelTier::Small);
}

}  // namespace
