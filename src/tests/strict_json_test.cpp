/*
 * Pins down how the strict JSON layer reads and writes typed records: what it refuses and in which
 * words, what it lets through, and where it says an error lies. Two sample records and one enum,
 * described by a function and two macro calls, feed the tests. Several tests go through
 * read_outer, which parses a text and fills an Outer in one step; others take the steps apart with
 * parse, read, to_value and dump. Error texts are compared whole, so a new wording in the reader
 * has to be matched here. The last test bounds the time and memory spent on very deep and very
 * wide texts.
 */
#include "json/strict.h"

#include <gtest/gtest.h>

#include <functional>

#include "cost_of.h"

namespace sj = strict_json;

namespace demo {

enum class Colour { Red, Green, DarkBlue };
// The argument only selects the overload for Colour; its value is not used. Names pair with the
// enumerators by position, so the first list has to follow the order of the enum: red is Red,
// dark_blue is DarkBlue. The second list adds names that are accepted on reading but not written,
// here navy for DarkBlue. The table is static, so the returned reference stays valid after the
// call.
inline const sj::EnumSpec<Colour>& json_enum(Colour) {
    static const sj::EnumSpec<Colour> spec{{"red", "green", "dark_blue"}, {{"navy", Colour::DarkBlue}}};
    return spec;
}

struct Inner {
    std::string id;
    bool flag = false;
    std::optional<std::uint16_t> channel;
    bool operator==(const Inner&) const = default;
};
// Only id must be present: without it reading ends in "missing field `id`", while flag and channel
// fall back to their initialisers. The order given here is also the order of writing and of the
// array form, so ["b",true] means id, then flag.
STRICT_JSON_RECORD(Inner, SJ_FIELD(id).required(), SJ_FIELD(flag), SJ_FIELD(channel))

struct Outer {
    // Several initialisers differ from zero or empty, so reading {} shows that an absent field
    // keeps the record's own default: count stays 7 and does not become 0.
    std::uint32_t count = 7;
    std::uint64_t big = 0;
    std::int32_t offset = 0;
    float volume = 0.4f;
    double ratio = 0.18;
    std::string name = "x";
    Colour colour = Colour::Green;
    std::optional<Colour> maybe;
    std::vector<std::string> words;
    std::map<std::string, Inner> inners;
    Inner inner{"fixed", true, 3};
    // Compares member by member, with float and double compared exactly. The round trip below
    // therefore has to bring back the very same numbers, not close ones.
    bool operator==(const Outer&) const = default;
};
// Eleven fields, in the order in which they are written and matched to array elements. Moving one
// changes the text output and what an array such as [3,4] means.
STRICT_JSON_RECORD(Outer, SJ_FIELD(count), SJ_FIELD(big), SJ_FIELD(offset), SJ_FIELD(volume), SJ_FIELD(ratio),
                   SJ_FIELD(name), SJ_FIELD(colour), SJ_FIELD(maybe), SJ_FIELD(words), SJ_FIELD(inners),
                   SJ_FIELD(inner))

}  // namespace demo

using demo::Colour;
using demo::Inner;
using demo::Outer;

namespace {

sj::Result<Outer> read_outer(std::string_view text) { return sj::read_text<Outer>(text); }

struct Bad {
    const char* text;
    const char* error;
};

TEST(StrictJson, RefusesMalformedFieldsWithReaderTexts) {
    // "Invalid type" means the wrong kind of JSON value, "invalid value" the right kind out of
    // range. So 4294967296, one past the largest u32, is an invalid value, while 5.0 is a wrong
    // type although it is whole. 18446744073709551616 is one past the largest u64, so it fits no
    // integer, is held as floating point and is reported as a type error. Enum names are
    // case-sensitive, and the list of expected ones includes the alias navy.
    const Bad cases[] = {
        {R"({"count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"count":5.0})", "invalid type: floating point `5.0`, expected u32"},
        {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"count":"5"})", "invalid type: string \"5\", expected u32"},
        {R"({"count":null})", "invalid type: null, expected u32"},
        {R"({"big":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"offset":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"offset":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"volume":"loud"})", "invalid type: string \"loud\", expected f32"},
        {R"({"ratio":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"name":[]})", "invalid type: sequence, expected a string"},
        {R"({"colour":"blue"})", "unknown variant `blue`, expected one of `red`, `green`, `dark_blue`, `navy`"},
        {R"({"colour":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `dark_blue`, `navy`"},
        {R"({"colour":{"red":1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"colour":{"red":null,"green":null}})", "invalid value: map, expected map with a single key"},
        {R"({"colour":{}})", "invalid value: map, expected map with a single key"},
        {R"({"colour":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"colour":null})", "invalid type: null, expected string or map"},
        {R"({"maybe":"pink"})", "unknown variant `pink`, expected one of `red`, `green`, `dark_blue`, `navy`"},
        {R"({"words":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"words":["a",2]})", "invalid type: integer `2`, expected a string"},
        {R"({"inners":[]})", "invalid type: sequence, expected a map"},
        {R"({"inners":{"k":{"flag":true}}})", "missing field `id`"},
        {R"({"inner":null})", "invalid type: null, expected struct Inner"},
        {R"({"inner":{"id":"a","channel":70000}})", "invalid value: integer `70000`, expected u16"},
        {R"({"inner":["a",true,1,2]})", "invalid length 4, expected fewer elements in array"},
        {R"({"inner":[]})", "invalid length 0, expected struct Inner with 3 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct Outer"},
        {R"("x")", "invalid type: string \"x\", expected struct Outer"},
    };
    for (const auto& c : cases) {
        auto r = read_outer(c.text);
        // The ASSERT ends the whole test at the first text that is wrongly accepted, because there
        // would be no error to look at in the lines below.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
        EXPECT_EQ(r.error().category, sj::Category::Data) << c.text;
    }
}

// The column is that of the last character of the offending value.
TEST(StrictJson, ReadingErrorsNameTheirPlace) {
    struct Case {
        const char* text;
        const char* pointer;
        std::size_t line, column;
    };
    // In {"count":-1} the value covers columns 10 and 11, so 11 is expected. A missing field is
    // blamed on the record that lacks it, hence the pointer /inners/k and the column of that
    // record's closing brace. A slash inside a key is escaped as ~1 in the pointer, and elements
    // of the array form are named by index, as in /1. An error in the outermost value has an empty
    // pointer.
    const Case cases[] = {
        {R"({"count":-1})", "/count", 1, 11},
        {"{\n \"inners\": {\"a/b\": {\"flag\": 1}}}", "/inners/a~1b/flag", 2, 29},
        {"{\"inners\":{\"k\":{\"flag\":true}\n}}", "/inners/k", 1, 28},
        {R"({"words":["a",2]})", "/words/1", 1, 15},
        {R"({"colour":{"red":1}})", "/colour/red", 1, 18},
        {R"({"inner":["a",true,1,2]})", "/inner", 1, 23},
        {"[1,-2]", "/1", 1, 5},
        {"7", "", 1, 1},
    };
    for (const auto& c : cases) {
        auto r = read_outer(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().pointer, c.pointer) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_EQ(r.error().column, c.column) << c.text;
        // Read from a value there is no text, so no line.
        auto from_value = sj::read<Outer>(*sj::parse(c.text));
        ASSERT_FALSE(from_value);
        EXPECT_EQ(from_value.error().line, 0u);
        // Without a position to_string adds nothing to the message. With one it appends " at line"
        // and the numbers, which the parse tests below look for.
        EXPECT_EQ(from_value.error().to_string(), from_value.error().message);
    }
}

TEST(StrictJson, AcceptsLenientForms) {
    struct Good {
        const char* text;
        Outer want;
    };
    Outer base;
    // Copies base, lets fn change the copy and returns it. Each expected record thus states only
    // its difference from the defaults, and base itself stays untouched for the next row.
    auto with = [&](auto fn) {
        Outer o = base;
        fn(o);
        return o;
    };
    // Unknown keys are skipped whatever they hold, and keys are case-sensitive: "Count":3 is
    // unknown, so count stays 7. Whole numbers are accepted for float and double fields, and null
    // is accepted for an optional one. The rows for u32 and u64 use the largest value each type
    // holds. When a key comes twice, the later one wins.
    const Good cases[] = {
        {"{}", base},
        {R"({"unknown":{"deep":[1,2]},"Count":3})", base},
        {R"({"count":0})", with([](Outer& o) { o.count = 0; })},
        {R"({"count":4294967295})", with([](Outer& o) { o.count = 4294967295u; })},
        {R"({"big":18446744073709551615})", with([](Outer& o) { o.big = 18446744073709551615ull; })},
        {R"({"offset":-5})", with([](Outer& o) { o.offset = -5; })},
        {R"({"volume":1})", with([](Outer& o) { o.volume = 1.0f; })},
        {R"({"ratio":2})", with([](Outer& o) { o.ratio = 2.0; })},
        {R"({"colour":"dark_blue"})", with([](Outer& o) { o.colour = Colour::DarkBlue; })},
        {R"({"colour":"navy"})", with([](Outer& o) { o.colour = Colour::DarkBlue; })},
        {R"({"colour":{"red":null}})", with([](Outer& o) { o.colour = Colour::Red; })},
        {R"({"maybe":null})", base},
        {R"({"maybe":"red"})", with([](Outer& o) { o.maybe = Colour::Red; })},
        // A present sub-record starts from its own type's defaults, not the
        // enclosing record's default for that member.
        {R"({"inner":{"id":"a"}})", with([](Outer& o) { o.inner = Inner{"a", false, std::nullopt}; })},
        {R"({"inner":["b",true]})", with([](Outer& o) { o.inner = Inner{"b", true, std::nullopt}; })},
        {R"({"inners":{"k":{"id":"k","extra":1}}})", with([](Outer& o) { o.inners["k"] = Inner{"k", false, {}}; })},
        {R"([3,4])", with([](Outer& o) {
             // Elements fill the fields in declared order, and fields beyond the end of the array
             // keep their defaults, so two elements set count and big alone.
             o.count = 3;
             o.big = 4;
         })},
        {R"({"name":"a","name":"b"})", with([](Outer& o) { o.name = "b"; })},
    };
    for (const auto& c : cases) {
        auto r = read_outer(c.text);
        // The text after << is only evaluated when the check fails, so r.error() is not touched on
        // a successful read.
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(StrictJson, ArrayFormRefusesMoreElementsThanFields) {
    // Twelve elements against the eleven fields of Outer. The message gives the full length of the
    // array, not the index of the first surplus element.
    auto r = read_outer("[1,2,3,0.1,0.2,\"n\",\"red\",null,[],{},[\"i\"],true]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid length 12, expected fewer elements in array");
    // The same array without its last element is accepted. The inner array holds just an id, which
    // is enough because the other two fields of Inner are optional.
    EXPECT_TRUE(read_outer("[1,2,3,0.1,0.2,\"n\",\"red\",null,[],{},[\"i\"]]"));
}

TEST(StrictJson, WritesDeclaredOrderAndRoundTrips) {
    Outer o;
    o.maybe = Colour::DarkBlue;
    o.words = {"a", "b"};
    // Inserted as z, then a, but std::map iterates by key, so the expected text has a before z.
    o.inners["z"] = Inner{"z", true, std::nullopt};
    o.inners["a"] = Inner{"a", false, 9};
    const std::string text = sj::to_text(o);
    // volume is widened from float to double before it is written, which turns 0.4f into
    // 0.4000000059604645. Narrowing that number on the way back gives 0.4f again, so the exact
    // comparison below holds. Empty optionals are written as null, not left out.
    EXPECT_EQ(text,
              R"({"count":7,"big":0,"offset":0,"volume":0.4000000059604645,"ratio":0.18,"name":"x",)"
              R"("colour":"green","maybe":"dark_blue","words":["a","b"],)"
              R"("inners":{"a":{"id":"a","flag":false,"channel":9},"z":{"id":"z","flag":true,"channel":null}},)"
              R"("inner":{"id":"fixed","flag":true,"channel":3}})");
    auto back = sj::read_text<Outer>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);

    // The stored form sorts keys by their bytes.
    EXPECT_EQ(sj::dump(sj::to_value(o)).substr(0, 30), R"({"big":0,"colour":"green","cou)");
    // record_keys follows the declared order, unlike the sorted keys of a stored value: flag comes
    // before channel.
    EXPECT_EQ(sj::record_keys<Inner>(), (std::vector<std::string_view>{"id", "flag", "channel"}));
}

TEST(StrictJson, LegacyNamesAreNeverWritten) {
    auto r = sj::read_text<Colour>(R"("navy")");
    ASSERT_TRUE(r);
    EXPECT_EQ(sj::to_text(*r), R"("dark_blue")");
}

TEST(StrictJson, NonFiniteFloatsWriteNullAndFailOnReading) {
    Outer o;
    o.volume = std::numeric_limits<float>::infinity();
    o.ratio = std::nan("");
    auto v = sj::to_value(o);
    // JSON has no form for infinity or NaN, so both become null. That loses the value for good: a
    // plain float field does not accept null when the record is read again.
    EXPECT_TRUE(v["volume"].is_null());
    EXPECT_TRUE(v["ratio"].is_null());
    auto r = sj::read<Outer>(v);
    ASSERT_FALSE(r);
    // The complaint is about f32, which is volume, although ratio is null too and sorts first in
    // the value. Fields are read in declared order, and the first failure ends the reading.
    EXPECT_EQ(r.error().message, "invalid type: null, expected f32");
}

TEST(StrictJson, ParseErrorsCarryCategoryAndPosition) {
    struct Case {
        const char* text;
        sj::Category category;
        std::size_t line, column;
    };
    // Eof means the text stopped where more was needed, and its column is that of the last
    // character present: 5 for {"a": and 0 for an empty text. Syntax errors point at the character
    // that does not fit, such as the x in column 8. A literal cut short, like nul, counts as
    // Syntax even at the end of the text. A byte that is not valid UTF-8 is refused inside a
    // string.
    const Case cases[] = {
        {"", sj::Category::Eof, 1, 0},
        {"{\"a\":", sj::Category::Eof, 1, 5},
        {"{\"a\":1,\n\"b\":[1,2", sj::Category::Eof, 2, 8},
        {"{\"a\":}", sj::Category::Syntax, 1, 6},
        {"{\"a\":1}x", sj::Category::Syntax, 1, 8},
        {"\n\n  nul", sj::Category::Syntax, 3, 5},
        {"\"\xff\"", sj::Category::Syntax, 1, 2},
    };
    for (const auto& c : cases) {
        auto r = sj::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().category, c.category) << c.text << ": " << r.error().message;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_EQ(r.error().column, c.column) << c.text;
        EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos);
    }
}

TEST(StrictJson, DuplicateKeysKeepTheLaterValueOrAreRefused) {
    const char* text = "{\"a\":{\"x\":1},\n \"a\":{\"y\":2}}";
    auto kept = sj::parse(text);
    ASSERT_TRUE(kept);
    // The later value replaces the earlier one whole. The two objects are not merged, so x is
    // gone.
    EXPECT_EQ(*kept, sj::Value::parse(R"({"a":{"y":2}})"));

    auto refused = sj::parse(text, {.refuse_duplicates = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category, sj::Category::Data);
    EXPECT_EQ(refused.error().to_string(), "duplicate field `a` at line 2 column 4");

    // Keys at different depths or in sibling objects are no duplicates.
    EXPECT_TRUE(sj::parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", {.refuse_duplicates = true}));
}

TEST(StrictJson, WritingReplacesInvalidUtf8) {
    Outer o;
    o.name = "a\xff";
    // The bytes EF BF BD are U+FFFD, the replacement character. Writing thus succeeds with text
    // that can be parsed again, whereas parsing the raw byte is an error.
    EXPECT_NE(sj::to_text(o).find("\"name\":\"a\xEF\xBF\xBD\""), std::string::npos);
}

}  // namespace

namespace {

TEST(StrictJson, ValuesBuiltInCodeReadLikeParsedOnes) {
    sj::Value v = sj::Value::object();
    v["count"] = int(5);  // stored as a signed number
    v["offset"] = int(-2);
    v["big"] = int(-1);
    auto r = sj::read<Outer>(v);
    ASSERT_FALSE(r);
    // big is the field refused, and count comes before it, so the signed 5 has already been
    // accepted for an unsigned field. It is the value that counts, not the signedness it was
    // stored with.
    EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u64");
    v.erase("big");
    r = sj::read<Outer>(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 5u);
    EXPECT_EQ(r->offset, -2);
}

// Deep and wide texts are read in time and memory linear in their size:
// nesting beyond the limit is refused at once with its place, and the place
// of a reading error is found without a pointer for every value.
TEST(StrictJson, DeepAndWideTextsCostLinearTimeAndMemory) {
    auto deep = [](std::size_t n, const char* open, const char* inner, const char* close) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += open;
        t += inner;
        for (std::size_t i = 0; i < n; ++i) t += close;
        return t;
    };
    // Builds 200,000 sevens and a final 300, which does not fit in a byte. The bad element has
    // index 200000, and its last digit stands just before the closing bracket, at column
    // wide.size() - 1.
    std::string wide = "[";
    for (int i = 0; i < 200000; ++i) wide += "7,";
    wide += "300]";
    // The limit itself is allowed and one level more is not. The table expects the refusal at the
    // 129th opening bracket; with objects each level takes five characters, so the 129th brace
    // stands at 128 * 5 + 1 = 641. The array that is never closed gets the same error and not Eof,
    // since the depth is checked while going down.
    const std::string limit = deep(sj::kMaxDepth, "[", "", "]");
    const std::string over = deep(sj::kMaxDepth + 1, "[", "", "]");
    using Reader = std::function<sj::Result<sj::Value>(const std::string&)>;
    const Reader parse = [](const std::string& t) { return sj::parse(t); };
    const Reader as_value = [](const std::string& t) { return sj::read_text<sj::Value>(t); };
    // Reads into bytes, then wraps the result as a Value so that the three readers share one
    // signature. An error is passed on unchanged, with its position and pointer.
    const Reader as_bytes = [](const std::string& t) -> sj::Result<sj::Value> {
        auto r = sj::read_text<std::vector<std::uint8_t>>(t);
        if (!r) return std::unexpected(r.error());
        return sj::Value(*r);
    };
    struct Case {
        const char* name;
        std::string text;
        const Reader* read;
        const char* error;  // nullptr: read
        std::size_t column;
        const char* pointer;
    } cases[] = {
        {"arrays 100,000 deep", deep(100000, "[", "", "]"), &parse, "recursion limit exceeded", 129, ""},
        {"objects 100,000 deep", deep(100000, "{\"a\":", "1", "}"), &parse, "recursion limit exceeded", 641, ""},
        {"an open array 100,000 deep", std::string(100000, '['), &parse, "recursion limit exceeded", 129, ""},
        {"objects 20,000 deep, as a value", deep(20000, "{\"a\":", "1", "}"), &as_value, "recursion limit exceeded",
         641, ""},
        {"at the limit", limit, &as_value, nullptr, 0, ""},
        {"one over the limit", over, &parse, "recursion limit exceeded", 129, ""},
        {"200,000 elements, the last too big", wide, &as_bytes, "invalid value: integer `300`, expected u8",
         wide.size() - 1, "/200000"},
    };
    for (const auto& c : cases) {
        sj::Result<sj::Value> r;
        // r is declared outside the lambda so that its result outlives the measurement and can be
        // checked below.
        const auto cost = test::cost_of([&] { r = (*c.read)(c.text); });
        EXPECT_LT(cost.took, std::chrono::milliseconds(3000)) << c.name;
        // The figure is in kilobytes, so the bound is 64 MB for each text.
        EXPECT_LT(cost.memory_kb, 64u * 1024) << c.name;
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(r.error().line, 1u) << c.name;
        EXPECT_EQ(r.error().column, c.column) << c.name;
        EXPECT_EQ(r.error().pointer, c.pointer) << c.name;
    }
}

}  // namespace
