#pragma once
// Test helper: compares two JSON values leaf by leaf.
#include "json/strict.h"

#include <string>
#include <vector>

namespace test_json {

// JSON pointers of the leaves of `a` (values that are not objects) whose
// value equals the leaf at the same place in `b`. A round-trip test uses it
// to show that a record with every field changed really changes every leaf.
inline void collect_equal(const strict_json::Value& a, const strict_json::Value& b, const std::string& at,
                          std::vector<std::string>& out) {
    if (a.is_object() && b.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it)
            if (b.contains(it.key())) collect_equal(it.value(), b[it.key()], at + "/" + it.key(), out);
        return;
    }
    if (a == b) out.push_back(at);
}

inline std::vector<std::string> leaves_equal_to(const strict_json::Value& a, const strict_json::Value& b) {
    std::vector<std::string> out;
    collect_equal(a, b, "", out);
    return out;
}

}  // namespace test_json
