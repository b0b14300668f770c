/*
 * Joins the handler's command table with the hand-written entry list, index by index, into one
 * description per command, then renders those as JSON. command_catalogue registers the type
 * describers before it resolves a type text, and the named types it reaches end up in the caller's
 * registry. catalogue_json therefore needs that same registry, after command_catalogue has run.
 * The name helpers turn the table's keys into snake_case and, for the bindings, back.
 */
#include "commands/catalogue.h"

#include <cctype>
#include <stdexcept>

#include "command_frame/handler.h"
#include "command_frame/type_expressions.h"
#include "commands/catalogue_entries.h"
#include "commands/describers.h"

namespace commands {

using command_frame::Command;
using command_frame::command_table;
using command_frame::Param;
using command_frame::Primitive;
using command_frame::TypeDescription;
using command_frame::TypeRegistry;
using nlohmann::ordered_json;

// Puts an underscore before each capital: "pasteDelayMs" gives "paste_delay_ms", but "baseURL"
// gives "base_u_r_l", and a leading capital gives a leading underscore.
std::string snake_case(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

// Drops underscores and raises the next character. A digit cannot be raised, so "a_1" becomes "a1"
// and does not come back through snake_case.
std::string camel_case(std::string_view snake) {
    std::string out;
    bool up = false;
    for (char c : snake) {
        if (c == '_') {
            up = true;
            continue;
        }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return out;
}

namespace {

// Gives each non-empty line a leading space, because jsdoc writes " *" straight before it and adds
// no space of its own.
std::string doc_text(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        if (!lines[i].empty()) {
            out += ' ';
            out += lines[i];
        }
    }
    return out;
}

// Splits at the first " ! ", spaces included: "ModelInfo | null ! string" yields the success
// "ModelInfo | null" and the error "string". An empty text keeps the default kind, none.
ResultDescription result_of(TypeRegistry& r, std::string_view text) {
    if (text.empty()) return {};
    if (auto bang = text.find(" ! "); bang != std::string_view::npos)
        return {ResultDescription::Kind::fallible, type_of(r, text.substr(0, bang)), type_of(r, text.substr(bang + 3))};
    return {ResultDescription::Kind::value, type_of(r, text), std::nullopt};
}

}  // namespace

std::vector<CommandDescription> command_catalogue(TypeRegistry& registry) {
    register_describers();
    const auto& table = command_table();
    const auto& entries = catalogue_entries();
    // Must come before the loop, which indexes the entries by the table's positions.
    if (entries.size() != table.size()) throw std::logic_error("the catalogue's entries do not match the table");
    std::vector<CommandDescription> out;
    out.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Command& c = table[i];
        const CatalogueEntry& e = entries[i];
        // Equal sizes do not prove equal order. A swapped pair stops here instead of giving one
        // command the result and documentation of another.
        if (c.name != e.name) throw std::logic_error("catalogue entry " + std::string(e.name) + " at " + std::string(c.name));
        CommandDescription d;
        d.name = std::string(c.name);
        d.asynchronous = c.async;
        // Parameters of other kinds are left out of the description, so they never become
        // arguments of the page's functions.
        for (const Param& p : c.params)
            if (p.kind == Param::Kind::arg) d.arguments.push_back({snake_case(p.key), type_of(registry, p.type)});
        d.result = result_of(registry, e.result);
        d.documentation = doc_text(e.doc);
        out.push_back(std::move(d));
    }
    return out;
}

ordered_json to_json(const std::vector<CommandDescription>& commands) {
    ordered_json out = ordered_json::array();
    for (const auto& c : commands) {
        ordered_json args = ordered_json::array();
        for (const auto& a : c.arguments) args.push_back({{"name", a.name}, {"type", command_frame::to_json(a.type)}});
        ordered_json result;
        switch (c.result.kind) {
        case ResultDescription::Kind::none: result = "none"; break;
        case ResultDescription::Kind::value: result = {{"value", command_frame::to_json(*c.result.value)}}; break;
        case ResultDescription::Kind::fallible:
            result = {{"result",
                       {{"ok", command_frame::to_json(*c.result.value)}, {"error", command_frame::to_json(*c.result.error)}}}};
            break;
        }
        out.push_back({{"name", c.name},
                       {"async", c.asynchronous},
                       {"arguments", args},
                       {"result", result},
                       {"doc", c.documentation},
                       {"deprecated", c.deprecated ? ordered_json(*c.deprecated) : ordered_json(nullptr)}});
    }
    return out;
}

ordered_json catalogue_json(const std::vector<CommandDescription>& commands, const TypeRegistry& registry,
                            bool locations) {
    return {{"commands", to_json(commands)},
            {"types", command_frame::to_json(registry, locations)},
            {"order", registry.stored_order()}};
}

}  // namespace commands
