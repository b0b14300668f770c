// What a damaged JSON list or object still gives: every element or member
// that parses on its own, in order; a bad byte costs one character.
#include <gtest/gtest.h>

#include "json/salvage.h"

namespace salvage_test {

struct Item {
    std::string navn;
    int n = 0;
    bool operator==(const Item&) const = default;
};
STRICT_JSON_RECORD(Item, SJ_FIELD(navn).required(), SJ_FIELD(n))
struct Inner {
    int x = 0;
    std::string y;
    bool operator==(const Inner&) const = default;
};
STRICT_JSON_RECORD(Inner, SJ_FIELD(x), SJ_FIELD(y))
struct Whole {
    std::string tittel;
    std::vector<Item> items;
    Inner inner;
    int count = 0;
    bool operator==(const Whole&) const = default;
};
STRICT_JSON_RECORD(Whole, SJ_FIELD(tittel).required(), SJ_FIELD(items).required(), SJ_FIELD(inner), SJ_FIELD(count))

}  // namespace salvage_test

namespace {

using strict_json::Value;

TEST(JsonSalvage, ListsGiveEveryElementThatStillParses) {
    struct Case {
        std::string text, key;
        std::vector<Value> items;
        bool damaged;
    } cases[] = {
        {R"([{"a":1},{"a":2}])", "", {Value{{"a", 1}}, Value{{"a", 2}}}, false},
        {R"({"entries":[{"a":1}],"version":1})", "entries", {Value{{"a", 1}}}, false},
        // Cut inside the second element, and inside a string of it.
        {R"([{"a":1},{"a":2},{"a":3)", "", {Value{{"a", 1}}, Value{{"a", 2}}}, true},
        {R"([{"a":1},{"a":"t)", "", {Value{{"a", 1}}}, true},
        // A garbled stretch costs the element it lies in.
        {"[{\"a\":1},\n {\x01#}]\"{x\"a\":2},\n {\"a\":3}]", "", {Value{{"a", 1}}, Value{{"a", 3}}}, true},
        // A bracket or brace inside the garble does not end the list.
        {R"([{"a":1}],{"a":2}])", "", {Value{{"a", 1}}, Value{{"a", 2}}}, true},
        // A byte that is no UTF-8 becomes U+FFFD; escapes and quotes in strings hold.
        {"[{\"a\":\"x\xFFy\"},{\"a\":\"q\\\"]}\"}]", "", {Value{{"a", "x\xEF\xBF\xBDy"}}, Value{{"a", "q\"]}"}}}, true},
        // The list under its key when the envelope is cut; a bare list there too.
        {R"({"entries": [{"a":1}, {"a")", "entries", {Value{{"a", 1}}}, true},
        {R"([{"a":1}, {"a")", "entries", {Value{{"a", 1}}}, true},
        // A list of texts goes on at the comma after a garbled stretch.
        {"[\"a\",\x01#}]\"{x\",\"c\",\"d\"]", "", {Value("a"), Value("c"), Value("d")}, true},
        // Nothing of a list.
        {"", "", {}, true},
        {"5", "", {}, true},
        {R"({"x":[]})", "entries", {}, true},
    };
    for (const auto& c : cases) {
        const auto s = strict_json::salvage_list(c.text, c.key);
        EXPECT_EQ(s.items, c.items) << c.text;
        EXPECT_EQ(s.damaged, c.damaged) << c.text;
    }
}

TEST(JsonSalvage, ObjectsGiveEveryMemberThatStillReads) {
    struct Case {
        std::string text;
        bool partial;
        std::optional<Value> object;
    } cases[] = {
        {R"({"a":1,"b":"x"})", true, Value{{"a", 1}, {"b", "x"}}},
        // A string cut short keeps its start as a text, and is lost as a value.
        {R"({"a":1,"b":"hei p)", true, Value{{"a", 1}, {"b", "hei p"}}},
        {R"({"a":1,"b":"hei p)", false, Value{{"a", 1}}},
        // An escape cut in two, and a control byte, end the string there.
        {R"({"b":"x\u00)", true, Value{{"b", "x"}}},
        {"{\"b\":\"ab\x01" "cd\",\"c\":2}", true, Value{{"b", "ab"}, {"c", 2}}},
        // A garbled member costs itself; those after it still read.
        {"{\"a\":1,\x01#}]\"{x,\"c\":3}", true, Value{{"a", 1}, {"c", 3}}},
        // A damaged object inside gives its own members, those after a
        // garbled stretch that begins with a brace too (a brace after a
        // comma ends nothing).
        {R"({"a":1,"s":{"x":1,"y":tru)", true, Value{{"a", 1}, {"s", Value{{"x", 1}}}}},
        {"{\"s\":{\"x\":1,}]\"{x\":2,\"z\":3}}", true, Value{{"s", Value{{"x", 1}, {"z", 3}}}}},
        // A damaged list inside keeps each element that parses, and what
        // follows the list still reads.
        {R"({"a":1,"l":[{"x":1},{"x":2},{"x":3)", true, Value{{"a", 1}, {"l", Value::array({Value{{"x", 1}}, Value{{"x", 2}}})}}},
        {"{\"l\":[{\"x\":1},\n {\x01#}]\"{x\"x\":2},\n {\"x\":3}],\"b\":2}", true,
         Value{{"l", Value::array({Value{{"x", 1}}, Value{{"x", 3}}})}, {"b", 2}}},
        {"{\"l\":[{\"x\":1},\x01#}]\"{x\"x\":2},{\"x\":3}],\"b\":2}", true,
         Value{{"l", Value::array({Value{{"x", 1}}, Value{{"x", 3}}})}, {"b", 2}}},
        {"{\"w\":[\"ja\",\"n\x01ei\",\"kanskje\"],\"b\":2}", true, Value{{"w", Value::array({"ja", "kanskje"})}, {"b", 2}}},
        {"{\"a\":\"\xC3\"}", true, Value{{"a", "\xEF\xBF\xBD"}}},
        {"[1]", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = strict_json::salvage_object(c.text, c.partial);
        EXPECT_EQ(s.object, c.object) << c.text;
    }
}

}  // namespace

namespace {

using salvage_test::Inner;
using salvage_test::Item;
using salvage_test::Whole;

TEST(JsonSalvage, ARecordTakesEachMemberThatReadsAsItsField) {
    struct Case {
        Value members;
        Whole record;
        std::size_t taken;
    } cases[] = {
        {Value{{"tittel", "Møte"}, {"count", 3}}, Whole{"Møte", {}, {}, 3}, 2},
        // A wrong type costs its member; an unknown member is skipped.
        {Value{{"tittel", "Møte"}, {"count", "tre"}, {"annet", 1}}, Whole{"Møte", {}, {}, 0}, 1},
        // A list keeps each element that reads, a record inside each member.
        {Value{{"items", Value::array({Value{{"navn", "a"}}, Value{{"n", 2}}, Value{{"navn", "c"}, {"n", 3}}})},
               {"inner", Value{{"x", "en"}, {"y", "ok"}}}},
         Whole{"", {{"a", 0}, {"c", 3}}, {0, "ok"}, 0}, 2},
        {Value{{"items", 5}, {"inner", Value{{"x", "en"}}}}, Whole{}, 0},
        {Value::object(), Whole{}, 0},
    };
    for (const auto& c : cases) {
        std::size_t taken = 99;
        EXPECT_EQ(strict_json::salvage_record<Whole>(c.members, &taken), c.record) << c.members.dump();
        EXPECT_EQ(taken, c.taken) << c.members.dump();
    }
}

}  // namespace
