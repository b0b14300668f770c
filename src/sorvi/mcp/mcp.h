#pragma once
// The application's side of the context server: the access switches, the
// card's status, and the registration of the tool server in the
// assistants' configuration files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/strict.h"
#include "sorvi/mcp/tilgang.h"

namespace sorvi::mcp {

inline constexpr std::string_view kLogTarget = "orvik_app_lib::sorvi::mcp";
inline constexpr std::string_view kEntryName = "vokra";

struct SynkInfo {
    std::optional<std::int64_t> sist;  // Unix ms of the last run that went through
    std::uint32_t antall = 0;
    std::optional<std::string> feil;  // "ikke_innlogget", "nett", "server", "innlogging"
    bool operator==(const SynkInfo&) const = default;
};
STRICT_JSON_RECORD(SynkInfo, SJ_FIELD(sist), SJ_FIELD(antall), SJ_FIELD(feil))

struct McpStatus {
    bool lokal = false;
    bool synk = false;
    bool synk_transkript = false;
    std::string claude_desktop;  // "koblet", "ikke_koblet", "ingen_claude"
    std::string claude_code;
    std::string url;
    SynkInfo synk_info;
    bool operator==(const McpStatus&) const = default;
};
STRICT_JSON_RECORD(McpStatus, SJ_FIELD(lokal), SJ_FIELD(synk), SJ_FIELD(synk_transkript), SJ_FIELD(claude_desktop),
                   SJ_FIELD(claude_code), SJ_FIELD(url), SJ_FIELD(synk_info))

namespace synk {
// The outcome of the latest passes, under SYNK_INFO_LOCK.
extern std::mutex SYNK_INFO_LOCK;
extern SynkInfo SYNK_INFO;
SynkInfo synk_info();
// Wakes the minutes-sync worker; nothing while it is not running.
void nudge();
}  // namespace synk

// What the commands reach of the application.
struct McpApp {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;  // "ingen_mappe"
    // This executable as registered: its path, or "ingen_sti" / "flytt_app".
    std::function<std::expected<std::filesystem::path, std::string>()> exe_path;
    // The signed-in owner (the account state loaded first).
    std::function<std::optional<std::string>()> owner;
    std::function<std::optional<std::filesystem::path>()> claude_desktop_config;  // none: "ingen_claude"
    std::function<void()> nudge = synk::nudge;
    std::string url;  // the product's remote connector address
};

// ---- assistant configuration files ------------------------------------------

// One configuration file: the text as read and its top-level members in
// file order with the exact text of each value.
struct ClaudeFil {
    std::optional<std::string> read_text;  // none: the file did not exist
    std::vector<std::pair<std::string, std::string>> members;

    // No file: none. Failures: "skrivefeil" (reading), "ugyldig_fil".
    static std::expected<std::optional<ClaudeFil>, std::string> load(const std::filesystem::path& path);
    // A document's members from its text (white space only: none).
    static std::expected<ClaudeFil, std::string> parse(std::string_view text);
    std::expected<std::vector<std::pair<std::string, std::string>>, std::string> servers() const;
    void set_member(const std::string& name, std::string value_text);
    std::string to_text() const;
    // The safe write; "changed" when the file is no longer what was read.
    std::expected<void, std::string> write(const std::filesystem::path& path) const;
};
std::string members_text(const std::vector<std::pair<std::string, std::string>>& members);

enum class Edit { unchanged, written };

// Runs `op` (read, edit, write) up to three times while it answers
// "changed", 50 ms apart; a third "changed" is "skrivefeil".
std::expected<Edit, std::string> with_retries(const std::function<std::expected<Edit, std::string>()>& op);
std::expected<Edit, std::string> add_server_entry(const std::filesystem::path& config, std::string_view name,
                                                  const std::filesystem::path& exe);
std::expected<Edit, std::string> remove_server_entry(const std::filesystem::path& config, std::string_view name);
std::expected<Edit, std::string> refresh_claude_entry(const std::filesystem::path& config, std::string_view name,
                                                      const std::filesystem::path& exe);

std::string server_entry(const std::filesystem::path& exe);
bool same_json(std::string_view a, std::string_view b);
// An old copy's executable: "orvik" in a "bin" folder.
bool is_orvik_bundle_exe(const std::filesystem::path& p);
// "claude_desktop_config.json" in "Claude" of $XDG_CONFIG_HOME (else ~/.config).
std::optional<std::filesystem::path> claude_desktop_config_path();

// Between reading a file and renaming over it (tests rewrite it here).
void set_before_rename_hook(std::function<void(const std::filesystem::path&)> hook);

// ---- commands ---------------------------------------------------------------

McpStatus status(const McpApp& app);
std::expected<McpStatus, std::string> set_lokal(const McpApp& app, bool pa);
std::expected<McpStatus, std::string> set_synk(const McpApp& app, bool synk, bool transkript);
std::expected<McpStatus, std::string> koble_claude(const McpApp& app);
std::expected<McpStatus, std::string> fjern_claude(const McpApp& app);

// The account id that "synk.json" records, when not empty.
std::optional<std::string> recorded_sync_owner(const std::filesystem::path& data);

}  // namespace sorvi::mcp
