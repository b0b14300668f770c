#include "command_frame/type_registry.h"

#include <nlohmann/json.hpp>

#include "command_frame/describe.h"

namespace command_frame {
using nlohmann::ordered_json;

Boxed::Boxed(TypeDescription t) : ptr(std::make_shared<const TypeDescription>(std::move(t))) {}
bool Boxed::operator==(const Boxed& o) const { return *ptr == *o.ptr; }
bool LiteralType::operator==(const LiteralType& o) const {
    return value == o.value || (value && o.value && *value == *o.value);
}
bool VariantDescription::operator==(const VariantDescription& o) const {
    return name == o.name && doc == o.doc && deprecated == o.deprecated && skip == o.skip && fields == o.fields &&
           unnamed == o.unnamed;
}
bool StructType::operator==(const StructType& o) const {
    return name == o.name && id == o.id && generics == o.generics && fields == o.fields && tag == o.tag &&
           shape == o.shape;
}

namespace {
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
}  // namespace

TypeId type_id(std::string_view name) { return {std::string(name), fnv1a(kFnvBasis, name)}; }

TypeId type_id(std::string_view module, std::string_view name) {
    std::uint64_t h = fnv1a(kFnvBasis, module);
    h = fnv1a(h, "::");
    return {std::string(name), fnv1a(h, name)};
}

std::string SourceLocation::text() const { return file + ":" + std::to_string(line) + ":" + std::to_string(column); }

SourceLocation location_of(const std::source_location& where) {
    std::string file = where.file_name();
    // The path below the source root: from the last "src/" folder on.
    if (auto at = file.rfind("/src/"); at != std::string::npos) file.erase(0, at + 1);
    return {std::move(file), where.line(), where.column()};
}

std::string module_of(const SourceLocation& where) {
    const auto slash = where.file.rfind('/');
    return slash == std::string::npos ? std::string() : where.file.substr(0, slash);
}

const NamedTypeDescription* TypeRegistry::find(std::string_view name) const {
    for (auto it = types_.lower_bound(TypeId{std::string(name), 0}); it != types_.end() && it->first.name == name; ++it)
        if (it->second) return &*it->second;
    return nullptr;
}

bool TypeRegistry::complete() const {
    for (const auto& [id, t] : types_)
        if (!t) return false;
    return true;
}

TypeDescription register_named_type(TypeRegistry& registry, std::string_view name, std::string doc,
                                    const std::function<TypeDescription(TypeRegistry&)>& body,
                                    std::source_location where) {
    SourceLocation at = location_of(where);
    const TypeId id = type_id(module_of(at), name);
    if (!registry.types_.contains(id)) {
        registry.types_.emplace(id, std::nullopt);
        TypeDescription inner = body(registry);
        registry.types_[id] = NamedTypeDescription{std::string(name), std::move(doc), std::nullopt, id, std::move(at),
                                                   std::move(inner)};
        registry.order_.emplace_back(name);
    }
    return {ReferenceType{std::string(name), id, {}}};
}

TypeDescription primitive(Primitive p) { return {p}; }
TypeDescription unit() { return {TupleType{}}; }
TypeDescription nullable(TypeDescription inner) { return {NullableType{std::move(inner)}}; }
TypeDescription list_of(TypeDescription item) { return {ListType{std::move(item), std::nullopt, false}}; }
TypeDescription map_of(TypeDescription key, TypeDescription value) {
    return {MapType{std::move(key), std::move(value)}};
}

std::string doc(std::initializer_list<std::string_view> lines) {
    std::string out;
    bool first = true;
    for (auto line : lines) {
        if (!first) out += '\n';
        first = false;
        out += ' ';
        out += line;
    }
    return out;
}

FieldDescription field(std::string name, TypeDescription type, std::string doc, bool optional) {
    return {std::move(name), std::move(doc), std::nullopt, optional, false, std::move(type)};
}

TypeDescription struct_of(std::string_view name, std::vector<FieldDescription> fields) {
    return {StructType{std::string(name), type_id(name), {}, std::move(fields), std::nullopt}};
}

TypeDescription unit_enum(std::string_view name, std::vector<std::pair<std::string, std::string>> variants) {
    EnumType e{std::string(name), type_id(name), EnumRepr::external, {}, {}};
    for (auto& [n, d] : variants) e.variants.push_back({std::move(n), std::move(d), std::nullopt, false, {}});
    return {std::move(e)};
}

TypeDescription enum_of(std::string_view name, std::vector<VariantDescription> variants) {
    return {EnumType{std::string(name), type_id(name), EnumRepr::external, {}, std::move(variants)}};
}

namespace {
const char* primitive_name(Primitive p) {
    static constexpr const char* names[] = {"i8",  "i16", "i32",   "i64",   "i128", "u8",   "u16",  "u32",  "u64",
                                            "u128", "isize", "usize", "f32", "f64", "bool", "char", "String"};
    return names[static_cast<int>(p)];
}

ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

struct ToJson {
    ordered_json operator()(Primitive p) const { return {{"primitive", primitive_name(p)}}; }
    ordered_json operator()(const NullableType& n) const { return {{"nullable", to_json(*n.inner)}}; }
    ordered_json operator()(const ListType& l) const {
        ordered_json length = l.length ? ordered_json(*l.length) : ordered_json(nullptr);
        return {{"list", {{"item", to_json(*l.item)}, {"length", length}, {"unique", l.unique}}}};
    }
    ordered_json operator()(const MapType& m) const {
        return {{"map", {{"key", to_json(*m.key)}, {"value", to_json(*m.value)}}}};
    }
    ordered_json operator()(const TupleType& t) const {
        ordered_json items = ordered_json::array();
        for (const auto& i : t.items) items.push_back(to_json(*i));
        return {{"tuple", items}};
    }
    ordered_json operator()(const AnyType&) const { return "any"; }
    ordered_json operator()(const OpaqueType&) const { return "opaque"; }
    ordered_json operator()(const LiteralType& l) const { return {{"literal", ordered_json(*l.value)}}; }
    ordered_json operator()(const GenericType& g) const { return {{"generic", g.name}}; }
    static ordered_json fields_json(const std::vector<FieldDescription>& list) {
        ordered_json fields = ordered_json::array();
        for (const auto& f : list) {
            fields.push_back({{"name", f.name},
                              {"doc", f.doc},
                              {"deprecated", opt(f.deprecated)},
                              {"optional", f.optional},
                              {"flatten", f.flatten},
                              {"type", f.type ? to_json(*f.type) : ordered_json(nullptr)}});
        }
        return fields;
    }
    ordered_json operator()(const StructType& s) const {
        ordered_json out = {
            {"name", s.name}, {"generics", s.generics}, {"fields", fields_json(s.fields)}, {"tag", opt(s.tag)}};
        if (s.shape != Fields::named) out["shape"] = s.shape == Fields::unit ? "unit" : "unnamed";
        return {{"struct", out}};
    }
    ordered_json operator()(const EnumType& e) const {
        ordered_json variants = ordered_json::array();
        for (const auto& v : e.variants) {
            variants.push_back({{"name", v.name},
                                {"doc", v.doc},
                                {"deprecated", opt(v.deprecated)},
                                {"skip", v.skip},
                                {"fields", v.fields.empty() ? ordered_json("unit")
                                                            : ordered_json{{v.unnamed ? "unnamed" : "named",
                                                                            fields_json(v.fields)}}}});
        }
        ordered_json repr;
        switch (e.repr) {
        case EnumRepr::external: repr = "external"; break;
        case EnumRepr::untagged: repr = "untagged"; break;
        case EnumRepr::internal: repr = {{"internal", {{"tag", opt(e.tag)}}}}; break;
        case EnumRepr::adjacent: repr = {{"adjacent", {{"tag", opt(e.tag)}, {"content", opt(e.content)}}}}; break;
        }
        return {{"enum", {{"name", e.name}, {"repr", repr}, {"generics", e.generics}, {"variants", variants}}}};
    }
    ordered_json operator()(const ReferenceType& r) const {
        ordered_json generics = ordered_json::array();
        for (const auto& g : r.generics) generics.push_back(to_json(*g));
        return {{"reference", {{"name", r.name}, {"generics", generics}}}};
    }
};
}  // namespace

ordered_json to_json(const TypeDescription& t) { return std::visit(ToJson{}, t.kind); }

ordered_json to_json(const TypeRegistry& registry, bool locations) {
    ordered_json out = ordered_json::array();
    for (const auto& [id, named] : registry.types()) {
        if (!named) continue;
        ordered_json t = {{"name", named->name}, {"doc", named->doc}, {"deprecated", opt(named->deprecated)}};
        if (locations) {
            t["id"] = std::to_string(id.id);
            t["location"] = named->location.text();
        }
        t["inner"] = to_json(named->inner);
        out.push_back(std::move(t));
    }
    return out;
}

TypeDescription register_unit_enum(TypeRegistry& registry, std::string_view name, std::string type_doc,
                                   std::vector<std::pair<std::string, std::string>> variants,
                                   std::source_location where) {
    return register_named_type(
        registry, name, std::move(type_doc), [&](TypeRegistry&) { return unit_enum(name, std::move(variants)); },
        where);
}

}  // namespace command_frame
