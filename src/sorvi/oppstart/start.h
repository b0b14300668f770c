#pragma once
// The product start-up: applies a few settings, repairs what an earlier run
// left half done (meetings, audio due for deletion, assistant registrations,
// the one-time switch-on of update checks) and starts the product's
// background work: four tasks on the runtime, one listener, a one-time
// hardening thread and eight named threads. Runs once, on the main thread.
//
// The routines the threads run belong to other subsystems and are reached
// through ProductServices (registered as managed state; stand-ins in this
// build). This module fixes when they run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/shell/shell.h"

namespace sorvi::oppstart {

namespace fs = std::filesystem;
using platform::shell::Shell;

enum class MoteStatus { tar_opp, i_ko, skriver, lager_referat, ferdig, feilet, venter };

// What start-up reads and writes of a meeting's metadata.
struct MoteRecord {
    std::string id;
    MoteStatus status = MoteStatus::ferdig;
    std::string feil;          // the failure code of `feilet`
    std::int64_t startet = 0;  // Unix milliseconds
    double varighet_s = 0;
    bool behold_lyd = false;
    bool lyd_slettet = false;
    bool nytt_forsok = false;
};

enum class RefreshOutcome { updated, unchanged };
struct RefreshError {
    std::string code;  // "ingen_claude", "ugyldig_fil", "lag_claude_fila", "skrivefeil"
    bool retryable = false;
};

struct ProductServices {
    // Latency records (diagnostics folder or none, the switch).
    std::function<void(const std::optional<fs::path>&, bool)> latency_apply_setting;
    // The process-wide application handles of the text clean-up, the polish
    // step and the meetings.
    std::function<void(Shell&)> set_text_app, set_polish_app, set_meetings_app;
    // Word lists: fixed by a command-line mode; loading the owner-less
    // personal list (data folder or none) and publishing it.
    std::function<bool()> word_lists_fixed;
    std::function<void(const std::optional<fs::path>&)> publish_personal_list;
    std::function<void()> log_polish_state;
    // Detached tasks on the runtime.
    std::function<void(Shell&)> spawn_polish_startup, spawn_account_background, spawn_update_checker,
        spawn_calendar_refresh, update_check_now;
    // The one-time hardening of private files (data folder, tighten the folder itself).
    std::function<void(const fs::path&, bool)> harden_private_files;
    // Body of the meeting job's thread.
    std::function<void(Shell&)> meeting_job_loop;
    // Starts the Accessibility watcher ("sorvi-tilgang-vakt") and the
    // dictation-key guard ("sorvi-snarvei-vakt") on threads of their own.
    std::function<void(Shell&)> start_guards;
    // Meetings.
    std::function<std::vector<MoteRecord>()> list_meetings;
    std::function<std::optional<fs::path>(const std::string& id)> meeting_dir;
    std::function<std::optional<std::uint64_t>(const fs::path& dir)> longer_audio_samples;
    std::function<void(const fs::path& dir, MoteRecord&)> delete_audio;
    std::function<void(const MoteRecord&)> update_meta;
    std::function<void(const std::string& id)> enqueue_meeting;
    std::function<void(std::string_view reason)> wake_waiting;
    std::function<bool()> keep_audio_setting;  // `behold_lyd` of the meeting settings
    std::function<bool()> account_signed_in;   // after loading the account state
    // Synchronisations, one run each.
    std::function<void()> meeting_notes_sync, personal_word_list_sync, company_word_list_fetch;
    // The notes synchronisation: fills the notes' wake slot and starts
    // "vokra-notater" unless the slot was already filled.
    std::function<void(Shell&)> spawn_notes_sync;
    // Assistant registrations.
    std::function<std::expected<fs::path, std::string>()> exe_path_for_registration;
    std::function<fs::path()> claude_desktop_config_path;
    std::function<std::expected<RefreshOutcome, RefreshError>(const fs::path& file, const fs::path& exe,
                                                              const std::string& name)>
        refresh_claude_entry;
    // The install layout: true when the executable runs from an installed
    // program folder (bin/ of a folder with resources/ and VERSION).
    std::function<bool(const fs::path& exe)> runs_from_install;
};

ProductServices stand_in_product_services();

// Run once from the setup. Fails only when the one-time hardening thread
// cannot be started.
std::expected<void, std::string> start(Shell& shell);

// The wake-up channels of the synchronisation threads (false when the
// thread was never started).
bool nudge_meeting_sync();
bool nudge_personal_sync();
bool nudge_company_list();

// The timing of the synchronisation threads, on the process clock: the
// routine runs once `first` has passed or a message came, then after each
// `period` or message; a burst of messages gives one run. Ends when the
// channel closes.
void sync_loop(platform::Receiver<bool>& rx, std::chrono::nanoseconds first, std::chrono::nanoseconds period,
               const std::function<void()>& routine);
// "sorvi-mote-vekk": every 60 s wake the meetings waiting for the network;
// every tenth round, with a signed-in account, those waiting for it.
// `rounds` bounds the loop for tests (0: forever).
void wake_loop(const ProductServices& s, std::uint64_t rounds = 0);

// The steps on their own, for tests.
void apply_meeting_statuses(const ProductServices& s, std::int64_t now_ms);
void switch_updates_on_once(Shell& shell, const std::optional<fs::path>& data_dir, bool config_is_own);
void refresh_assistant_registrations(const ProductServices& s, const std::optional<fs::path>& data_dir,
                                     const std::optional<std::string>& home);

}  // namespace sorvi::oppstart
