#pragma once
// The bodies of the model commands: listing, download, cancel, deletion,
// rescan, the active model and the loaded model's state. Each returns the
// command's JSON result or its rejection text; command dispatch decodes the
// arguments and runs the asynchronous ones in tasks.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "managers/model/manager.h"
#include "user_errors/user_errors.h"

namespace commands::models {

using Json = nlohmann::ordered_json;
using CommandResult = std::expected<Json, std::string>;

// The "model-state-changed" payload.
struct ModelStatePayload {
    std::string event_type;
    std::string model_id;
    std::string model_name;
    std::optional<std::string> error;
    Json to_json() const;
};

// What the model commands use of the transcription manager.
class TranscriptionManagerOps {
public:
    virtual ~TranscriptionManagerOps() = default;
    // The id of the model the manager holds.
    virtual std::optional<std::string> current_model() = 0;
    // Loads the model through the engine (blocking until the load ends).
    virtual std::expected<void, std::string> load_model(const std::string& id) = 0;
    // Why the last load of the model failed, where the manager knows.
    virtual std::optional<user_errors::LoadFailure> load_failure(const std::string&) { return std::nullopt; }
    virtual std::expected<void, std::string> unload_current_model() = 0;
    virtual void emit_model_state(const ModelStatePayload& payload) = 0;
    // True while a background transcription job runs or waits.
    virtual bool file_transcription_active() = 0;
    // The `is_loading` flag: takes it when free (true), else false.
    virtual bool try_begin_loading() = 0;
    // Releases it and wakes every waiter (the LoadingGuard's drop).
    virtual void end_loading() = 0;
};

inline constexpr std::string_view kFileTranscribing = "The model can't change while a file is transcribing";

CommandResult get_available_models(managers::model::ModelManager& mm);
CommandResult get_model_info(managers::model::ModelManager& mm, const std::string& model_id);
CommandResult download_model(managers::model::ModelManager& mm, const std::string& model_id);
CommandResult delete_model(managers::model::ModelManager& mm, TranscriptionManagerOps& tm, const std::string& model_id);
CommandResult renew_model_pin(managers::model::ModelManager& mm, const std::string& model_id);
CommandResult delete_retired_model(managers::model::ModelManager& mm, const std::string& model_id);
CommandResult cancel_download(managers::model::ModelManager& mm, const std::string& model_id);
CommandResult set_active_model(managers::model::ModelManager& mm, TranscriptionManagerOps& tm,
                               const std::string& model_id);
CommandResult get_current_model(settings::SettingsHost& settings);
CommandResult get_transcription_model_status(TranscriptionManagerOps& tm);
CommandResult is_model_loading(TranscriptionManagerOps& tm);
CommandResult rescan_local_models(managers::model::ModelManager& mm);
CommandResult get_retired_models(managers::model::ModelManager& mm);

}  // namespace commands::models
