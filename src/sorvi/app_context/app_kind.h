#pragma once
// Kinds of applications that dictated text goes to, and the table that
// tells an application's kind from its bundle identifier (macOS) or
// executable file name (Windows).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvi::app_context {

enum class AppKind : std::uint8_t { ki_og_terminal, epost, meldinger, jobbchat, dokument, annet };
inline constexpr AppKind kAllKinds[] = {AppKind::ki_og_terminal, AppKind::epost,    AppKind::meldinger,
                                        AppKind::jobbchat,       AppKind::dokument, AppKind::annet};

// The kind's name, which is also its serialised form.
std::string_view name(AppKind kind);
std::optional<AppKind> app_kind_from_name(std::string_view name);
// JSON form: the name; reading refuses anything else.
void to_json(nlohmann::json& j, AppKind kind);
void from_json(const nlohmann::json& j, AppKind& kind);

struct BundleId {
    std::string value;
    bool operator==(const BundleId&) const = default;
};
struct ExecutableName {
    std::string value;
    bool operator==(const ExecutableName&) const = default;
};
using AppId = std::variant<std::monostate, BundleId, ExecutableName>;

// Full Unicode lower-case mapping of UTF-8 text.
std::string lower_case(std::string_view text);

// The built-in table, "apps.json".
extern const std::string_view kAppsJson;

class AppKindTable {
public:
    // Everything is `annet` in the empty table.
    AppKindTable() = default;

    static std::expected<AppKindTable, std::string> build(std::string_view json);
    // build(), or the empty table with a warning when the text is unusable.
    static AppKindTable load(std::string_view json);
    // The built-in table, built on first use and kept for the process.
    static const AppKindTable& shipped();

    AppKind kind_of(const AppId& id) const;
    bool empty() const { return exact_.empty() && prefixes_.empty() && executables_.empty(); }

private:
    std::unordered_map<std::string, AppKind> exact_;
    std::vector<std::pair<std::string, AppKind>> prefixes_;
    std::unordered_map<std::string, AppKind> executables_;
};

}  // namespace sorvi::app_context
