#pragma once
// Type descriptions for the page's typed bindings: every type that crosses
// to the page registers its description once in a TypeRegistry, from which
// the bindings are generated.
//
// A describe operation runs register_named_type: when the registry holds
// the type's identity (finished, or as the placeholder of a type still
// being built) nothing is built; otherwise a placeholder goes in, the
// description is built (registering the types it uses first) and replaces
// the placeholder. Either way the caller gets a reference to the type.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace command_frame {

// A named type's identity: its name and a 64-bit id, ordered by the name's
// bytes, then the id.
struct TypeId {
    std::string name;
    std::uint64_t id = 0;
    auto operator<=>(const TypeId&) const = default;
    bool operator==(const TypeId&) const = default;
};

// The identity of a type declared in `module` (a folder below the source
// root, as "src/settings"): the id hashes the module and the name, so two
// types of one name in two modules get two ids.
TypeId type_id(std::string_view module, std::string_view name);
// The identity of a type whose module is not known (the id hashes the name).
TypeId type_id(std::string_view name);

enum class Primitive { i8, i16, i32, i64, i128, u8, u16, u32, u64, u128, isize, usize, f32, f64, bool_, char_, string };

struct TypeDescription;

// A value of any type; a value of unstated type.
struct AnyType {
    bool operator==(const AnyType&) const = default;
};
struct OpaqueType {
    bool operator==(const OpaqueType&) const = default;
};
// One fixed value (held apart, so that this header needs no JSON layer).
struct LiteralType {
    std::shared_ptr<const nlohmann::json> value;
    bool operator==(const LiteralType& o) const;
};
// A generic parameter, by name.
struct GenericType {
    std::string name;
    bool operator==(const GenericType&) const = default;
};

// A description held by value inside another one.
struct Boxed {
    std::shared_ptr<const TypeDescription> ptr;
    Boxed(TypeDescription t);
    const TypeDescription& operator*() const { return *ptr; }
    const TypeDescription* operator->() const { return ptr.get(); }
    bool operator==(const Boxed& o) const;
};

struct NullableType {
    Boxed inner;
    bool operator==(const NullableType&) const = default;
};
struct ListType {
    Boxed item;
    std::optional<std::size_t> length;
    bool unique = false;
    bool operator==(const ListType&) const = default;
};
struct MapType {
    Boxed key;
    Boxed value;
    bool operator==(const MapType&) const = default;
};

struct FieldDescription;
// How a record or a variant holds its fields.
enum class Fields { unit, unnamed, named };

struct StructType {
    std::string name;
    TypeId id;
    std::vector<std::string> generics;
    std::vector<FieldDescription> fields;
    std::optional<std::string> tag;
    Fields shape = Fields::named;
    bool operator==(const StructType&) const;
};

struct VariantDescription {
    std::string name;
    std::string doc;
    std::optional<std::string> deprecated;
    bool skip = false;  // unit variants only
    // The fields of a variant that carries data; empty for a unit variant.
    std::vector<FieldDescription> fields = {};
    // Unnamed fields (their names are empty); named otherwise.
    bool unnamed = false;
    bool operator==(const VariantDescription&) const;
};

// external: a unit variant as its name, a variant with fields as a one-key
// object; internal: an object with the variant's name under `tag`;
// adjacent: the name under `tag`, the fields under `content`; untagged:
// the variant's value alone.
enum class EnumRepr { external, internal, adjacent, untagged };

struct EnumType {
    std::string name;
    TypeId id;
    EnumRepr repr = EnumRepr::external;
    std::vector<std::string> generics;
    std::vector<VariantDescription> variants;
    std::optional<std::string> tag = {};
    std::optional<std::string> content = {};
    bool operator==(const EnumType&) const = default;
};

struct ReferenceType {
    std::string name;
    TypeId id;
    std::vector<Boxed> generics;
    bool operator==(const ReferenceType&) const = default;
};

struct TupleType {
    std::vector<Boxed> items;
    bool operator==(const TupleType&) const = default;
};

struct TypeDescription {
    std::variant<Primitive, NullableType, ListType, MapType, StructType, EnumType, ReferenceType, TupleType, AnyType,
                 OpaqueType, LiteralType, GenericType>
        kind;
    bool operator==(const TypeDescription&) const = default;
};

struct FieldDescription {
    std::string name;
    std::string doc;
    std::optional<std::string> deprecated;
    bool optional = false;
    bool flatten = false;
    std::optional<TypeDescription> type;  // none for a skipped field
    bool operator==(const FieldDescription&) const = default;
};

// Where a type is described: the file's path below the source root (as
// "src/settings/describe.cpp"), line and column.
struct SourceLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool operator==(const SourceLocation&) const = default;
    // "file:line:column".
    std::string text() const;
};
SourceLocation location_of(const std::source_location& where);
// The folder of a location's file ("src/settings").
std::string module_of(const SourceLocation& where);

struct NamedTypeDescription {
    std::string name;
    std::string doc;
    std::optional<std::string> deprecated;
    TypeId id;
    SourceLocation location;
    TypeDescription inner;
};

class TypeRegistry {
public:
    bool contains(const TypeId& id) const { return types_.contains(id); }
    // The finished description of the first type of that name, or null
    // (absent or still being built).
    const NamedTypeDescription* find(std::string_view name) const;
    // True when no entry is a placeholder.
    bool complete() const;
    std::size_t size() const { return types_.size(); }
    // The names of the finished types, in the order they were stored.
    const std::vector<std::string>& stored_order() const { return order_; }
    const std::map<TypeId, std::optional<NamedTypeDescription>>& types() const { return types_; }

private:
    friend TypeDescription register_named_type(TypeRegistry&, std::string_view, std::string,
                                               const std::function<TypeDescription(TypeRegistry&)>&,
                                               std::source_location);
    std::map<TypeId, std::optional<NamedTypeDescription>> types_;
    std::vector<std::string> order_;
};

// Registers the named type `name` with its type doc, building its inner
// description with `body` only when the registry does not hold it yet.
// Returns the reference to it.
TypeDescription register_named_type(TypeRegistry& registry, std::string_view name, std::string doc,
                                    const std::function<TypeDescription(TypeRegistry&)>& body,
                                    std::source_location where = std::source_location::current());

// ---- building blocks -------------------------------------------------------

TypeDescription primitive(Primitive p);
TypeDescription nullable(TypeDescription inner);
TypeDescription list_of(TypeDescription item);
TypeDescription map_of(TypeDescription key, TypeDescription value);
// The empty tuple.
TypeDescription unit();

// A doc text from its lines: each line after one blank, joined by line feeds.
std::string doc(std::initializer_list<std::string_view> lines);

// A field with no deprecation and a clear flatten flag.
FieldDescription field(std::string name, TypeDescription type, std::string doc = {}, bool optional = false);
// A struct with named fields, no generics and no tag.
TypeDescription struct_of(std::string_view name, std::vector<FieldDescription> fields);
// An externally tagged enumeration of unit variants: {name, doc} pairs.
TypeDescription unit_enum(std::string_view name, std::vector<std::pair<std::string, std::string>> variants);
// An externally tagged enumeration whose variants may carry named fields.
TypeDescription enum_of(std::string_view name, std::vector<VariantDescription> variants);

// ---- the page's form ------------------------------------------------------

// A description as JSON (the form the bindings generator and the golden
// files read). Ids and source locations are left out.
nlohmann::ordered_json to_json(const TypeDescription& t);
// Every finished type of the registry, by identity; with `locations` each
// also carries its id and location text.
nlohmann::ordered_json to_json(const TypeRegistry& registry, bool locations = false);

}  // namespace command_frame
