#include "sorvi_text/pattern.h"

#include <gtest/gtest.h>

namespace sorvi_text {
namespace {

// Every built-in pattern of the library, compiled together: a porting slip
// in any rule fails here rather than at first use.
TEST(BuiltinPatterns, AllCompile) {
    ASSERT_FALSE(LazyPattern::registry().empty());
    for (const LazyPattern* p : LazyPattern::registry()) {
        const std::string source = p->source();
        auto compiled = Pattern::compile(source);
        EXPECT_TRUE(compiled.has_value()) << source << "\n" << (compiled ? "" : compiled.error());
    }
}

}  // namespace
}  // namespace sorvi_text
