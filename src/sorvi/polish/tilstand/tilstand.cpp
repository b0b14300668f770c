/*
 * Decides whether polish can run on this machine, reports that, and fetches the model when it is
 * missing. A snapshot of settings, memory, disk and server is taken by facts(), and the log line,
 * the status object and the download tasks all work from such a snapshot. Downloads start either
 * from the startup task, which waits first, or when the user turns polish on. The enabled setting
 * has three states, and unset means that the amount of memory decides the default.
 */
#include "sorvi/polish/tilstand/tilstand.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi/polish/host.h"
#include "sorvi/polish/model/download.h"

namespace polish::tilstand {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "sorvi_dizudiv";
// Disk space that must remain on top of the model size before the background download may start.
constexpr std::uint64_t kHeadroom = 4'294'967'296;  // 4 GiB

std::string_view chain_word(bool stykkevis) { return stykkevis ? "stykkevis" : "helhet"; }

std::string_view phase_text(sidecar::Phase p) {
    switch (p) {
        case sidecar::Phase::Stopped: return "cold, starts at the next dictation";
        case sidecar::Phase::Starting: return "starting";
        case sidecar::Phase::Ready: return "warm";
        case sidecar::Phase::Failed: return "the server failed to start";
    }
    return "";
}

// The host may leave this hook unset, which gives the same result as a hook that knows no model.
std::optional<HearingModelInfo> hearing_model() {
    const auto h = host();
    return h->hearing_model ? h->hearing_model() : std::nullopt;
}

// Whether the running download is this chain's.
bool downloading_chain(bool stykkevis) {
    const auto& p = model::progress();
    return p.downloading && p.helhet == !stykkevis;
}

// Guards g_last_line, which status() may read and replace from several threads.
std::mutex g_line_mu;
std::string g_last_line;

}  // namespace

// When the memory size cannot be read, memory_known keeps its default, and the 12 GB rule is then
// not applied.
Facts facts(const model::PolishSettings& s) {
    Facts f;
    if (const auto mem = model::memory_gib()) {
        f.memory_known = true;
        f.memory_gb = *mem;
    }
    f.server_present = model::server_path().has_value();
    f.stykkevis = model::is_stykkevis(s);
    f.model_on_disk = model::model_on_disk(f.stykkevis);
    f.downloading = model::progress().downloading;
    f.enabled = s.enabled;
    f.phase = server().phase();
    return f;
}

// The first obstacle found is the one reported, so the order matters. Comparing the optional with
// false matches only an explicit "off"; an explicit "on" skips the memory check, so 8 GB with
// enabled set to true can still give an "on" line, while 8 GB with it unset gives "off".
std::string state_line(const Facts& f) {
    const auto chain = chain_word(f.stykkevis);
    if (f.enabled == false) return "off: turned off in the settings";
    if (!f.enabled && f.memory_known && f.memory_gb < 12)
        return fmt::format("off: {} GB RAM, on by default from {} GB", f.memory_gb, 12);
    if (!f.server_present) return "off: no llama-server next to the app";
    if (!f.model_on_disk && f.downloading) return fmt::format("off: the {} model is downloading", chain);
    if (!f.model_on_disk) return fmt::format("off: the {} model is not downloaded", chain);
    return fmt::format("on: {}, {}", chain, phase_text(f.phase));
}

void status(const model::PolishSettings& s) {
    const std::string line = state_line(facts(s));
    {
        // Only a changed line is logged, so status() can be called often. The lock ends before the
        // logging call.
        std::lock_guard lk(g_line_mu);
        if (line == g_last_line) return;
        g_last_line = line;
    }
    platform::log::info(kTarget, "dizudiv {}", line);
}

nlohmann::ordered_json to_json(const DizudivStatus& s) {
    nlohmann::ordered_json j;
    j["enabled"] = s.enabled;
    j["model_downloaded"] = s.model_downloaded;
    j["model_bytes"] = s.model_bytes;
    j["downloading"] = s.downloading;
    j["downloaded_bytes"] = s.downloaded_bytes;
    j["server_available"] = s.server_available;
    j["server"] = s.server;
    j["chain"] = s.chain;
    // The key is written even without a failure, as null, so readers can rely on it being there.
    j["failure"] = s.failure ? nlohmann::ordered_json(*s.failure) : nlohmann::ordered_json(nullptr);
    return j;
}

// The whole-text chain needs its model and the draft model, plus the hearing model if the host
// reports one that is not yet downloaded. That size comes in MiB: 500 adds 524,288,000 bytes.
std::uint64_t needed_bytes(bool stykkevis) {
    const auto m = model::models();
    if (stykkevis) return m.stykkevis.bytes;
    std::uint64_t n = m.helhet.bytes + m.draft.bytes;
    if (const auto hearing = hearing_model(); hearing && !hearing->downloaded) n += hearing->size_mb * 1'048'576;
    return n;
}

DizudivStatus dizudiv_status() {
    const auto s = model::current_settings();
    const auto f = facts(s);
    const auto& p = model::progress();
    // A download for the other chain does not count as this chain's, so its byte counts stay out
    // of the status.
    const bool mine = downloading_chain(f.stykkevis);
    DizudivStatus out;
    // An explicit setting wins; unset means on, unless the memory is known to be under 12 GB.
    out.enabled = s.enabled ? *s.enabled : !(f.memory_known && f.memory_gb < 12);
    out.model_downloaded = f.model_on_disk && !mine;
    out.model_bytes = mine ? p.total.load() : needed_bytes(f.stykkevis);
    out.downloading = mine;
    out.downloaded_bytes = mine ? p.downloaded() : 0;
    out.server_available = f.server_present;
    out.server = std::string(sidecar::phase_word(f.phase));
    out.chain = std::string(chain_word(f.stykkevis));
    if (!p.downloading)
        if (auto failed = model::last_failure()) out.failure = model::failure_line(*failed);
    return out;
}

// True means that a start was requested, not that the server is ready.
bool prewarm() {
    const auto s = model::current_settings();
    if (!model::polish_on(s, model::memory_gib())) return false;
    auto spec = model::server_spec(model::is_stykkevis(s));
    if (!spec) return false;
    server().ensure_started(*spec);
    return true;
}

namespace {

// A download is never begun for the user: only once polish was turned on
// (the settings, or the onboarding's confirmation) is its model fetched.
bool asked_for(const model::PolishSettings& s) { return s.enabled == true; }

// With the setting unset it logs why and returns at once, without the wait.
void background_download() {
    if (const auto s = model::current_settings(); !s.enabled) {
        const auto f = facts(s);
        const bool off_here = f.memory_known && f.memory_gb < 12;
        platform::log::info(kTarget, "dizudiv: no background download ({})",
                            off_here ? "the dizudiv is off for this Mac" : "polish has not been turned on");
        return;
    }
    platform::default_clock()->sleep_for(45s);
    // Read again, because the settings, disk and downloads may have changed during the 45 seconds.
    const auto s = model::current_settings();
    const auto f = facts(s);
    const std::uint64_t needed = needed_bytes(f.stykkevis);
    const auto h = host();
    // Stays empty if a host hook is missing or has no answer, and then nothing is downloaded.
    std::optional<std::uint64_t> free;
    if (h->app_data_dir && h->free_disk_space)
        if (auto data = h->app_data_dir()) free = h->free_disk_space(*data);

    std::optional<std::string> reason;
    if (f.enabled == false || (!f.enabled && f.memory_known && f.memory_gb < 12)) {
        reason = "the dizudiv is off for this Mac";
    } else if (!f.server_present) {
        reason = "no llama-server next to the app";
    } else if (f.model_on_disk) {
        reason = "the model is on disk";
    } else if (f.downloading) {
        reason = "a download is running";
    } else if (!free) {
        reason = "free disk space unknown";
    } else if (*free < needed + kHeadroom) {
        // Free space is rounded down and the need up, so the message cannot show equal numbers.
        // With 9,100,000,000 bytes free and 9,294,967,296 wanted it reads "9 GB free, needs 10
        // GB".
        const std::uint64_t want = needed + kHeadroom;
        reason = fmt::format("{} GB free, needs {} GB", *free / 1'000'000'000, (want + 999'999'999) / 1'000'000'000);
    }
    if (reason) {
        platform::log::info(kTarget, "dizudiv: no background download ({})", *reason);
        return;
    }
    platform::log::info(kTarget, "dizudiv: background download of the {} MB model starts", needed / 1'000'000);
    if (auto done = model::download(f.stykkevis); !done) {
        platform::log::warn(kTarget, "dizudiv: background download stopped ({})", done.error().text);
    } else {
        platform::log::info(kTarget, "dizudiv: background download done");
    }
    status(model::current_settings());
}

}  // namespace

void download_when_turned_on() {
    const auto s = model::current_settings();
    if (!asked_for(s)) return;
    const auto f = facts(s);
    if (!f.server_present || f.model_on_disk || f.downloading) return;
    const std::uint64_t needed = needed_bytes(f.stykkevis);
    // Captures by value, since the task can outlive this call.
    auto run = [stykkevis = f.stykkevis, needed] {
        platform::log::info(kTarget, "dizudiv: polish was turned on; download of the {} MB model starts",
                            needed / 1'000'000);
        if (auto done = model::download(stykkevis); !done)
            platform::log::warn(kTarget, "dizudiv: the download stopped ({})", done.error().text);
        else
            platform::log::info(kTarget, "dizudiv: the download is done");
    };
    const auto h = host();
    if (h->spawn_task) {
        h->spawn_task(run);
    } else {
        platform::spawn_named("sorvi-dizudiv-download", run, "dizudiv: the download task panicked").detach();
    }
}

void spawn_startup_task() {
    // However often this is called, the startup task is launched once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        const auto h = host();
        if (h->spawn_task) {
            h->spawn_task(background_download);
        } else {
            platform::spawn_named("sorvi-dizudiv-download", background_download, "dizudiv: the download task panicked")
                .detach();
        }
    });
}

// For tests: the background task itself.
void run_background_download() { background_download(); }

}  // namespace polish::tilstand
