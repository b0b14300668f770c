/*
 * Looks beside the executable to settle where data lives, and answers the data and log folder
 * questions from that result. decide() does the file checks and changes the environment it is
 * given; portable_data_dir() runs it once for the process and keeps the folder in g_dir.
 * is_portable() and the two folder functions read g_dir without triggering the decision, so until
 * portable_data_dir() has run they answer with the shell's per-user folders.
 */
#include "portable/portable.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "app_identity.h"
#include "platform/base/private_file.h"
#include "platform/shell/paths.h"
#include "utils/text.h"

namespace portable {
namespace {

namespace fs = std::filesystem;

bool valid_marker(const fs::path& marker) {
    auto text = platform::read_file(marker);
    // A marker that is not text counts as an old one, whatever it starts with.
    return text && utils::is_valid_utf8(*text) && utils::trim(*text).starts_with(kMagic);
}

std::once_flag g_once;
std::optional<fs::path> g_dir;
std::atomic<bool> g_decided{false};

}  // namespace

Decision decide(const std::optional<fs::path>& exe_path, platform::system::Environment& env) {
    Decision d;
    if (!exe_path || !exe_path->has_parent_path()) return d;
    const fs::path folder = exe_path->parent_path();
    const fs::path marker = folder / "portable";
    const fs::path data = folder / "Data";
    std::error_code ec;

    if (!valid_marker(marker)) {
        // symlink_status() looks at the link itself, so a dangling link still counts as a marker
        // here and goes on to the stricter check below.
        if (!fs::exists(fs::symlink_status(marker, ec))) return d;
        // An older version left an empty marker: upgrade it when its data exists.
        if (!fs::exists(data, ec)) return d;
        d.messages += "[portable] upgrading legacy empty marker to magic string\n";
        if (!fs::is_regular_file(fs::symlink_status(marker, ec))) return d;  // never written through a link
        (void)platform::write_private_file(marker, kMagic);
    }
    if (!fs::is_directory(data, ec) && !platform::create_private_dir(data)) return d;
    const fs::path hf_home = data / "huggingface";
    env.set("HF_HOME", hf_home.string());
    d.messages += "[portable] data dir: " + data.string() + "\n";
    d.messages += "[portable] Hugging Face home: " + hf_home.string() + "\n";
    d.data_dir = data;
    return d;
}

const std::optional<fs::path>& portable_data_dir() {
    std::call_once(g_once, [] {
        std::error_code ec;
        std::optional<fs::path> exe;
        // When the link cannot be read, exe stays empty and decide() answers "not portable".
        if (auto p = fs::read_symlink("/proc/self/exe", ec); !ec) exe = p;
        Decision d = decide(exe, platform::system::process_environment());
        std::fputs(d.messages.c_str(), stderr);
        g_dir = std::move(d.data_dir);
        // Stored after g_dir is written: the release pairs with the acquire in is_portable(), so a
        // thread that sees true also sees the finished g_dir.
        g_decided.store(true, std::memory_order_release);
    });
    return g_dir;
}

bool is_portable() { return g_decided.load(std::memory_order_acquire) && g_dir.has_value(); }

std::expected<fs::path, std::string> app_data_dir() {
    if (is_portable()) return *g_dir;
    return platform::shell::app_data_dir(platform::system::process_environment(), vokra::kAppIdentifier);
}

std::expected<fs::path, std::string> app_log_dir() {
    if (is_portable()) return *g_dir / "logs";
    return platform::shell::app_log_dir(platform::system::process_environment(), vokra::kAppIdentifier);
}

}  // namespace portable
