#include "command_frame/type_expressions.h"

#include <map>
#include <stdexcept>
#include <string>

namespace command_frame {

using command_frame::Primitive;
using command_frame::TypeDescription;
using command_frame::TypeRegistry;

namespace {

std::map<std::string, Describer, std::less<>>& describer_map() {
    static std::map<std::string, Describer, std::less<>> map;
    return map;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

const std::map<std::string_view, Primitive, std::less<>>& primitives() {
    static const std::map<std::string_view, Primitive, std::less<>> map = {
        {"string", Primitive::string}, {"bool", Primitive::bool_}, {"u8", Primitive::u8},   {"u16", Primitive::u16},
        {"u32", Primitive::u32},       {"u64", Primitive::u64},    {"i32", Primitive::i32}, {"i64", Primitive::i64},
        {"f32", Primitive::f32},       {"f64", Primitive::f64},    {"usize", Primitive::usize}};
    return map;
}

std::vector<command_frame::FieldDescription> fields_of(TypeRegistry& r, const std::vector<FieldSpec>& specs) {
    std::vector<command_frame::FieldDescription> out;
    for (const auto& f : specs) {
        if (f.type.empty()) {  // a field that is never sent
            out.push_back({std::string(f.name), doc_of(f.doc), std::nullopt, f.optional, false, std::nullopt});
            continue;
        }
        out.push_back(command_frame::field(std::string(f.name), type_of(r, f.type), doc_of(f.doc), f.optional));
    }
    return out;
}

}  // namespace

void add_describer(std::string_view name, Describer describer) { describer_map()[std::string(name)] = describer; }

std::string doc_of(Lines lines) { return doc_of(std::vector<std::string_view>(lines)); }

std::string doc_of(const std::vector<std::string_view>& lines) {
    std::string out;
    bool first = true;
    for (auto line : lines) {
        if (!first) out += '\n';
        first = false;
        if (!line.empty()) {
            out += ' ';
            out += line;
        }
    }
    return out;
}

TypeDescription type_of(TypeRegistry& r, std::string_view e) {
    e = trim(e);
    if (e.ends_with("| null")) return command_frame::nullable(type_of(r, e.substr(0, e.size() - 6)));
    if (e.ends_with("[]")) return command_frame::list_of(type_of(r, e.substr(0, e.size() - 2)));
    if (e.starts_with("Record<") && e.ends_with(">")) {
        const auto inner = e.substr(7, e.size() - 8);
        const auto comma = inner.find(',');
        if (comma == std::string_view::npos) throw std::logic_error("a map needs a key and a value: " + std::string(e));
        return command_frame::map_of(type_of(r, inner.substr(0, comma)), type_of(r, inner.substr(comma + 1)));
    }
    if (e == "unit") return command_frame::unit();
    if (auto p = primitives().find(e); p != primitives().end()) return command_frame::primitive(p->second);
    if (auto d = describer_map().find(e); d != describer_map().end()) return d->second(r);
    throw std::logic_error("no describer for the type " + std::string(e));
}

std::vector<std::string_view> described_names() {
    std::vector<std::string_view> out;
    for (const auto& [n, d] : describer_map()) out.push_back(n);
    return out;
}

TypeDescription describe_record(TypeRegistry& r, std::string_view name, Lines doc, std::vector<FieldSpec> fields,
                                std::source_location where) {
    return command_frame::register_named_type(
        r, name, doc_of(doc), [&](TypeRegistry& reg) { return command_frame::struct_of(name, fields_of(reg, fields)); },
        where);
}

TypeDescription describe_enum(TypeRegistry& r, std::string_view name, Lines doc, std::vector<VariantSpec> variants,
                              std::string_view tag, std::source_location where) {
    return command_frame::register_named_type(
        r, name, doc_of(doc),
        [&](TypeRegistry& reg) {
            std::vector<command_frame::VariantDescription> out;
            for (const auto& v : variants)
                out.push_back(
                    {std::string(v.name), doc_of(v.doc), std::nullopt, false, fields_of(reg, v.fields), v.unnamed});
            auto e = command_frame::enum_of(name, std::move(out));
            if (!tag.empty()) {
                auto& en = std::get<command_frame::EnumType>(e.kind);
                en.repr = command_frame::EnumRepr::internal;
                en.tag = std::string(tag);
            }
            return e;
        },
        where);
}

}  // namespace command_frame
