#include "commands/bindings.h"

#include <sstream>

namespace commands {

using namespace command_frame;

namespace {

std::string quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// A doc text as a JSDoc comment at `indent`; nothing for an empty text.
std::string jsdoc(const std::string& doc, std::string_view indent) {
    if (doc.empty()) return {};
    std::string out = std::string(indent) + "/**\n";
    std::istringstream in(doc);
    std::string line;
    while (std::getline(in, line)) {
        std::string safe;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '/') safe += "*\\";
            else safe += line[i];
        }
        out += std::string(indent) + " *" + safe + "\n";
    }
    return out + std::string(indent) + " */\n";
}

std::string property_key(const std::string& name) {
    bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
    return plain ? name : quote(name);
}

std::string object_of(const std::vector<FieldDescription>& fields, std::string_view indent) {
    std::string out = "{\n";
    for (const auto& f : fields) {
        if (!f.type) continue;
        out += jsdoc(f.doc, std::string(indent) + "    ");
        out += std::string(indent) + "    " + property_key(f.name) + (f.optional ? "?: " : ": ") + ts_type(*f.type) +
               ";\n";
    }
    return out + std::string(indent) + "}";
}

std::string variant_value(const VariantDescription& v) {
    if (v.fields.empty()) return "null";
    if (v.unnamed) {
        if (v.fields.size() == 1) return ts_type(*v.fields[0].type);
        std::string out = "[";
        for (std::size_t i = 0; i < v.fields.size(); ++i) out += (i ? ", " : "") + ts_type(*v.fields[i].type);
        return out + "]";
    }
    return object_of(v.fields, "");
}

std::string enum_type(const EnumType& e) {
    std::string out;
    bool first = true;
    for (const auto& v : e.variants) {
        if (v.skip) continue;
        if (!first) out += " | ";
        first = false;
        switch (e.repr) {
        case EnumRepr::external:
            out += v.fields.empty() ? quote(v.name) : "{ " + property_key(v.name) + ": " + variant_value(v) + " }";
            break;
        case EnumRepr::untagged: out += variant_value(v); break;
        case EnumRepr::internal: {
            std::string body = "{ " + property_key(*e.tag) + ": " + quote(v.name);
            for (const auto& f : v.fields)
                if (f.type) body += "; " + property_key(f.name) + (f.optional ? "?: " : ": ") + ts_type(*f.type);
            out += body + " }";
            break;
        }
        case EnumRepr::adjacent:
            out += "{ " + property_key(*e.tag) + ": " + quote(v.name) +
                   (v.fields.empty() ? "" : "; " + property_key(*e.content) + ": " + variant_value(v)) + " }";
            break;
        }
    }
    return first ? "never" : out;
}

}  // namespace

std::string ts_type(const TypeDescription& t) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Primitive>) {
                if (k == Primitive::string || k == Primitive::char_) return "string";
                if (k == Primitive::bool_) return "boolean";
                return "number";
            } else if constexpr (std::is_same_v<K, NullableType>) {
                return ts_type(*k.inner) + " | null";
            } else if constexpr (std::is_same_v<K, ListType>) {
                return "Array<" + ts_type(*k.item) + ">";
            } else if constexpr (std::is_same_v<K, MapType>) {
                // Keyed by an enumeration: any of its names may be missing.
                if (std::holds_alternative<ReferenceType>(k.key->kind))
                    return "Partial<Record<" + ts_type(*k.key) + ", " + ts_type(*k.value) + ">>";
                return "{ [key: string]: " + ts_type(*k.value) + " }";
            } else if constexpr (std::is_same_v<K, StructType>) {
                return object_of(k.fields, "");
            } else if constexpr (std::is_same_v<K, EnumType>) {
                return "(" + enum_type(k) + ")";
            } else if constexpr (std::is_same_v<K, ReferenceType>) {
                return k.name;
            } else if constexpr (std::is_same_v<K, TupleType>) {
                if (k.items.empty()) return "null";
                std::string out = "[";
                for (std::size_t i = 0; i < k.items.size(); ++i) out += (i ? ", " : "") + ts_type(*k.items[i]);
                return out + "]";
            } else if constexpr (std::is_same_v<K, LiteralType>) {
                return k.value->dump();
            } else if constexpr (std::is_same_v<K, GenericType>) {
                return k.name;
            } else {
                return "unknown";
            }
        },
        t.kind);
}

namespace {

std::string function_name(const CommandDescription& c) { return camel_case(c.name); }

std::string success_type(const ResultDescription& r) {
    if (r.kind == ResultDescription::Kind::none) return "void";
    if (r.value->kind == TypeDescription{TupleType{}}.kind) return "void";
    return ts_type(*r.value);
}

// What a call is rejected with: the declared error, and the frame's
// refusal texts (strings) for every command.
std::string rejection_type(const ResultDescription& r) {
    if (r.kind != ResultDescription::Kind::fallible) return "string";
    const std::string e = ts_type(*r.error);
    return e == "string" ? e : e + " | string";
}

std::string pascal(std::string_view snake) {
    std::string c = camel_case(snake);
    if (!c.empty()) c[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])));
    return c;
}

}  // namespace

std::string bindings_module(const std::vector<CommandDescription>& commands) {
    std::string out =
        "// The page's command bindings, generated from the command catalogue by\n"
        "// vokra_catalogue_export; do not edit. Each function sends its arguments\n"
        "// under their camelCase keys through the shell's IPC client.\n\n"
        "/** @returns {{ invoke(name: string, args?: object): Promise<any> }} */\n"
        "function ipc() {\n    return /** @type {any} */ (window).__VOKRA__;\n}\n";
    for (const auto& c : commands) {
        std::string params, args;
        for (std::size_t i = 0; i < c.arguments.size(); ++i) {
            const std::string key = camel_case(c.arguments[i].name);
            params += (i ? ", " : "") + key;
            args += (i ? ", " : "") + key;
        }
        out += "\nexport function " + function_name(c) + "(" + params + ") {\n    return ipc().invoke(" + quote(c.name) +
               (args.empty() ? ", {}" : ", { " + args + " }") + ");\n}\n";
    }
    return out;
}

std::string bindings_declarations(const std::vector<CommandDescription>& commands, const TypeRegistry& registry) {
    std::string out =
        "// The page's command bindings and the types that cross to the page,\n"
        "// generated from the command catalogue by vokra_catalogue_export; do not edit.\n";
    for (const auto& name : registry.stored_order()) {
        const auto* t = registry.find(name);
        out += "\n" + jsdoc(t->doc, "");
        if (const auto* s = std::get_if<StructType>(&t->inner.kind))
            out += "export interface " + name + " " + object_of(s->fields, "") + "\n";
        else if (const auto* e = std::get_if<EnumType>(&t->inner.kind))
            out += "export type " + name + " = " + enum_type(*e) + ";\n";
        else
            out += "export type " + name + " = " + ts_type(t->inner) + ";\n";
    }
    for (const auto& c : commands) {
        const std::string type = pascal(c.name);
        out += "\n" + jsdoc(c.documentation, "");
        out += "export function " + function_name(c) + "(";
        for (std::size_t i = 0; i < c.arguments.size(); ++i)
            out += (i ? ", " : "") + camel_case(c.arguments[i].name) + ": " + ts_type(c.arguments[i].type);
        out += "): Promise<" + success_type(c.result) + ">;\n";
        out += "/** What `" + function_name(c) + "` resolves with. */\nexport type " + type +
               "Success = " + success_type(c.result) + ";\n";
        out += "/** What `" + function_name(c) + "` is rejected with. */\nexport type " + type +
               "Rejection = " + rejection_type(c.result) + ";\n";
    }
    return out;
}

}  // namespace commands
