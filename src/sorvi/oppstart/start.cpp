#include "sorvi/oppstart/start.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "platform/base/runtime.h"
#include "platform/base/thread.h"
#include "platform/system/bundle.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "sorvi/latency/latency.h"
#include "sorvi/oppdatering/config.h"
#include "utils/env_flag.h"
#include "utils/held_work.h"

namespace sorvi::oppstart {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kUpdateTarget = "orvik_app_lib::sorvi::oppdatering";
constexpr std::string_view kMcpTarget = "orvik_app_lib::sorvi::mcp";

// A once-filled cell holding the sending end of a wake-up channel.
struct WakeCell {
    std::mutex mu;
    std::optional<platform::Sender<bool>> tx;
    // The first sender wins; a later one is refused and destroyed with the parameter, so the cell
    // stays tied to the thread that already has the receiver.
    bool offer(platform::Sender<bool> s) {
        std::lock_guard lk(mu);
        if (tx) return false;
        tx = std::move(s);
        return true;
    }
    bool send(bool v) {
        std::lock_guard lk(mu);
        return tx && tx->send(v);
    }
};
WakeCell g_meeting_sync, g_personal_sync, g_company_list;

// Waits for a message until `deadline` on the process clock; nullopt at the
// deadline (or when the channel closed: `closed` tells).
std::optional<bool> recv_until(platform::Receiver<bool>& rx, platform::Clock::steady_time deadline, bool& closed) {
    // On the real clock one recv_for can cover all the time left. A simulated clock may move on
    // without waking that wait, so there the code waits in slices of at most 1 ms and reads the
    // clock again after each: with 20 s left it asks for 1 ms.
    auto clock = platform::default_clock();
    const bool real = dynamic_cast<const platform::RealClock*>(clock.get()) != nullptr;
    closed = false;
    while (true) {
        // The queue is looked at before the clock, so a message already there wins over a deadline
        // that has passed.
        if (auto m = rx.try_recv()) return m;
        const auto now = clock->now();
        if (now >= deadline) return std::nullopt;
        auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        if (!real) slice = std::min<std::chrono::nanoseconds>(slice, 1ms);  // simulated time: look again soon
        bool timed_out = false;
        if (auto m = rx.recv_for(slice, &timed_out)) return m;
        // No message and no timeout leaves only a closed channel; a mere timeout goes round to the
        // deadline test again.
        if (!timed_out) {
            closed = true;
            return std::nullopt;
        }
    }
}

void drain(platform::Receiver<bool>& rx, const std::function<void(bool)>& each = nullptr) {
    while (auto m = rx.try_recv())
        if (each) each(*m);
}

std::optional<fs::path> data_folder() {
    auto d = portable::app_data_dir();
    return d ? std::optional<fs::path>(*d) : std::nullopt;
}

// Starts a sync thread when its cell takes the new sending end.
void start_sync(WakeCell& cell, const char* name, std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                std::function<void()> routine) {
    // The channel exists before the thread does, so a nudge that comes between the offer and the
    // thread's first wait stays queued. If the cell is already filled, both new ends are dropped
    // and no second thread starts.
    auto channel = platform::make_channel<bool>();
    if (!cell.offer(std::move(channel.first))) return;
    auto rx = std::make_shared<platform::Receiver<bool>>(std::move(channel.second));
    try {
        platform::spawn_named(name, [rx, first, period, routine = std::move(routine)] {
            sync_loop(*rx, first, period, routine);
        }).detach();
    } catch (const std::system_error&) {
    }
}

void spawn_forever(const char* name, std::function<void()> body) {
    try {
        platform::spawn_named(name, std::move(body)).detach();
    } catch (const std::system_error&) {
        // Silently absent.
    }
}

bool should_delete_audio(const MoteRecord& m, std::int64_t now_ms) {
    // A meeting too short to transcribe keeps its audio for the user.
    if (m.feil == "stille") return true;
    // 604'800'000 ms is seven days from the start of the meeting, inclusive: with startet 1'000
    // the audio is due from now_ms 604'801'000. With nytt_forsok set it is due at once.
    if (m.feil == "ingen_lyd" || m.feil == "ingen_tale") return m.nytt_forsok || now_ms - m.startet >= 604'800'000;
    return false;
}

}  // namespace

// The value sent carries no meaning: sync_loop looks only at whether a message came.
bool nudge_meeting_sync() { return g_meeting_sync.send(true); }
bool nudge_personal_sync() { return g_personal_sync.send(true); }
bool nudge_company_list() { return g_company_list.send(true); }

void sync_loop(platform::Receiver<bool>& rx, std::chrono::nanoseconds first, std::chrono::nanoseconds period,
               const std::function<void()>& routine) {
    auto clock = platform::default_clock();
    auto deadline = clock->now() + first;
    while (true) {
        bool closed = false;
        auto m = recv_until(rx, deadline, closed);
        if (closed) return;
        // Draining comes before the run, not after it: a nudge sent while the routine is working
        // stays queued and brings another run.
        if (m) drain(rx);
        routine();
        // The period counts from the end of a run, so a slow routine does not pile up overdue
        // ones. With 20 s and 600 s, a nudge at 5 s and a run of 3 s put the next deadline at 608
        // s.
        deadline = clock->now() + period;
    }
}

void wake_loop(const ProductServices& s, std::uint64_t rounds) {
    auto clock = platform::default_clock();
    // Rounds count from 1 and each begins with its sleep, so the network wake-up first comes after
    // about 60 s and the account one after about 600 s.
    for (std::uint64_t round = 1; rounds == 0 || round <= rounds; ++round) {
        clock->sleep_for(60s);
        if (s.wake_waiting) s.wake_waiting("nett");
        if (round % 10 == 0 && s.account_signed_in && s.account_signed_in() && s.wake_waiting) s.wake_waiting("konto");
    }
}

void apply_meeting_statuses(const ProductServices& s, std::int64_t now_ms) {
    if (!s.list_meetings) return;
    for (auto m : s.list_meetings()) {
        switch (m.status) {
            case MoteStatus::tar_opp:
                // Only tar_opp has its length worked out from the audio: at 16'000 samples a
                // second, 480'000 samples give 30.0 s. Without a folder or a sample count the
                // stored length stays.
                if (auto dir = s.meeting_dir(m.id))
                    if (auto n = s.longer_audio_samples(*dir)) m.varighet_s = static_cast<double>(*n) / 16000.0;
                [[fallthrough]];
            case MoteStatus::i_ko:
            case MoteStatus::skriver:
            case MoteStatus::lager_referat:
            case MoteStatus::venter:
                m.status = MoteStatus::i_ko;
                // The new status goes to update_meta before the id is queued, because start() has
                // already launched the job's thread by then.
                s.update_meta(m);
                s.enqueue_meeting(m.id);
                break;
            case MoteStatus::ferdig: break;
            case MoteStatus::feilet: {
                if (!should_delete_audio(m, now_ms)) break;
                if (m.behold_lyd || m.lyd_slettet || (s.keep_audio_setting && s.keep_audio_setting())) break;
                auto dir = s.meeting_dir(m.id);
                if (!dir) break;
                // delete_audio gets the record by mutable reference and goes first, so that
                // changes it makes to m are part of the write.
                s.delete_audio(*dir, m);
                s.update_meta(m);
                break;
            }
        }
    }
}

void switch_updates_on_once(Shell& shell, const std::optional<fs::path>& data_dir, bool config_is_own) {
    static const bool disabled = utils::env_flag("ORVIK_DISABLE_UPDATER");  // read once per process
    // Returning here leaves no marker, so a later start that meets the conditions still does the
    // switch.
    if (!config_is_own || disabled || !data_dir) return;
    const fs::path marker = *data_dir / "sorvi-oppdatering-v1";
    std::error_code ec;
    // The marker, not the setting, records that this was done. A user who turns update checks off
    // afterwards keeps them off at the next start.
    if (fs::exists(marker, ec)) return;
    if (auto host = shell.state().try_get<::settings::SettingsHost>()) {
        (void)::settings::update_settings_if(*host, [](::settings::AppSettings& a) {
            if (a.update_checks_enabled) return false;
            a.update_checks_enabled = true;
            platform::log::info(kUpdateTarget, "oppdatering: automatic updates switched on (one time, T41)");
            return true;
        });
    }
    fs::create_directories(*data_dir, ec);
    std::string why = ec ? ec.message() : "";
    if (!ec) {
        if (auto r = platform::write_private_file(marker, "1\n"); !r) why = r.error().message;
    }
    if (!why.empty())
        platform::log::warn(kUpdateTarget, "oppdatering: could not write {} ({})", "sorvi-oppdatering-v1", why);
}

void refresh_assistant_registrations(const ProductServices& s, const std::optional<fs::path>& data_dir,
                                     const std::optional<std::string>& home) {
    if (!data_dir || !s.exe_path_for_registration || !s.refresh_claude_entry) return;
    const fs::path mcp = *data_dir / "mcp";
    std::error_code ec;
    if (fs::exists(mcp / "binaer-vokra-v1", ec)) return;
    auto exe = s.exe_path_for_registration();
    // A copy running from elsewhere is not registered. It leaves no marker, so a later start from
    // an install folder still does the work.
    if (!exe || !s.runs_from_install || !s.runs_from_install(*exe)) return;
    std::vector<fs::path> files;
    if (s.claude_desktop_config_path) files.push_back(s.claude_desktop_config_path());
    if (home && !home->empty()) files.push_back(fs::path(*home) / ".claude.json");
    bool failed = false;
    auto clock = platform::default_clock();
    for (const auto& f : files) {
        auto r = s.refresh_claude_entry(f, *exe, "vokra");
        // At most three calls, and only while the error is marked retryable: two such failures
        // mean calls at about 0, 50 and 100 ms.
        for (int call = 2; call <= 3 && !r && r.error().retryable; ++call) {
            clock->sleep_for(50ms);
            r = s.refresh_claude_entry(f, *exe, "vokra");
        }
        if (r) {
            if (*r == RefreshOutcome::updated) platform::log::info(kMcpTarget, "mcp: {} now runs {}", f.string(), exe->string());
        } else if (r.error().code != "ugyldig_fil") {
            // ugyldig_fil does not get here: it is neither logged nor counted as a failure, so
            // such a file does not hold back the marker.
            platform::log::warn(kMcpTarget, "mcp: could not update {}: {}", f.string(), r.error().code);
            failed = true;
        }
    }
    // One failed file withholds the marker, so the next start visits the whole list again.
    if (failed) return;
    fs::create_directories(mcp, ec);
    if (!ec) {
        fs::permissions(mcp, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) platform::log::warn("orvik_app_lib::sorvi::mote::privat", "could not make {} private ({})", mcp.string(), ec.message());
    }
    (void)platform::write_private_file(mcp / "binaer-vokra-v1", "1\n");
}

ProductServices stand_in_product_services() {
    // start() calls its services without testing them, so they need a callable even when it does
    // nothing. refresh_claude_entry stays empty, and refresh_assistant_registrations returns on
    // that.
    ProductServices s;
    auto nothing = [](Shell&) {};
    s.latency_apply_setting = [](const std::optional<fs::path>& dir, bool on) {
        sorvi::latency::state().apply_setting(dir, on);
    };
    s.set_text_app = s.set_polish_app = s.set_meetings_app = nothing;
    s.word_lists_fixed = [] { return false; };
    s.publish_personal_list = [](const std::optional<fs::path>&) {};
    s.log_polish_state = [] {};
    s.spawn_polish_startup = s.spawn_account_background = s.spawn_update_checker = s.spawn_calendar_refresh =
        s.update_check_now = nothing;
    s.harden_private_files = [](const fs::path&, bool) {};
    s.meeting_job_loop = s.start_guards = nothing;
    s.list_meetings = [] { return std::vector<MoteRecord>{}; };
    s.meeting_dir = [](const std::string&) { return std::optional<fs::path>(); };
    s.longer_audio_samples = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    s.delete_audio = [](const fs::path&, MoteRecord&) {};
    s.update_meta = [](const MoteRecord&) {};
    s.enqueue_meeting = [](const std::string&) {};
    s.wake_waiting = [](std::string_view) {};
    s.keep_audio_setting = [] { return false; };
    s.account_signed_in = [] { return false; };
    s.meeting_notes_sync = s.personal_word_list_sync = s.company_word_list_fetch = [] {};
    s.spawn_notes_sync = nothing;
    s.exe_path_for_registration = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("not part of this build"));
    };
    s.runs_from_install = [](const fs::path& exe) { return platform::system::install_folder_of(exe).has_value(); };
    return s;
}

std::expected<void, std::string> start(Shell& shell) {
    auto sp = shell.state().try_get<ProductServices>();
    if (!sp) {
        shell.state().manage(std::make_shared<ProductServices>(stand_in_product_services()));
        sp = shell.state().get<ProductServices>();
    }
    ProductServices& s = *sp;
    auto host = shell.state().try_get<::settings::SettingsHost>();
    auto read = [&] { return host ? ::settings::get_settings(*host) : ::settings::AppSettings{}; };
    const auto data_dir = data_folder();

    // 1. Latency records, and the page's summary of them.
    if (!shell.state().try_get<sorvi::latency::LatencyService>())
        shell.state().manage<sorvi::latency::LatencyService>(
            std::make_shared<sorvi::latency::SummaryService>(sorvi::latency::state()));
    s.latency_apply_setting(data_dir ? std::optional<fs::path>(*data_dir / "diagnostics") : std::nullopt,
                            read().sorvi.diag.save_latency);
    // 2. Model preload.
    {
        const auto a = read();
        auto tm = shell.state().try_get<managers::transcription::TranscriptionManager>();
        // After the window's first view, where the start holds work back for it.
        if (a.onboarding_completed && !a.selected_model.empty() && tm) {
            if (auto held = shell.state().try_get<utils::HeldWork>()) held->add([tm] { tm->initiate_model_load(); });
            else tm->initiate_model_load();
        }
    }
    // 3-5. Application handles, the word list, polish.
    s.set_text_app(shell);
    if (!s.word_lists_fixed()) s.publish_personal_list(data_dir);
    s.set_polish_app(shell);
    s.log_polish_state();
    // 6. Tasks.
    s.spawn_polish_startup(shell);
    s.spawn_account_background(shell);
    // 7. Update checks, once.
    switch_updates_on_once(shell, data_dir, sorvi::oppdatering::config_is_own().value_or(false));
    // 8, 9. The update listener and checker.
    shell.events().listen("check-for-updates", [&shell, sp](const nlohmann::json&) {
        // The listener only passes the check to the runtime. shell is captured by reference here
        // and in the meeting job, so it must outlive them both.
        platform::runtime().spawn([&shell, sp] { sp->update_check_now(shell); }, "update check panicked");
    });
    // Comes after switch_updates_on_once, so a checker that reads the setting finds the switch
    // made.
    s.spawn_update_checker(shell);
    // 10, 11. Meetings' handle, hardening.
    s.set_meetings_app(shell);
    if (data_dir) {
        const bool tighten = !portable::is_portable();
        try {
            platform::spawn_named("harden-files", [sp, dir = *data_dir, tighten] { sp->harden_private_files(dir, tighten); })
                .detach();
        } catch (const std::system_error& e) {
            // Returning here skips the steps below, so the meeting job, the synchronisation
            // threads and the guards are not started. A thread below that cannot start does not
            // end start().
            return std::unexpected(std::string("failed to spawn thread: ") + e.what());
        }
    }
    // 12, 13. The meeting job, then the meetings an earlier run left.
    spawn_forever("sorvi-mote-jobb", [&shell, sp] { sp->meeting_job_loop(shell); });
    // Wall-clock time, to match startet; the loops use the steady clock instead.
    apply_meeting_statuses(s, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  platform::default_clock()->system_now().time_since_epoch())
                                  .count());
    // 14, 15.
    spawn_forever("sorvi-mote-vekk", [sp] { wake_loop(*sp); });
    start_sync(g_meeting_sync, "vokra-synk", 20s, 600s, [sp] { sp->meeting_notes_sync(); });
    // 16.
    refresh_assistant_registrations(s, data_dir, utils::env_text("HOME"));
    // 17-19.
    start_sync(g_personal_sync, "vokra-ordliste", 20s, 600s, [sp] { sp->personal_word_list_sync(); });
    start_sync(g_company_list, "vokra-bedrift-ordliste", 15s, 1800s, [sp] { sp->company_word_list_fetch(); });
    s.spawn_notes_sync(shell);
    // 20-22.
    s.spawn_calendar_refresh(shell);
    s.start_guards(shell);
    return {};
}

}  // namespace sorvi::oppstart
