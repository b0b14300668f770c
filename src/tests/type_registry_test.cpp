// Registration of named types: once per identity, placeholders while built.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_frame/type_registry.h"

using namespace command_frame;

namespace {

// A list whose items are lists again: its body asks for itself.
TypeDescription describe_tree(TypeRegistry& r, int& builds) {
    // The callback calls describe_tree again while "Tree" is still being built. That inner call
    // must get a reference back without running the callback, or the recursion would not end.
    return register_named_type(r, "Tree", " A tree.", [&](TypeRegistry& reg) {
        ++builds;
        return struct_of("Tree", {field("children", list_of(describe_tree(reg, builds)))});
    });
}

TEST(TypeRegistry, ATypeBeingBuiltIsOnlyReferenced) {
    TypeRegistry r;
    int builds = 0;
    auto ref = describe_tree(r, builds);
    // By now the entry is complete, so this covers the other path: a repeated registration must
    // not run the callback either, and builds stays at 1.
    describe_tree(r, builds);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.stored_order(), std::vector<std::string>{"Tree"});
    const auto& tree = std::get<StructType>(r.find("Tree")->inner.kind);
    // The item inside the stored body is the same reference the outer caller got, not a nested
    // copy of the struct.
    EXPECT_EQ(*std::get<ListType>(tree.fields[0].type->kind).item, ref);
    EXPECT_EQ(r.find("Tree")->location.file, "src/tests/type_registry_test.cpp");
    EXPECT_EQ(to_json(ref).dump(), R"({"reference":{"name":"Tree","generics":[]}})");
}

TEST(TypeRegistry, IdentitiesOrderByNameThenId) {
    // Names compare letter by letter, so "Ab" comes before the shorter "B"; the number decides
    // only between equal names.
    EXPECT_LT(type_id("Ab"), type_id("B"));
    EXPECT_LT(type_id("A"), type_id("Ab"));
    EXPECT_EQ(type_id("A"), type_id("A"));
    EXPECT_LT((TypeId{"A", 1}), (TypeId{"A", 2}));
    EXPECT_EQ(doc({"one", "two"}), " one\n two");
    EXPECT_EQ(doc({}), "");
}

}  // namespace
