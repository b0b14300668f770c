#pragma once
// Test helper: checks an enumeration's stored names, their order, and that
// each name reads (also in the one-key object form, unless the enumeration
// has its own reader without it) and writes back as itself.
#include "json/strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_json {

template <strict_json::JsonEnum E>
void expect_names(const std::vector<std::string_view>& names, bool object_form = true) {
    const auto& spec = strict_json::enum_spec<E>();
    EXPECT_EQ(spec.names, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        std::vector<std::string> forms = {"\"" + name + "\""};
        if (object_form) forms.push_back("{\"" + name + "\":null}");
        for (const auto& text : forms) {
            auto r = strict_json::read_text<E>(text);
            ASSERT_TRUE(r) << text << ": " << r.error().message;
            EXPECT_EQ(static_cast<std::size_t>(*r), i) << text;
            EXPECT_EQ(strict_json::to_text(*r), "\"" + name + "\"");
        }
    }
}

}  // namespace test_json
