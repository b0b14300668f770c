// A table row of dictated input and expected written output, and the check
// that runs a stage over a whole table.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace sorvi_text::testing {

struct TextCase {
    const char* input;
    const char* expected;
};

template <std::size_t N, class Stage>
void expect_each(const TextCase (&cases)[N], Stage stage) {
    for (const TextCase& c : cases) EXPECT_EQ(std::string(stage(c.input)), c.expected) << c.input;
}

}  // namespace sorvi_text::testing
