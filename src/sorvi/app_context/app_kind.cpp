#include "sorvi/app_context/app_kind.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/base/log.h"

namespace sorvi::app_context {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::app_context";
constexpr std::string_view kArrays[] = {"mac", "mac_prefix", "windows"};

// The JSON text, refusing an array key given twice inside one kind.
std::expected<Json, std::string> parse_table(std::string_view text) {
    struct Frame {
        std::string key;
        std::set<std::string> seen;
    };
    std::vector<Frame> frames;
    std::string pending_key;
    std::optional<std::string> duplicate;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: frames.push_back({pending_key, {}}); break;
            case Json::parse_event_t::object_end: frames.pop_back(); break;
            case Json::parse_event_t::key:
                pending_key = parsed.get<std::string>();
                if (frames.size() == 3 && frames[1].key == "kinds" && !frames.back().seen.insert(pending_key).second &&
                    !duplicate)
                    duplicate = pending_key;
                break;
            default: break;
        }
        return true;
    };
    try {
        Json doc = Json::parse(text.begin(), text.end(), watch);
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return doc;
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<std::string>, std::string> strings_of(const Json& kind, std::string_view key) {
    std::vector<std::string> out;
    auto it = kind.find(key);
    if (it == kind.end()) return out;
    if (!it->is_array()) return std::unexpected("invalid type: `" + std::string(key) + "` is not a sequence");
    for (const auto& item : *it) {
        if (!item.is_string()) return std::unexpected("invalid type: `" + std::string(key) + "` holds a non-string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string_view name(AppKind kind) {
    switch (kind) {
        case AppKind::ki_og_terminal: return "ki_og_terminal";
        case AppKind::epost: return "epost";
        case AppKind::meldinger: return "meldinger";
        case AppKind::jobbchat: return "jobbchat";
        case AppKind::dokument: return "dokument";
        case AppKind::annet: return "annet";
    }
    return "annet";
}

std::optional<AppKind> app_kind_from_name(std::string_view text) {
    for (AppKind k : kAllKinds)
        if (name(k) == text) return k;
    return std::nullopt;
}

void to_json(nlohmann::json& j, AppKind kind) { j = std::string(name(kind)); }

void from_json(const nlohmann::json& j, AppKind& kind) {
    const auto* text = j.get_ptr<const std::string*>();
    auto parsed = text ? app_kind_from_name(*text) : std::nullopt;
    if (!parsed) {
        throw nlohmann::json::type_error::create(
            302, "unknown variant " + j.dump() + ", expected one of ki_og_terminal, epost, meldinger, jobbchat, dokument, annet",
            &j);
    }
    kind = *parsed;
}

std::expected<AppKindTable, std::string> AppKindTable::build(std::string_view json) {
    auto doc = parse_table(json);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected a map"));
    auto kinds = doc->find("kinds");
    if (kinds == doc->end()) return std::unexpected(std::string("missing field `kinds`"));
    if (!kinds->is_object()) return std::unexpected(std::string("invalid type: `kinds` is not a map"));

    AppKindTable table;
    auto insert = [](std::unordered_map<std::string, AppKind>& map, const std::string& id,
                     AppKind kind) -> std::expected<void, std::string> {
        auto [it, fresh] = map.try_emplace(lower_case(id), kind);
        if (!fresh) return std::unexpected(fmt::format("{} is listed as {} and {}", id, name(it->second), name(kind)));
        return {};
    };
    for (const auto& [kind_name, entry] : kinds->items()) {
        auto kind = app_kind_from_name(kind_name);
        if (!kind) return std::unexpected("unknown kind " + kind_name);
        if (!entry.is_object()) return std::unexpected("invalid type: kind " + kind_name + " is not a map");
        std::vector<std::string> lists[std::size(kArrays)];
        for (std::size_t i = 0; i < std::size(kArrays); ++i) {
            auto got = strings_of(entry, kArrays[i]);
            if (!got) return std::unexpected(got.error());
            lists[i] = std::move(*got);
        }
        for (const auto& id : lists[0])
            if (auto ok = insert(table.exact_, id, *kind); !ok) return std::unexpected(ok.error());
        for (const auto& prefix : lists[1]) table.prefixes_.emplace_back(lower_case(prefix), *kind);
        for (const auto& exe : lists[2])
            if (auto ok = insert(table.executables_, exe, *kind); !ok) return std::unexpected(ok.error());
    }
    return table;
}

AppKindTable AppKindTable::load(std::string_view json) {
    auto built = build(json);
    if (built) return std::move(*built);
    platform::log::warn(kTarget, "apps.json did not load ({}); every app is Andre apper", built.error());
    return {};
}

const AppKindTable& AppKindTable::shipped() {
    static const AppKindTable table = load(kAppsJson);
    return table;
}

AppKind AppKindTable::kind_of(const AppId& id) const {
    if (const auto* bundle = std::get_if<BundleId>(&id)) {
        const std::string key = lower_case(bundle->value);
        if (auto it = exact_.find(key); it != exact_.end()) return it->second;
        for (const auto& [prefix, kind] : prefixes_)
            if (key.starts_with(prefix)) return kind;
    } else if (const auto* exe = std::get_if<ExecutableName>(&id)) {
        if (auto it = executables_.find(lower_case(exe->value)); it != executables_.end()) return it->second;
    }
    return AppKind::annet;
}

}  // namespace sorvi::app_context
