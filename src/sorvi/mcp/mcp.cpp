/*
 * Changes the access switches and edits an assistant's JSON configuration as text, so that members
 * it does not touch keep their exact wording. An edit loads the file into a ClaudeFil, replaces
 * the whole mcpServers value, and writes through a backup, a temporary file and a rename; add and
 * remove start over when the file changed in between. The commands at the end reach the
 * application through the McpApp callbacks, hold TILSTAND_LOCK while they load and save the
 * switches, and answer with a freshly built status.
 */
#include "sorvi/mcp/mcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "platform/base/shell_quote.h"
#include "sorvi/eier/eier.h"
#include "sorvi/oppstart/start.h"
#include "utils/env_flag.h"

namespace sorvi::mcp {

namespace fs = std::filesystem;

namespace synk {
std::mutex SYNK_INFO_LOCK;
SynkInfo SYNK_INFO;
SynkInfo synk_info() {
    std::lock_guard lk(SYNK_INFO_LOCK);
    return SYNK_INFO;
}
void nudge() { (void)oppstart::nudge_meeting_sync(); }
}  // namespace synk

namespace {

std::mutex g_hook_mu;
std::function<void(const fs::path&)> g_before_rename;

// with_retries runs the operation again for this error alone; the others go straight back to its
// caller.
const char* kChanged = "changed";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string starting at i (the quote), past its closing quote.
std::size_t skip_string(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

// The end of the value starting at i (valid JSON assumed).
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // One counter serves both kinds of bracket, which is enough because the text is known to
        // nest correctly. Strings are jumped over whole: in {"a":"}"} the first closing brace is
        // not counted.
        int depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
}

// An absent file gives an empty optional and an empty file an empty string, so write can tell them
// apart. Other read errors become "skrivefeil".
std::expected<std::optional<std::string>, std::string> read_if_there(const fs::path& p) {
    auto r = platform::read_file(p);
    if (r) return std::optional<std::string>(std::move(*r));
    if (r.error().code == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::string("skrivefeil"));
}

bool write_synced(const fs::path& p, std::string_view text, mode_t mode) {
    int fd = -1;
    if (platform::open_own_file(p, O_WRONLY | O_CREAT | O_TRUNC, mode, &fd) != 0) return false;
    bool ok = ::fchmod(fd, mode) == 0 || true;
    std::size_t off = 0;
    while (ok && off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += std::size_t(n);
    }
    // The bytes must be on disk before the caller's rename, or a crash could leave an incomplete
    // file under the real name.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it also runs when ok is already false.
    return ::close(fd) == 0 && ok;
}

std::string file_name_of(const fs::path& p) {
    auto n = p.filename().string();
    return n.empty() || n == "." || n == ".." ? std::string("claude_desktop_config.json") : n;
}

std::string expected_entry_for(const fs::path& exe) { return server_entry(exe); }

const std::string* find_member(const std::vector<std::pair<std::string, std::string>>& ms, std::string_view name) {
    for (const auto& [k, v] : ms)
        if (k == name) return &v;
    return nullptr;
}

// Replaces in place or appends, so members keep their order. A name added twice stays one member,
// with the later value.
void set_in(std::vector<std::pair<std::string, std::string>>& ms, const std::string& name, std::string value) {
    for (auto& [k, v] : ms)
        if (k == name) {
            v = std::move(value);
            return;
        }
    ms.emplace_back(name, std::move(value));
}

// Puts the servers list into the document and writes it safely.
std::expected<Edit, std::string> write_servers(ClaudeFil& f, const std::vector<std::pair<std::string, std::string>>& servers,
                                               const fs::path& config) {
    f.set_member("mcpServers", members_text(servers));
    auto w = f.write(config);
    if (!w) return std::unexpected(w.error());
    return Edit::written;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A file that exists and has "mcpServers", with its servers list; none when
// either is missing.
std::expected<std::optional<std::pair<ClaudeFil, Members>>, std::string> load_registered(const fs::path& config) {
    auto loaded = ClaudeFil::load(config);
    if (!loaded) return std::unexpected(loaded.error());
    // Callers answer unchanged for none, so removing or refreshing an entry does not create a
    // file.
    if (!*loaded || !find_member((*loaded)->members, "mcpServers")) return std::nullopt;
    auto servers = (*loaded)->servers();
    if (!servers) return std::unexpected(servers.error());
    return std::pair{std::move(**loaded), std::move(*servers)};
}

}  // namespace

void set_before_rename_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lk(g_hook_mu);
    g_before_rename = std::move(hook);
}

// Validates the whole text first, then scans it again for where each value begins and ends. From
// {"a": 1.0, "b": {}} come the pairs a with 1.0 and b with {}: names are decoded, values are
// copied exactly as written.
std::expected<ClaudeFil, std::string> ClaudeFil::parse(std::string_view text) {
    ClaudeFil f;
    std::size_t i = 0;
    while (i < text.size() && is_ws(text[i])) ++i;
    if (i == text.size()) return f;
    auto v = strict_json::parse(text);
    if (!v || !v->is_object()) return std::unexpected(std::string("ugyldig_fil"));
    ++i;  // '{'
    // The scan reads text[i] without a bounds check and relies on the parse above having proved
    // the closing brace exists.
    while (true) {
        while (is_ws(text[i])) ++i;
        if (text[i] == '}') break;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        const std::size_t key_end = skip_string(text, i);
        std::string name = nlohmann::json::parse(text.substr(i, key_end - i)).get<std::string>();
        i = key_end;
        while (is_ws(text[i]) || text[i] == ':') ++i;
        const std::size_t end = skip_value(text, i);
        set_in(f.members, name, std::string(text.substr(i, end - i)));
        i = end;
    }
    return f;
}

std::expected<std::optional<ClaudeFil>, std::string> ClaudeFil::load(const fs::path& path) {
    auto text = read_if_there(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<ClaudeFil>();
    auto f = parse(**text);
    if (!f) return std::unexpected(f.error());
    // Kept as read, not rebuilt from the members: write compares it with the file and stores it as
    // the backup.
    f->read_text = std::move(**text);
    return std::optional<ClaudeFil>(std::move(*f));
}

// Splits the value with the same scanner, so each server's entry keeps its own text too. A missing
// member gives an empty list, an array or null "ugyldig_fil".
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> ClaudeFil::servers() const {
    const std::string* v = find_member(members, "mcpServers");
    if (!v) return std::vector<std::pair<std::string, std::string>>{};
    auto parsed = strict_json::parse(*v);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("ugyldig_fil"));
    auto inner = parse(*v);
    if (!inner) return std::unexpected(inner.error());
    return inner->members;
}

void ClaudeFil::set_member(const std::string& name, std::string value_text) { set_in(members, name, std::move(value_text)); }

// Only the frame is laid out anew, one member to a line; values go in unchanged and must already
// be valid JSON.
std::string members_text(const std::vector<std::pair<std::string, std::string>>& members) {
    if (members.empty()) return "{}";
    std::string out = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ",\n";
        out += "  " + nlohmann::json(members[i].first).dump() + ": " + members[i].second;
    }
    return out + "\n}";
}

std::string ClaudeFil::to_text() const { return members_text(members); }

// The order matters: the backup is stored first, the new text is synced to a temporary file, the
// target is compared once more with what was read, and only then is it replaced. An error on the
// way leaves the target as it was.
std::expected<void, std::string> ClaudeFil::write(const fs::path& path) const {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return std::unexpected(std::string("ingen_claude"));
    const std::string name = file_name_of(path);
    if (read_text && !write_synced(dir / (name + ".vokra.bak"), *read_text, 0600))
        return std::unexpected(std::string("skrivefeil"));
    // Created owner-only: these files often hold other servers' keys. The
    // file's own mode is given just before the rename.
    const fs::path tmp = dir / ("." + name + ".vokra-tmp");
    if (!write_synced(tmp, to_text() + "\n", 0600)) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::string("skrivefeil"));
    }
    {
        std::function<void(const fs::path&)> hook;
        {
            std::lock_guard lk(g_hook_mu);
            // Copied out so that the hook runs without the lock and may itself call
            // set_before_rename_hook.
            hook = g_before_rename;
        }
        if (hook) hook(path);
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) (void)::chmod(tmp.c_str(), st.st_mode & 07777);
    // Both sides are optional, so a file that appeared or was deleted since load counts as
    // changed, just as edited text does. None on both sides is equal, and the rename then creates
    // the file.
    auto now = read_if_there(path);
    if (!now || *now != read_text) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(kChanged));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::string("skrivefeil"));
    }
    return {};
}

// op must load the file itself on each call, since writing an outdated ClaudeFil again would only
// answer "changed" again. There is no wait after the last attempt, so the pauses add up to 100 ms.
std::expected<Edit, std::string> with_retries(const std::function<std::expected<Edit, std::string>()>& op) {
    for (int attempt = 1;; ++attempt) {
        auto r = op();
        if (r || r.error() != kChanged) return r;
        if (attempt == 3) return std::unexpected(std::string("skrivefeil"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string server_entry(const fs::path& exe) {
    return strict_json::dump(nlohmann::json{{"args", nlohmann::json::array({"--mcp"})}, {"command", exe.string()}});
}

// Compares parsed values, so spacing does not count; text that fails to parse equals nothing, not
// even itself.
bool same_json(std::string_view a, std::string_view b) {
    auto x = strict_json::parse(a);
    auto y = strict_json::parse(b);
    return x && y && *x == *y;
}

bool is_orvik_bundle_exe(const fs::path& p) {
    return p.filename() == "orvik" && p.parent_path().filename() == "bin";
}

std::optional<fs::path> claude_desktop_config_path() {
    if (auto xdg = utils::env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return fs::path(*xdg) / "Claude" / "claude_desktop_config.json";
    const auto home = utils::env_text("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / ".config" / "Claude" / "claude_desktop_config.json";
}

std::expected<Edit, std::string> add_server_entry(const fs::path& config, std::string_view name, const fs::path& exe) {
    return with_retries([&]() -> std::expected<Edit, std::string> {
        auto loaded = ClaudeFil::load(config);
        if (!loaded) return std::unexpected(loaded.error());
        // Without a file the edit starts from an empty document with no read_text: no backup is
        // made, and a file appearing meanwhile counts as a change.
        ClaudeFil f = loaded->value_or(ClaudeFil{});
        auto servers = f.servers();
        if (!servers) return std::unexpected(servers.error());
        const std::string want = expected_entry_for(exe);
        // An equal entry ends here, so adding twice touches neither the file nor the backup. A
        // differing entry is replaced whole, with any extra keys it held.
        if (const auto* have = find_member(*servers, name); have && same_json(*have, want)) return Edit::unchanged;
        set_in(*servers, std::string(name), want);
        return write_servers(f, *servers, config);
    });
}

std::expected<Edit, std::string> remove_server_entry(const fs::path& config, std::string_view name) {
    return with_retries([&]() -> std::expected<Edit, std::string> {
        auto loaded = load_registered(config);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded) return Edit::unchanged;
        auto& [f, servers_list] = **loaded;
        auto* servers = &servers_list;
        auto it = std::find_if(servers->begin(), servers->end(), [&](const auto& m) { return m.first == name; });
        if (it == servers->end()) return Edit::unchanged;
        servers->erase(it);
        return write_servers(f, *servers, config);
    });
}

// Points an old copy's entry at the current executable: with /opt/a/bin/orvik registered, only
// command changes and the entry's other keys stay. Any other command is left alone, and so is the
// entry when exe itself has the old form. It makes one attempt, so "changed" can reach the caller.
std::expected<Edit, std::string> refresh_claude_entry(const fs::path& config, std::string_view name,
                                                      const fs::path& exe) {
    auto loaded = load_registered(config);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return Edit::unchanged;
    auto& [f, servers_list] = **loaded;
    auto* servers = &servers_list;
    const std::string* entry = find_member(*servers, name);
    if (!entry) return Edit::unchanged;
    auto v = strict_json::parse(*entry);
    if (!v) return std::unexpected(std::string("ugyldig_fil"));
    if (!v->is_object()) return Edit::unchanged;
    auto cmd = v->find("command");
    if (cmd == v->end() || !cmd->is_string() || !is_orvik_bundle_exe(cmd->get<std::string>()) ||
        is_orvik_bundle_exe(exe))
        return Edit::unchanged;
    (*v)["command"] = exe.string();
    set_in(*servers, std::string(name), strict_json::dump(*v));
    return write_servers(f, *servers, config);
}

// ---- commands ---------------------------------------------------------------

std::optional<std::string> recorded_sync_owner(const fs::path& data) {
    return eier::stored_user_id(data, fs::path("mcp") / "synk.json");
}

McpStatus status(const McpApp& app) {
    McpStatus s;
    fs::path data;
    if (app.data_dir)
        if (auto d = app.data_dir()) data = *d;
    const McpTilstand t = data.empty() ? McpTilstand{} : McpTilstand::load(data);
    s.lokal = t.lokal;
    s.synk = t.synk;
    s.synk_transkript = t.synk_transkript;
    std::optional<fs::path> exe;
    if (app.exe_path)
        if (auto e = app.exe_path()) exe = *e;
    // The value moves up in steps: no configuration folder, a folder without a matching entry, a
    // matching entry. An unreadable file or an entry for another executable path stays at
    // "ikke_koblet".
    s.claude_desktop = "ingen_claude";
    auto config = app.claude_desktop_config ? app.claude_desktop_config() : std::nullopt;
    std::error_code ec;
    if (config && fs::is_directory(config->parent_path(), ec)) {
        s.claude_desktop = "ikke_koblet";
        auto f = ClaudeFil::load(*config);
        if (f && *f && exe) {
            auto servers = (*f)->servers();
            if (servers)
                if (const auto* e = find_member(*servers, kEntryName); e && same_json(*e, server_entry(*exe)))
                    s.claude_desktop = "koblet";
        }
    }
    s.claude_code = "claude mcp add --scope user " + std::string(kEntryName) + " -- " +
                    platform::shell_quoted(exe ? exe->string() : std::string()) + " --mcp";
    s.url = app.url;
    s.synk_info = synk::synk_info();
    return s;
}

std::expected<McpStatus, std::string> set_lokal(const McpApp& app, bool pa) {
    auto data = app.data_dir ? app.data_dir() : std::unexpected(std::string("ingen_mappe"));
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    {
        // Load and save share one lock, so a change by another holder cannot fall between them and
        // be lost. status comes afterwards and reads the stored file again.
        std::lock_guard lk(TILSTAND_LOCK);
        McpTilstand t = McpTilstand::load(*data);
        t.lokal = pa;
        if (!t.save(*data)) return std::unexpected(std::string("skrivefeil"));
    }
    return status(app);
}

std::expected<McpStatus, std::string> set_synk(const McpApp& app, bool synk, bool transkript) {
    auto data = app.data_dir ? app.data_dir() : std::unexpected(std::string("ingen_mappe"));
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    const McpTilstand first = McpTilstand::load(*data);
    const auto owner = app.owner ? app.owner() : std::nullopt;
    // Only going from off to on needs an owner; with sync already on, the transcript choice can be
    // changed while signed out.
    if (synk && !owner && !first.synk) return std::unexpected(std::string("ikke_innlogget"));
    const auto recorded = recorded_sync_owner(*data);
    {
        std::lock_guard lk(TILSTAND_LOCK);
        McpTilstand t = McpTilstand::load(*data);
        if (!synk) {
            // Only a step from on to off sets the mark; a second off leaves an earlier one as it
            // stands. The id recorded in synk.json goes before the present owner, so the mark
            // names the recorded account even after another has signed in.
            if (t.synk) {
                t.venter_sletting = true;
                t.venter_sletting_for = recorded ? recorded : owner;
            }
            t.synk = false;
            t.synk_transkript = false;
        } else {
            t.synk = true;
            t.synk_transkript = transkript;
            // Turning sync on clears the mark only if it names this owner or nobody. With a mark
            // for account A and B signed in it stays, as it does when nobody is signed in.
            if (owner && !owner->empty() && (!t.venter_sletting_for || t.venter_sletting_for == owner)) {
                t.venter_sletting = false;
                t.venter_sletting_for.reset();
            }
        }
        if (!t.save(*data)) return std::unexpected(std::string("skrivefeil"));
    }
    if (app.nudge) app.nudge();
    return status(app);
}

// The first check that fails names the error: access off gives "av" even when there is no
// configuration folder. That folder must exist already and is not created here.
std::expected<McpStatus, std::string> koble_claude(const McpApp& app) {
    auto data = app.data_dir ? app.data_dir() : std::unexpected(std::string("ingen_mappe"));
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    if (!McpTilstand::load(*data).lokal) return std::unexpected(std::string("av"));
    auto config = app.claude_desktop_config ? app.claude_desktop_config() : std::nullopt;
    if (!config) return std::unexpected(std::string("ingen_claude"));
    auto exe = app.exe_path ? app.exe_path() : std::unexpected(std::string("ingen_sti"));
    if (!exe) return std::unexpected(exe.error());
    std::error_code ec;
    if (!fs::is_directory(config->parent_path(), ec)) return std::unexpected(std::string("ingen_claude"));
    auto r = add_server_entry(*config, kEntryName, *exe);
    if (!r) return std::unexpected(r.error());
    return status(app);
}

// Needs neither the access switch nor an executable, so the entry can still be taken out after
// access is turned off.
std::expected<McpStatus, std::string> fjern_claude(const McpApp& app) {
    auto config = app.claude_desktop_config ? app.claude_desktop_config() : std::nullopt;
    if (!config) return std::unexpected(std::string("ingen_claude"));
    auto r = remove_server_entry(*config, kEntryName);
    if (!r) return std::unexpected(r.error());
    return status(app);
}

}  // namespace sorvi::mcp
