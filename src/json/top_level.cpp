/*
 * Runs two passes over a text: a SAX pass that only looks for a repeated top-level key, then the
 * ordinary parse that builds the value. The second starts only if the first succeeds.
 */
#include "json/top_level.h"

#include <set>
#include <string>

namespace strict_json {

namespace {

struct TopLevelKeys : nlohmann::json_sax<Value> {
    int depth = 0;
    std::set<std::string> seen;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    // Depth is already 1 when the outer object's keys arrive, as start_object raised it. In
    // {"a":{"b":1,"b":2}} both b keys come at depth 2 and pass; a second a fails the insert, and
    // false stops the parse.
    bool key(string_t& k) override { return depth != 1 || seen.insert(k).second; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::optional<Value> parse_unique_top_level(std::string_view text) {
    TopLevelKeys keys;
    if (!Value::sax_parse(text.begin(), text.end(), &keys)) return std::nullopt;
    auto v = parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace strict_json
