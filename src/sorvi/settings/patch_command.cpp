/*
 * Reads and changes the stored product settings, and starts the work that a change brings with it.
 * A patch is merged, judged and stored inside one update callback, which also captures the section
 * as it was before and after. Once the store has succeeded, those two copies are compared field by
 * field to decide which services to call, so a refused or unstored patch sets nothing off. Slow
 * work goes through `run` as tasks that own their service. The text variants wrap the same path in
 * JSON.
 */
#include "sorvi/settings/patch_command.h"

#include "logging/logging.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace sorvi::settings {
namespace sj = strict_json;
using ::settings::AppSettings;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::sorvi::settings";
constexpr std::string_view kHistoryTarget = "orvik_app_lib::managers::history";

// `name` matters only in the fallback, where it labels the detached thread and its panic message.
// No caller waits for the task, so the task must own what it uses.
void run(const std::function<void(Task)>& runner, const std::string& name, Task task) {
    if (runner) {
        runner(std::move(task));
        return;
    }
    platform::spawn_named(name, std::move(task), name + " panicked").detach();
}

void compact_history(const std::shared_ptr<HistoryManager>& history) {
    auto conn = history->get_connection();
    if (!conn) {
        platform::log::warn(kHistoryTarget, "Could not open history to compact it: {}", conn.error());
        return;
    }
    (*conn)->vacuum_after_clear();
}

// Moves waiting meetings that have at least one cloud route to `IKo`. A meeting with both routes
// `Lokal` keeps its status, and so does one that is not `Venter`. If the list cannot be read,
// nothing is changed.
void requeue_cloud_meetings(const std::shared_ptr<MeetingStore>& meetings) {
    auto list = meetings->list_meetings();
    if (!list) return;
    for (auto meta : *list) {
        if (meta.status != MoteStatus::Venter) continue;
        if (meta.tale_vei != Vei::Sky && meta.referat_vei != Vei::Sky) continue;
        meta.status = MoteStatus::IKo;
        meetings->update_meta(meta);
    }
}

}  // namespace

std::uint8_t log_threshold(::settings::LogLevel level, bool save_latency) {
    using ::settings::LogLevel;
    using logging::Level;
    Level l = Level::warn;
    switch (level) {
        case LogLevel::Trace: l = Level::trace; break;
        case LogLevel::Debug: l = Level::debug; break;
        case LogLevel::Info: l = Level::info; break;
        case LogLevel::Warn: l = Level::warn; break;
        case LogLevel::Error: l = Level::error; break;
    }
    // With latency logging off, Trace, Debug and Info all become warn, while Error stays error
    // because raising it to warn would log more than was configured.
    if (!save_latency && l != Level::error) l = Level::warn;
    return static_cast<std::uint8_t>(l);
}

std::expected<SorviSettings, std::string> set_sorvi_settings(PatchHost& host, const sj::Value& patch) {
    if (!patch.is_object()) return std::unexpected(std::string("sorvi settings patch must be a JSON object"));

    SorviSettings old, next;
    ::settings::LogLevel log_level{};
    std::string failure;
    // Merging inside the callback makes the patch apply to the section the store holds at that
    // moment. The reason for a refusal leaves through `failure`, as the callback itself can only
    // return false.
    auto stored = ::settings::update_settings_if(*host.settings, [&](AppSettings& s) {
        old = s.sorvi;
        auto merged = apply_patch(s.sorvi, patch);
        if (!merged) {
            failure = merged.error();
            return false;
        }
        next = std::move(*merged);
        if (host.refusal)
            if (auto why = host.refusal(old, next, s.app_language)) {
                failure = std::move(*why);
                return false;
            }
        // Taken from the same settings the patch was stored into, for the threshold computed
        // below.
        log_level = s.log_level;
        s.sorvi = next;
        return true;
    });
    if (!stored) return std::unexpected(stored.error().message);
    if (!failure.empty()) return std::unexpected(failure);

    if (next.diag.save_latency != old.diag.save_latency) {
        if (host.latency) host.latency->apply_setting(host.latency->diagnostics_dir(), next.diag.save_latency);
        const std::uint8_t threshold = log_threshold(log_level, next.diag.save_latency);
        if (host.set_log_threshold) {
            host.set_log_threshold(threshold);
        } else {
            logging::set_log_level(threshold);
        }
    }

    if (next.pille != old.pille && host.overlay) host.overlay->apply_pill_settings();

    const bool history_changed = next.privacy.history_retention != old.privacy.history_retention;
    if ((history_changed || next.privacy.audio_retention != old.privacy.audio_retention) && host.history) {
        // The sweep runs before the compaction is queued, so the vacuum can reclaim what the sweep
        // deleted. The settings are already stored here, so a failed sweep is logged and does not
        // fail the command.
        if (auto swept = host.history->cleanup_old_entries(); !swept) {
            platform::log::error(kTarget, "History retention clean-up failed: {}", swept.error());
        }
        if (history_changed && next.privacy.history_retention == HistoryRetention::DontKeep) {
            run(host.run_blocking, "history-compact", [history = host.history] { compact_history(history); });
        }
    }

    // Null is not true, so null to true counts as turning on, just as false to true does.
    if (old.polish.enabled != true && next.polish.enabled == true && host.polish_turned_on) host.polish_turned_on();

    // An unset switch counts as on before the change, but only an explicit false counts as off
    // after it: null to false requeues, true to null does not.
    if (old.sky.paa.value_or(true) && next.sky.paa == false && host.meetings) {
        run(host.run_thread, "sky-off-requeue", [meetings = host.meetings] { requeue_cloud_meetings(meetings); });
    }
    return next;
}

std::expected<std::string, std::string> set_sorvi_settings_text(PatchHost& host, std::string_view patch_text) {
    auto patch = sj::parse(patch_text);
    if (!patch) return std::unexpected(patch.error().to_string());
    auto next = set_sorvi_settings(host, *patch);
    if (!next) return std::unexpected(next.error());
    return sj::to_text(*next);
}

std::expected<std::string, std::string> get_sorvi_settings(PatchHost& host) {
    auto s = ::settings::try_get_settings(*host.settings);
    if (!s) return std::unexpected(s.error().message);
    return sj::to_text(s->sorvi);
}

}  // namespace sorvi::settings
