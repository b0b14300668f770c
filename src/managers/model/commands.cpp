/*
 * Carries out the page's model commands by calling the model manager, the transcription manager
 * and the settings, and turns the outcome into JSON or a rejection text. Most failures are logged
 * in detail, while the page gets a short line in the app's language. Deleting or switching models
 * ties the three together: the stored selection, the loaded model and the files have to change in
 * a fixed order. Jobs that block run on the host's pool while the caller waits for them.
 */
#include "managers/model/commands.h"

#include <future>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "user_errors/user_errors.h"

namespace commands::models {
using managers::model::ModelManager;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::commands::models";
constexpr std::string_view kManagerTarget = "orvik_app_lib::managers::model";

// Runs `job` on the manager's pool for blocking work and waits for it; the
// job's escaping exception comes back as its text.
template <class T>
std::expected<T, std::string> on_blocking_pool(const ModelManager& mm, std::function<T()> job) {
    // Shared rather than moved into the lambda, because a promise cannot be copied and would make
    // the lambda move-only. The job's own reference also keeps the promise alive until its value
    // is set.
    auto promise = std::make_shared<std::promise<T>>();
    auto done = promise->get_future();
    try {
        // The inner catch carries the job's exception over to the waiting thread, where get()
        // throws it again and the outer catch turns it into text. An exception from run_blocking
        // itself ends in the same place. As the caller waits here, jobs may capture its locals by
        // reference.
        mm.host().run_blocking([promise, job = std::move(job)] {
            try {
                promise->set_value(job());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return done.get();
    } catch (...) {
        return std::unexpected(platform::current_exception_text());
    }
}

// Needs a host with settings, as the pointer is not tested. language_of does test it and falls
// back to the default language.
settings::SettingsHost& settings_of(ModelManager& mm) { return *mm.host().settings; }

std::string language_of(const ModelManager& mm) {
    return mm.host().settings ? settings::get_settings(*mm.host().settings).app_language
                              : settings::AppSettings{}.app_language;
}

// A refused model command: the page gets a short line in its language, the
// refusal's own text stays in the log.
CommandResult refused(const ModelManager& mm, std::string_view command, const std::string& model_id,
                      user_errors::ModelFailure kind, std::string_view detail) {
    platform::log::error(kTarget, "{} refused for {}: {}", command, model_id, detail);
    return std::unexpected(user_errors::model_error_text(language_of(mm), kind));
}
}  // namespace

Json ModelStatePayload::to_json() const {
    Json o = Json::object();
    o["event_type"] = event_type;
    o["model_id"] = model_id;
    o["model_name"] = model_name;
    // The key is present in either case, with null when there is no error.
    o["error"] = error ? Json(*error) : Json(nullptr);
    return o;
}

CommandResult get_available_models(ModelManager& mm) {
    return strict_json::write(mm.get_available_models());
}

CommandResult get_model_info(ModelManager& mm, const std::string& model_id) {
    auto m = mm.get_model_info(model_id);
    // An unknown id is answered with null, not with a rejection.
    return m ? strict_json::write(*m) : Json(nullptr);
}

CommandResult download_model(ModelManager& mm, const std::string& model_id) {
    auto r = mm.download_model(model_id);
    if (r) return Json(nullptr);
    platform::log::error(kTarget, "Model download failed for {}: {}", model_id, r.error().text);
    // The page gets a short line in its language; the detail stays in the log.
    const auto kind = r.error().kind;
    const std::string line = user_errors::download_error_text(language_of(mm), kind);
    // The event carries both forms: "error" is the manager's own text, "message" the same line
    // that the command is rejected with.
    Json payload = Json::object();
    payload["model_id"] = model_id;
    payload["error"] = r.error().text;
    payload["kind"] = user_errors::download_failure_code(kind);
    payload["message"] = line;
    mm.host().emit_event("model-download-failed", payload);
    return std::unexpected(line);
}

CommandResult delete_model(ModelManager& mm, TranscriptionManagerOps& tm, const std::string& model_id) {
    using F = user_errors::ModelFailure;
    auto& settings = settings_of(mm);
    // Only the selected model has to be unloaded and deselected first; another one goes straight
    // to the deletion below.
    if (settings::get_settings(settings).selected_model == model_id) {
        // Tested before the unload, so a running or waiting file job does not lose its model.
        if (tm.file_transcription_active()) return refused(mm, "delete_model", model_id, F::FileTranscribing, kFileTranscribing);
        auto unloaded = on_blocking_pool<std::expected<void, std::string>>(mm, [&tm] { return tm.unload_current_model(); });
        // Two layers can fail: the outer error is an exception that escaped the job, the inner one
        // is the unload's own refusal. Either stops the command before the selection or the files
        // are touched.
        if (!unloaded) return refused(mm, "delete_model", model_id, F::UnloadFailed, "Failed to unload model: " + unloaded.error());
        if (!*unloaded)
            return refused(mm, "delete_model", model_id, F::UnloadFailed, "Failed to unload model: " + unloaded->error());
        (void)settings::update_settings(settings, [&](settings::AppSettings& s) {
            // Compared again inside the update, because another model may have been selected
            // during the unload; that choice is kept.
            if (s.selected_model == model_id) s.selected_model.clear();
        });
    }
    auto r = mm.delete_model(model_id);
    if (!r) {
        platform::log::error(kTarget, "Model delete failed for {}: {}", model_id, r.error());
        // The manager gives only text, so the reason is found by asking for the record: still
        // known means the deletion failed, otherwise the id is unknown.
        return std::unexpected(user_errors::model_error_text(
            language_of(mm), mm.get_model_info(model_id) ? F::DeleteFailed : F::UnknownModel));
    }
    return Json(nullptr);
}

CommandResult renew_model_pin(ModelManager& mm, const std::string& model_id) {
    using F = user_errors::ModelFailure;
    auto r = mm.renew_pin(model_id);
    if (!r) {
        platform::log::error(kTarget, "Renewing the pin of {} failed: {}", model_id, r.error());
        // The order matters: an id without a record is reported as unknown before its source is
        // looked at, and only a model from the file host can end as a failed renewal.
        const F kind = !mm.get_model_info(model_id)                 ? F::UnknownModel
                       : !managers::model::from_file_host(model_id) ? F::NothingToRenew
                                                                    : F::RenewFailed;
        return std::unexpected(user_errors::model_error_text(language_of(mm), kind));
    }
    return Json(nullptr);
}

CommandResult delete_retired_model(ModelManager& mm, const std::string& model_id) {
    auto r = mm.delete_retired_model(model_id);
    if (!r) {
        platform::log::error(kTarget, "Retired model delete failed for {}: {}", model_id, r.error());
        // Here the manager's text goes to the page as it is, not as a translated line.
        return std::unexpected(r.error());
    }
    return Json(nullptr);
}

CommandResult cancel_download(ModelManager& mm, const std::string& model_id) {
    platform::log::debug(kManagerTarget, "ModelManager: cancel_download called for: {}", model_id);
    // Finding no download to cancel is only a warning; the refresh, the event and the null answer
    // follow either way.
    if (mm.cancel_download_token(model_id)) {
        platform::log::info(kManagerTarget, "Cancellation token triggered for: {}", model_id);
    } else {
        platform::log::warn(kManagerTarget, "No active download found for: {}", model_id);
    }
    // The record's flag is the running task's to clear, when it ends: a
    // download that is still stopping keeps its partial file to itself.
    mm.refresh_download_status();
    // The payload is the bare id, not an object as in "model-download-failed".
    mm.host().emit_event("model-download-cancelled", model_id);
    platform::log::info(kManagerTarget, "Download cancellation initiated for: {}", model_id);
    return Json(nullptr);
}

CommandResult set_active_model(ModelManager& mm, TranscriptionManagerOps& tm, const std::string& model_id) {
    using F = user_errors::ModelFailure;
    constexpr std::string_view kCommand = "set_active_model";
    if (tm.file_transcription_active()) return refused(mm, kCommand, model_id, F::FileTranscribing, kFileTranscribing);
    // Takes the loading flag, so a second switch is refused while one is under way. The refusals
    // up to here return without releasing it, since they do not hold it.
    if (!tm.try_begin_loading()) return refused(mm, kCommand, model_id, F::LoadInProgress, "Model load already in progress");
    // Declared right after the flag is taken, so each return below releases it, as does an
    // exception.
    struct LoadingGuard {
        TranscriptionManagerOps& tm;
        ~LoadingGuard() { tm.end_loading(); }
    } guard{tm};
    auto record = mm.get_model_info(model_id);
    if (!record) return refused(mm, kCommand, model_id, F::UnknownModel, "Model not found: " + model_id);
    if (!record->is_downloaded) return refused(mm, kCommand, model_id, F::NotDownloaded, "Model not downloaded: " + model_id);
    auto& settings = settings_of(mm);
    std::string previous;
    auto written = settings::update_settings(settings, [&](settings::AppSettings& s) {
        // The old selection is read in the same update that replaces it, for use if the load
        // fails.
        previous = s.selected_model;
        s.selected_model = model_id;
    });
    // With this setting the model is not loaded now. The event is sent from here so that the pages
    // still learn of the new selection.
    if (written && written->model_unload_timeout == settings::ModelUnloadTimeout::Immediately) {
        tm.emit_model_state({"selection_changed", model_id, record->name, std::nullopt});
        platform::log::info(kTarget, "Model selection changed to {} (not loading — unload set to Immediately).", model_id);
        return Json(nullptr);
    }
    auto loaded = tm.load_model(model_id);
    if (!loaded) {
        (void)settings::update_settings(settings, [&](settings::AppSettings& s) {
            // Restores the old choice only if the selection is still this model. If A was
            // selected, loading B fails and C was chosen meanwhile, C stays.
            if (s.selected_model == model_id) s.selected_model = previous;
        });
        // Called first because it also writes the log entry; its general line is returned only
        // when the manager has no specific reason.
        auto answer = refused(mm, kCommand, model_id, F::LoadFailed, loaded.error());
        // The line says why, where the manager knows.
        if (const auto why = tm.load_failure(model_id))
            return std::unexpected(user_errors::model_load_error_text(language_of(mm), *why));
        return answer;
    }
    return Json(nullptr);
}

CommandResult get_current_model(settings::SettingsHost& settings) {
    return Json(settings::get_settings(settings).selected_model);
}

CommandResult get_transcription_model_status(TranscriptionManagerOps& tm) {
    auto current = tm.current_model();
    // Null means that no model is held.
    return current ? Json(*current) : Json(nullptr);
}

CommandResult is_model_loading(TranscriptionManagerOps& tm) { return Json(!tm.current_model().has_value()); }

CommandResult rescan_local_models(ModelManager& mm) {
    // The bool from the rescan is not passed on; only an exception in the job leads to a
    // rejection.
    auto ran = on_blocking_pool<bool>(mm, [&mm] { return mm.rescan(); });
    if (!ran) return std::unexpected("rescan task panicked: " + ran.error());
    return Json(nullptr);
}

CommandResult get_retired_models(ModelManager& mm) { return strict_json::write(mm.retired_models_present()); }

}  // namespace commands::models
