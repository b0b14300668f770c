// Word-list entries for tests, and the clean pass's state built from them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sorvi_text/dict.h"
#include "sorvi_text/pipeline.h"

namespace sorvi_text::testing {

// Builds an entry from the fields the tests vary; the others keep the defaults of DictEntry.
inline dict::DictEntry entry(dict::DictKind kind, std::string written, std::vector<std::string> spoken = {},
                             bool enabled = true) {
    dict::DictEntry e;
    e.kind = kind;
    e.written = std::move(written);
    e.spoken = std::move(spoken);
    e.enabled = enabled;
    return e;
}
inline dict::DictEntry ord(std::string written, std::vector<std::string> spoken = {}, bool enabled = true) {
    return entry(dict::DictKind::Ord, std::move(written), std::move(spoken), enabled);
}
// The spoken forms have no default here or in tekstbit, unlike in ord: for these kinds the rules
// come from the spoken forms, so an entry without them would have nothing to match.
inline dict::DictEntry erstatt(std::string written, std::vector<std::string> spoken, bool enabled = true) {
    return entry(dict::DictKind::Erstatt, std::move(written), std::move(spoken), enabled);
}
inline dict::DictEntry tekstbit(std::string written, std::vector<std::string> spoken, bool enabled = true) {
    return entry(dict::DictKind::Tekstbit, std::move(written), std::move(spoken), enabled);
}

// Takes the entries by value and moves them on, so a caller can pass a temporary list.
inline pipeline::Pipeline state_of(std::vector<dict::DictEntry> entries, bool use_vocabulary = false) {
    return pipeline::Pipeline::from_dictionary(dict::Dictionary(std::move(entries)), use_vocabulary);
}

}  // namespace sorvi_text::testing
