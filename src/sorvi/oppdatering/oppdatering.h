#pragma once
// The update checker: a background task asks the shell's updater (platform/
// shell/updater.h) at fixed times whether a newer signed release exists and
// installs it over the install folder; it runs from the next start. The
// state is one record behind one lock; every change is sent to the windows
// as "sorvi-oppdatering" and the tray is resynchronised. One check runs at a
// time (a one-permit semaphore taken without waiting).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "json/strict.h"
#include "platform/base/clock.h"
#include "platform/shell/updater.h"
#include "sorvi/net/client.h"

namespace sorvi::oppdatering {

enum class Tilstand { ingen, sjekker, laster, klar };
STRICT_JSON_ENUM(Tilstand, "ingen", "sjekker", "laster", "klar")

struct OppdateringStatus {
    bool aktiv = false;
    bool laast = true;
    std::string versjon;
    Tilstand tilstand = Tilstand::ingen;
    std::optional<std::string> ny_versjon;
    std::optional<std::int64_t> sist_sjekket;
    bool siste_feil = false;
    std::optional<std::string> notater;
    bool uten_bygg = false;
    // Why the last check failed, for the page's line: "sjekk" (the manifest
    // could not be had), "nedlasting", "signatur" (the release was refused)
    // or "installering"; with the version that was not installed.
    std::optional<std::string> feil;
    std::optional<std::string> feilet_versjon;
};
STRICT_JSON_RECORD(OppdateringStatus, SJ_FIELD(aktiv), SJ_FIELD(laast), SJ_FIELD(versjon), SJ_FIELD(tilstand),
                   SJ_FIELD(ny_versjon), SJ_FIELD(sist_sjekket), SJ_FIELD(siste_feil), SJ_FIELD(notater),
                   SJ_FIELD(uten_bygg), SJ_FIELD(feil), SJ_FIELD(feilet_versjon))

enum class CheckResult { up_to_date, ready, failed, skipped };

// What the checker reaches of the running program.
struct CheckerHost {
    std::string version;                    // the running version
    std::function<bool()> checks_enabled;   // the setting `update_checks_enabled`
    std::function<bool()> forced_off;       // `checks_forced_off`
    std::function<bool()> runs_from_install;
    std::function<std::expected<platform::shell::updater::Updater, std::string>()> build_updater;
    std::function<void(const OppdateringStatus&)> emit;  // "sorvi-oppdatering" to every window
    std::function<void()> sync_tray;
    std::shared_ptr<platform::Clock> clock = platform::default_clock();
};

// One line of release notes: headings and bullets stripped, at most 160
// characters (cut at a late space, "…" appended); none when nothing is left.
std::optional<std::string> notat_linje(std::string_view notes);

class Checker {
public:
    explicit Checker(CheckerHost host) : host_(std::move(host)) {}

    bool locked() const;
    OppdateringStatus status() const;
    CheckResult check_and_install(bool manual);
    bool ready() const;
    // The background loop: the first check 180 s after the start, then every
    // 14,400 s (1,800 s after a failure), waiting in slices of at most 60 s
    // against the wall clock. `checks` bounds it for tests (0: forever).
    void run(std::uint64_t checks = 0);

private:
    void set_state(Tilstand t, std::optional<std::string> version);

    CheckerHost host_;
    mutable std::mutex mu_;
    Tilstand tilstand_ = Tilstand::ingen;
    std::optional<std::string> ny_versjon_;
    std::optional<std::int64_t> sist_sjekket_;
    bool siste_feil_ = false;
    std::optional<std::string> notater_;
    bool uten_bygg_ = false;
    std::optional<std::string> feil_;
    std::optional<std::string> feilet_versjon_;
    std::binary_semaphore permit_{1};
};

// The shell's updater from the configuration's updater section (its
// "endpoints" and "pubkey"), fetching through the update purpose's client
// (addresses checked, redirects by its policy, 600 s per request). `adjust`
// changes the client before it is built (tests: their roots, a connect-to).
std::expected<platform::shell::updater::Updater, std::string> build_updater(
    const nlohmann::json& section, const std::string& running_version, const std::filesystem::path& install_folder,
    platform::system::Bundles& bundles, const std::function<void(sorvi::net::ClientBuilder&)>& adjust = {});

// The relaunch script: waits until process $1 has ended (about 20 s, then
// kills it), then runs "$3" "$2".
inline constexpr std::string_view kRelaunchScript =
    "i=0\n"
    "while /bin/kill -0 \"$1\" 2>/dev/null; do\n"
    "  i=$((i+1))\n"
    "  if [ \"$i\" -ge 100 ]; then /bin/kill -9 \"$1\" 2>/dev/null; /bin/sleep 0.5; break; fi\n"
    "  /bin/sleep 0.2\n"
    "done\n"
    "exec \"$3\" \"$2\"";

// What the restart reaches of the running program.
struct RestartHost {
    std::function<bool()> meeting_recording;
    std::function<void()> stop_meeting;    // files the recording meeting before the exit
    std::function<void()> stop_model_server;
    std::function<void()> show_main_window;
    // Shows the warning dialog (title, text, confirm, cancel) without
    // blocking; the callback gets whether the confirm button was pressed.
    std::function<void(const std::string& title, const std::string& text, const std::string& confirm,
                       const std::string& cancel, std::function<void(bool)>)>
        ask;
    std::string app_name = "Vokra";
    std::string question, confirm, cancel;  // the user's language
    std::function<std::optional<std::filesystem::path>()> executable;
    // Starts the detached shell with these arguments; an error text when it
    // cannot start.
    std::function<std::expected<void, std::string>(const std::vector<std::string>& args)> spawn_shell;
    std::function<void(int)> exit;
    std::function<void()> shell_restart;  // re-executes the program
    std::function<void(std::function<void()>)> spawn_thread = [](std::function<void()> f) { f(); };
    std::function<long()> pid;
};

// The shell's arguments of the relaunch script for this process and folder.
std::vector<std::string> relaunch_args(long pid, const std::filesystem::path& install_folder);
// Starts the relaunch script and exits; an error text when the shell could
// not start.
std::expected<void, std::string> relaunch_after_exit(const RestartHost& h, const std::filesystem::path& install_folder);
void restart_now(const RestartHost& h);
// Restarts now, or asks first while a meeting records.
void restart_into_new_version(const RestartHost& h);

}  // namespace sorvi::oppdatering
