#pragma once
// Type expressions and the describers they reach by name.
//
// A type expression is what the handler's table and the catalogue entries
// write: a primitive ("string", "bool", "u8" ... "u64", "i32", "i64",
// "f32", "f64", "usize"), "unit", a named type, "T[]", "T | null" or
// "Record<K, V>".
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "command_frame/type_registry.h"

namespace command_frame {

// The description of a type expression; a named type is described (and
// registered on first reach) by its describer. Throws std::logic_error for
// a name without one.
command_frame::TypeDescription type_of(command_frame::TypeRegistry& registry, std::string_view expression);
// The names that have a describer.
std::vector<std::string_view> described_names();

// What describes one named type into a registry.
using Describer = command_frame::TypeDescription (*)(command_frame::TypeRegistry&);
// Makes `describer` the one of the type `name` (the modules above the frame
// add theirs; a later one for a name replaces the earlier).
void add_describer(std::string_view name, Describer describer);

// Any JSON value: an untagged enumeration that refers to itself.
command_frame::TypeDescription describe_json_value(command_frame::TypeRegistry& r);

// ---- describers written as data ----------------------------------------

using Lines = std::initializer_list<std::string_view>;
// A doc text from its lines: each line after one blank (an empty line stays
// empty), joined by line feeds.
std::string doc_of(Lines lines);
std::string doc_of(const std::vector<std::string_view>& lines);

struct FieldSpec {
    std::string_view name;
    std::string_view type;  // a type expression; empty for a field never sent
    std::vector<std::string_view> doc = {};
    bool optional = false;  // may be missing from input
};
struct VariantSpec {
    std::string_view name;
    std::vector<std::string_view> doc = {};
    std::vector<FieldSpec> fields = {};  // none for a unit variant
    bool unnamed = false;                // the fields have no names
};

// Registers a record with named fields.
command_frame::TypeDescription describe_record(command_frame::TypeRegistry& r, std::string_view name, Lines doc,
                                         std::vector<FieldSpec> fields,
                                         std::source_location where = std::source_location::current());
// Registers an enumeration; `tag` makes it internally tagged.
command_frame::TypeDescription describe_enum(command_frame::TypeRegistry& r, std::string_view name, Lines doc,
                                       std::vector<VariantSpec> variants, std::string_view tag = {},
                                       std::source_location where = std::source_location::current());

}  // namespace command_frame
