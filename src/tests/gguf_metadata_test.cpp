// The model file metadata reader: GGUF headers written byte by byte, so that
// malformed and limit-crossing headers can be made, and one real file from
// ggml's own writer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "gguf_writer.h"
#include "managers/model/gguf_metadata.h"
#include "platform/testing/temp_dir.h"

namespace {
using namespace managers::model;

// The numbers are those of the GGUF format, counted by position: STR is 8, ARR 9 and F64 12, so 13
// is the first number without a type. Keep the order.
enum : std::uint32_t { U8 = 0, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 };

// A GGUF header under construction.
struct Header {
    std::string bytes;
    // kv() counts the pairs, but a test may set the number itself to declare more pairs than bytes
    // holds.
    std::uint64_t pairs = 0;
    std::uint32_t version = 3;

    // Copies the value in the machine's byte order, which has to be little-endian to match the
    // format's usual order.
    template <class T>
    static std::string raw(T v) {
        std::string s(sizeof v, '\0');
        std::memcpy(s.data(), &v, sizeof v);
        return s;
    }
    // The length as 8 bytes, then the text with no terminator: "en" takes 10 bytes.
    static std::string str(std::string_view s) { return raw<std::uint64_t>(s.size()) + std::string(s); }

    // The value goes in as given, unchecked against the type, so that a header can lie about what
    // follows.
    Header& kv(std::string_view key, std::uint32_t type, const std::string& value) {
        bytes += str(key) + raw(type) + value;
        ++pairs;
        return *this;
    }
    Header& text(std::string_view key, std::string_view value) { return kv(key, STR, str(value)); }
    // An array value is the element type, an 8-byte count, then the elements with no type of their
    // own.
    Header& strings(std::string_view key, const std::vector<std::string>& items) {
        std::string v = raw<std::uint32_t>(STR) + raw<std::uint64_t>(items.size());
        for (const auto& i : items) v += str(i);
        return kv(key, ARR, v);
    }
    // Magic, version, tensor count (none) and pair count take 4 + 4 + 8 + 8 = 24 bytes; the pairs
    // follow.
    std::string file() const { return "GGUF" + raw(version) + raw<std::uint64_t>(0) + raw(pairs) + bytes; }
};

// Parses without a file. Any result other than GgufKeys, such as GgufIncomplete, gives the empty
// record.
GgufMetadata parse_bytes(const std::string& s) {
    auto r = parse_gguf_header(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    if (auto* keys = std::get_if<GgufKeys>(&r)) return metadata_from_keys(*keys);
    return {};
}

struct GgufFile : testing::Test {
    platform::testing::TempDir dir;
    GgufMetadata read(const std::string& content, const std::string& name = "m.gguf") {
        auto p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return read_gguf_metadata(p);
    }
};

// What a refused file reads as. It is compared whole, so a field left over from a partial read
// fails the test.
const GgufMetadata kEmpty{};

TEST_F(GgufFile, ReadsTheKeptKeysOfARealFile) {
    const auto path = (dir.path() / "real.gguf").string();
    tvk::fixtures::GgufBuilder()
        .arch("whisper")
        .str("general.name", "  Tiny Whisper \t")
        .str("stt.variant", "tiny")
        .strs("general.languages", {"zh-Hans", "zh-Hant", "en", "zh"})
        .boolean("stt.capability.streaming", true)
        .i32("stt.capability.translate", 7)
        .f32("stt.capability.lang_detect", 1.0f)
        .tensor({"t", GGML_TYPE_F32, {4}, {}})
        .write(path);
    // zh-Hans and zh-Hant both count as zh and repeats are dropped, so the four entries give zh
    // and en. The INT32 7 is a true flag, being non-zero. The name is trimmed for display.
    auto m = read_gguf_metadata(path);
    EXPECT_EQ(m.architecture, "whisper");
    EXPECT_TRUE(m.architecture_supported);
    EXPECT_EQ(m.variant, "tiny");
    EXPECT_EQ(display_name_from_metadata(m), "Tiny Whisper");
    auto caps = capabilities_from_metadata(m);
    EXPECT_EQ(caps.supported_languages, (std::vector<std::string>{"zh", "en"}));
    EXPECT_TRUE(caps.supports_language_selection);
    EXPECT_TRUE(caps.supports_streaming);
    EXPECT_TRUE(caps.supports_translation);
    EXPECT_FALSE(caps.supports_language_detection);  // a FLOAT32 flag is absent
}

TEST_F(GgufFile, HeadersThatGiveTheEmptyRecord) {
    Header good;
    good.text("general.architecture", "parakeet");
    Header v1 = good, v4 = good;
    v1.version = 1;
    v4.version = 4;
    Header v2 = good;
    v2.version = 2;
    Header nested;
    nested.kv("x.nested", ARR, Header::raw<std::uint32_t>(ARR) + Header::raw<std::uint64_t>(0));
    Header long_array;
    long_array.kv("x.big", ARR, Header::raw<std::uint32_t>(U8) + Header::raw<std::uint64_t>((16ull << 20) + 1));
    Header bad_type;
    bad_type.kv("x.bad", 13, "");
    Header bad_elem;
    // One element of an unknown type empties the record; FlagAndLanguageTypes has the same type
    // with a count of 0, which reads as an empty list.
    bad_elem.kv("x.bad", ARR, Header::raw<std::uint32_t>(13) + Header::raw<std::uint64_t>(1));
    Header huge_string;
    huge_string.kv("x.s", STR, Header::raw<std::uint64_t>((64ull << 20) + 1));
    // One over the 4096 that LimitsThatStillRead accepts. The architecture after it is lost too:
    // the whole record is dropped, not just the list.
    std::vector<std::string> langs4097(4097, "en");
    Header many_langs;
    many_langs.strings("general.languages", langs4097).text("general.architecture", "parakeet");
    Header too_many;
    too_many.pairs = 1'000'001;
    std::string truncated = good.file();
    // Leaves "parak" of "parakeet", while its length still says 8.
    truncated.resize(truncated.size() - 3);

    struct Case {
        const char* what;
        std::string content;
        bool empty;
    } cases[] = {
        {"version 3", good.file(), false},
        {"version 2", v2.file(), false},
        {"version 1", v1.file(), true},
        {"version 4", v4.file(), true},
        {"empty file", "", true},
        {"text file", "hello world, this is no model", true},
        {"legacy bin", std::string("lmgg") + std::string(64, '\0'), true},
        {"cut inside the metadata", truncated, true},
        {"nested array", nested.file(), true},
        {"array over 16 Mi elements", long_array.file(), true},
        {"unknown value type", bad_type.file(), true},
        {"unknown skipped element type", bad_elem.file(), true},
        {"string over 64 MiB", huge_string.file(), true},
        {"kept array of 4097", many_langs.file(), true},
        {"1,000,001 pairs", too_many.file(), true},
    };
    for (const auto& c : cases) {
        auto m = read(c.content);
        EXPECT_EQ(m == kEmpty, c.empty) << c.what;
    }
}

TEST_F(GgufFile, LimitsThatStillRead) {
    Header langs;
    langs.strings("general.languages", std::vector<std::string>(4096, "nb")).text("general.architecture", "x");
    auto m = read(langs.file());
    ASSERT_TRUE(m.languages);
    EXPECT_EQ(m.languages->size(), 4096u);
    EXPECT_FALSE(m.architecture_supported);

    Header skipped;
    // 5000 strings are over the limit for a kept array, but this key is skipped, so reading goes
    // on to the name after it.
    skipped.strings("tokenizer.tokens", std::vector<std::string>(5000, "tok")).text("general.name", "N");
    EXPECT_EQ(read(skipped.file()).name, "N");

    Header million;
    million.pairs = 1'000'000;  // accepted; the file then ends inside the pairs
    // One whole pair out of the million declared: its name is not handed out from an unfinished
    // read.
    million.bytes = Header::str("general.name") + Header::raw<std::uint32_t>(STR) + Header::str("Kept");
    EXPECT_EQ(parse_bytes(million.file()), kEmpty);
    // The two file() temporaries live until the end of this statement, so the span is valid during
    // the call but must not be stored for later.
    auto r = parse_gguf_header(std::span(reinterpret_cast<const std::uint8_t*>(million.file().data()), million.file().size()));
    EXPECT_TRUE(std::holds_alternative<GgufIncomplete>(r));
}

TEST_F(GgufFile, MetadataBeyondTheFirstReadIsReadAgainLarger) {
    Header h;
    // Each item takes 8 + 12 bytes, so the name starts some 400,000 bytes in, well past 64 KiB.
    h.strings("tokenizer.tokens", std::vector<std::string>(20000, "a-long-token")).text("general.name", "Late Name");
    ASSERT_GT(h.file().size(), 64u * 1024);
    EXPECT_EQ(read(h.file()).name, "Late Name");

    Header beyond;
    // Here the elements are really in the file, so the name lies past 16 MiB. The reader does not
    // go that far and returns the empty record.
    beyond.kv("x.blob", ARR, Header::raw<std::uint32_t>(U8) + Header::raw<std::uint64_t>(16ull << 20) +
                                 std::string(16u << 20, 'b'));
    beyond.text("general.name", "Too Late");
    EXPECT_EQ(read(beyond.file()), kEmpty);
}

TEST(GgufValues, FlagAndLanguageTypes) {
    struct Case {
        const char* what;
        std::uint32_t type;
        std::string value;
        // Non-zero is true for BOOL and for the 8-bit and 32-bit integers below. The other types
        // listed leave the flag absent, which is not the same as false.
        std::optional<bool> flag;
    } cases[] = {
        {"UINT8 1", U8, Header::raw<std::uint8_t>(1), true},
        {"INT8 0", I8, Header::raw<std::int8_t>(0), false},
        {"INT32 7", I32, Header::raw<std::int32_t>(7), true},
        {"UINT32 0", U32, Header::raw<std::uint32_t>(0), false},
        {"BOOL 2", BOOL, Header::raw<std::uint8_t>(2), true},
        {"UINT16 1", U16, Header::raw<std::uint16_t>(1), std::nullopt},
        {"INT64 1", I64, Header::raw<std::int64_t>(1), std::nullopt},
        {"FLOAT32 1", F32, Header::raw<float>(1.0f), std::nullopt},
        {"STRING", STR, Header::str("true"), std::nullopt},
    };
    for (const auto& c : cases) {
        Header h;
        h.kv("stt.capability.streaming", c.type, c.value);
        EXPECT_EQ(parse_bytes(h.file()).streaming, c.flag) << c.what;
    }
    Header ints;
    // Languages of a wrong element type are absent, while the empty array below is a list with no
    // entries, though its element type is unknown.
    ints.kv("general.languages", ARR, Header::raw<std::uint32_t>(I32) + Header::raw<std::uint64_t>(1) + Header::raw<std::int32_t>(5));
    EXPECT_EQ(parse_bytes(ints.file()).languages, std::nullopt);
    Header empty_unknown;
    empty_unknown.kv("general.languages", ARR, Header::raw<std::uint32_t>(13) + Header::raw<std::uint64_t>(0));
    auto m = parse_bytes(empty_unknown.file());
    EXPECT_EQ(m.languages, std::vector<std::string>{});
    EXPECT_FALSE(capabilities_from_metadata(m).supports_language_selection);

    Header bad_utf8;
    // The literal is split because B is a hex digit and would be read into \xff. The invalid byte
    // becomes U+FFFD, EF BF BD in UTF-8.
    bad_utf8.text("general.name", "A\xff" "B").text("general.architecture", "silero_vad");
    auto u = parse_bytes(bad_utf8.file());
    EXPECT_EQ(u.name, "A\xEF\xBF\xBD" "B");
    EXPECT_FALSE(u.architecture_supported);

    Header repeated;
    // A later pair with the same key overwrites the earlier.
    repeated.text("general.name", "First").text("general.name", "Second");
    EXPECT_EQ(parse_bytes(repeated.file()).name, "Second");
    for (const char* arch : {"granite_speech5_ctc", "sortformer", "moonshine_streaming"}) {
        Header a;
        a.text("general.architecture", arch);
        EXPECT_TRUE(parse_bytes(a.file()).architecture_supported) << arch;
    }
}

TEST(GgufNames, DisplayNames) {
    // Hyphens, underscores and spaces part words, and a run of them counts once, so "__" leaves
    // nothing. The first letter of a word is raised by Unicode rules: ö becomes Ö, and ß becomes
    // the two letters SS.
    std::pair<const char*, const char*> stems[] = {
        {"my-model_q5", "My Model Q5"}, {"whisper--large", "Whisper Large"}, {"model", "Model"},
        {"__", ""},                     {"ßig-ölfen", "SSig Ölfen"},        {"a  b", "A B"}};
    for (auto [stem, name] : stems) EXPECT_EQ(display_name_from_file_stem(stem), name) << stem;
    GgufMetadata blank;
    // U+2003 is blank too, so nothing is left, and the result is no name rather than an empty one.
    blank.name = " \t\u2003";
    EXPECT_EQ(display_name_from_metadata(blank), std::nullopt);
}

}  // namespace
