// Tables the build makes by running the library's own code
// (sorvi-text/tools/make_tables.cpp): what the first text a process cleans
// would otherwise make. The table maker itself links a version without them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sorvi_text/innebygd.h"

namespace sorvi_text::built {

// What prefilter's reader finds in the source of one built-in pattern.
struct PatternNeedles {
    std::string_view source;
    bool found;  // false: the reader knows no needle for the source
    std::span<const std::string_view> exact, folded, exact_folded;
};

// Rows by source, in byte order; empty in the table maker.
std::span<const PatternNeedles> pattern_needles();

// The open table of the derived moderate-forms rows (moderat.cpp), made
// from the embedded table; empty in the table maker.
std::span<const std::uint32_t> moderat_slots();

// innebygd::records_of(innebygd::vocabulary()); empty in the table maker.
std::span<const innebygd::VocabRecord> vocabulary_words();
std::span<const innebygd::VocabRecord> vocabulary_phrases();
// Open tables of those records by key: a key's first record's index + 1,
// 0 for none; a power of two of slots. Empty in the table maker.
std::span<const std::uint32_t> vocabulary_word_slots();
std::span<const std::uint32_t> vocabulary_phrase_slots();
// Such a table, for the table maker.
std::vector<std::uint32_t> make_vocabulary_slots(std::span<const innebygd::VocabRecord> records);

// A built-in pattern's code as PCRE2 serialises it, by the source,
// whether a latest start may be set and whether it is the code for valid
// UTF-8 subjects alone; rows in that order. Empty in the table maker.
struct PatternCode {
    std::string_view source;
    bool limited;
    bool valid_only;
    std::span<const std::uint8_t> bytes;
};
std::span<const PatternCode> pattern_codes();
// For the table maker: every code the built-in patterns compile, serialised.
struct MadeCode {
    std::string source;
    bool limited;
    bool valid_only;
    std::vector<std::uint8_t> bytes;
};
std::vector<MadeCode> compile_builtin_patterns();

// Which of the pattern wrapper's own ways of matching (pattern.cpp) a
// built-in source takes, by source, in byte order: the others are not
// tried on it. Empty in the table maker.
struct PatternPath {
    std::string_view source;
    std::uint8_t path;
};
std::span<const PatternPath> pattern_paths();
// For the table maker: the way `source` takes, found by trying them all.
std::uint8_t path_of(std::string_view source);

// The members below U+0800 of each character class the built-in patterns'
// fast paths ask about (pattern.cpp), one bit a character, by the class as
// written, in byte order. Empty in the table maker.
struct ClassTable {
    std::string_view token;
    std::span<const std::uint64_t, 32> members;
};
std::span<const ClassTable> class_tables();
// For the table maker: every class asked about while the built-in patterns
// compile, with its members.
struct MadeClass {
    std::string token;
    std::array<std::uint64_t, 32> members;
};
std::vector<MadeClass> made_class_tables();

// The slots of that table, for the table maker.
std::vector<std::uint32_t> make_moderat_slots(std::string_view table);

}  // namespace sorvi_text::built
