#pragma once
// Parsing a JSON text whose top-level object must not repeat a key, while
// nested objects may (the later value is kept there). `ParseOptions`'s
// `refuse_duplicates` refuses repeats at every depth.
#include <string_view>

#include "json/strict.h"

namespace strict_json {

// One JSON text (white space around it allowed); none when it does not
// parse or its top-level object gives a key twice.
std::optional<Value> parse_unique_top_level(std::string_view text);

}  // namespace strict_json
