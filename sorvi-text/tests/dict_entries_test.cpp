/*
 * Checks the reader that turns a JSON word list into entries or an error message, and the standard
 * list that is read through it. One bad entry fails the whole list, so error rows never expect a
 * partial result. Errors are compared by a fragment of their message together with its place in
 * the text, which leaves the rest of the wording free to change.
 */
#include <gtest/gtest.h>

#include <string>

#include "sorvi_text/dict.h"
#include "sorvi_text/standard_words.h"

namespace sorvi_text::dict {
namespace {

// One entry object with `fields` in place of (or beside) the standard ones.
std::string entry_json(const std::string& fields) {
    // `fields` is appended after five fixed fields. The caller must therefore supply scope, source
    // and added to get a complete entry, and a name repeated in `fields`, such as "kind", makes a
    // duplicate.
    return R"({"id": "a", "kind": "Ord", "spoken": ["x y"], "written": "Xy", "enabled": true, )" + fields + "}";
}
// The three fields that complete an entry. It has no comma at either end, so a caller putting more
// fields in front adds the comma.
const std::string kTail = R"("scope": "Personlig", "source": "Manuell", "added": 7)";

// Unknown fields are skipped together with nested values, but a known field that is missing,
// repeated, null or of the wrong type is an error. "added" must be written as a whole number that
// fits 64 signed bits: 9223372036854775808 is one too large, and 1e3 is refused although its value
// is whole. Names of variants are case-sensitive.
TEST(ParseEntries, FormatRules) {
    const struct {
        std::string json;
        const char* error;  // a part of the error, or null when the text reads
        // Compared for rows that read without error; the 0 in error rows is not looked at.
        std::size_t count;
    } rows[] = {
        {"[]", nullptr, 0},
        {" \n [ ] \t", nullptr, 0},
        {"[] x", "expected end of input", 0},
        {"[]]", "expected end of input", 0},
        {"{}", "expected a sequence", 0},
        {"[1]", "expected struct DictEntry", 0},
        {"[" + entry_json(kTail) + "]", nullptr, 1},
        {"[" + entry_json(kTail) + ", " + entry_json(R"("scope": "Personlig", "source": "Manuell")") + "]",
         "missing field `added`", 0},
        {"[" + entry_json(R"("note": "x", )" + kTail) + "]", nullptr, 1},
        {"[" + entry_json(R"("note": {"a": [1, {"kind": 2}], "b": null}, )" + kTail) + "]", nullptr, 1},
        {"[" + entry_json(R"("kind": "Ord", )" + kTail) + "]", "duplicate field `kind`", 0},
        {R"([{"id": "a", "kind": "ord", "spoken": [], "written": "x", "enabled": true, )" + kTail + "}]",
         "unknown variant `ord`, expected one of `Ord`, `Erstatt`, `Tekstbit`", 0},
        {"[" + entry_json(R"("scope": "Felles", "source": "Manuell", "added": 7)") + "]", "unknown variant `Felles`", 0},
        {"[" + entry_json(R"("scope": "Personlig", "source": "Manuell", "added": 1.5)") + "]", "floating point", 0},
        {"[" + entry_json(R"("scope": "Personlig", "source": "Manuell", "added": 1e3)") + "]", "expected i64", 0},
        {"[" + entry_json(R"("scope": "Personlig", "source": "Manuell", "added": 9223372036854775808)") + "]",
         "expected i64", 0},
        {"[" + entry_json(R"("scope": "Personlig", "source": "Manuell", "added": -1)") + "]", nullptr, 1},
        {"[" + entry_json(R"("scope": "Personlig", "source": "Manuell", "added": null)") + "]", "invalid type: null", 0},
        {R"([{"id": "a", "kind": "Ord", "spoken": null, "written": "x", "enabled": true, )" + kTail + "}]",
         "invalid type: null, expected a sequence", 0},
        {R"([{"id": "a", "kind": "Ord", "spoken": [1], "written": "x", "enabled": true, )" + kTail + "}]",
         "expected a string", 0},
        {R"([{"id": "a", "kind": "Ord", "spoken": [], "written": "x", "enabled": "true", )" + kTail + "}]",
         "expected a boolean", 0},
        {R"([{"id": 1, "kind": "Ord", "spoken": [], "written": "x", "enabled": true, )" + kTail + "}]",
         "expected a string", 0},
        // A legacy key is unknown here: the entry lacks "spoken".
        {R"([{"id": "a", "kind": "Ord", "sounds_like": [], "written": "x", "enabled": true, )" + kTail + "}]",
         "missing field `spoken`", 0},
        {"[" + entry_json(kTail), "syntax error", 0},
    };
    for (const auto& r : rows) {
        const auto parsed = parse_entries(r.json);
        if (!r.error) {
            // ASSERT, because the next check needs a parsed value. It leaves the test at once, so
            // the rows after a failing one are not run.
            ASSERT_TRUE(parsed) << r.json << "\n" << parsed.error();
            EXPECT_EQ(parsed->size(), r.count) << r.json;
        } else {
            ASSERT_FALSE(parsed) << r.json;
            EXPECT_NE(parsed.error().find(r.error), std::string::npos) << r.json << "\n" << parsed.error();
            // The place must be given for field errors as well as for broken syntax.
            EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
        }
    }
}

TEST(ParseEntries, FieldsInAnyOrderAndErrorPlace) {
    // The fields come in a different order from the other rows. The \n stands inside a raw string,
    // so it reaches the parser as a JSON escape and must come out as a real line break.
    const auto parsed = parse_entries(
        R"([{"added": -1, "source": "Rettet", "scope": "Personlig", "enabled": false, "written": "Kari\nNordmann",)"
        R"( "spoken": ["kari", "k a r i"], "kind": "Tekstbit", "id": "k1"}])");
    ASSERT_TRUE(parsed) << parsed.error();
    DictEntry want;
    want.id = "k1";
    want.kind = DictKind::Tekstbit;
    want.spoken = {"kari", "k a r i"};
    want.written = "Kari\nNordmann";
    want.enabled = false;
    want.source = DictSource::Rettet;
    want.added = -1;
    EXPECT_EQ(parsed->at(0), want);

    const auto bad = parse_entries("[\n  " + entry_json(R"("scope": "Personlig", "source": "Manual", "added": 7)") + "\n]");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("unknown variant `Manual`, expected one of `Manuell`, `Rettet`, `Import` at line 2"),
              std::string::npos)
        << bad.error();
}

TEST(ParseEntries, StandardList) {
    const auto list = parse_entries(standard_list_json());
    ASSERT_TRUE(list) << list.error();
    // The size is fixed here and again for the written forms below. A word added to the standard
    // list means changing both counts, and perhaps the positions checked after them.
    ASSERT_EQ(list->size(), 32u);
    // What the standard entries have in common: no spoken forms, all enabled, marked as imported
    // and with one shared `added` value.
    for (const auto& e : *list) {
        EXPECT_TRUE(e.id.starts_with("standard-")) << e.id;
        EXPECT_EQ(e.kind, DictKind::Ord);
        EXPECT_TRUE(e.spoken.empty());
        EXPECT_TRUE(e.enabled);
        EXPECT_EQ(e.source, DictSource::Import);
        EXPECT_EQ(e.added, 1793232000);
    }
    EXPECT_EQ(list->at(1).written, "ChatGPT");
    EXPECT_EQ(list->at(31).id, "standard-poweroffice");
    const auto written = standard_written_forms();
    // Stops the test before the fixed positions below are read, since operator[] does not check
    // its index.
    ASSERT_EQ(written.size(), 32u);
    EXPECT_EQ(written[0], "KI");
    EXPECT_EQ(written[27], "NAV");
}

}  // namespace
}  // namespace sorvi_text::dict
