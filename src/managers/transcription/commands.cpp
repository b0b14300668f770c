/*
 * Adapts the transcription manager to two narrow interfaces, one for the input layer's device list
 * and one for the model commands. Each factory wraps the shared pointer it is given in an adapter
 * whose methods forward straight to the manager. The adapters hold no state besides that pointer,
 * so adapters made from the same pointer act on the same manager and keep it alive for as long as
 * they are held.
 */
#include "managers/transcription/commands.h"

namespace managers::transcription {

namespace {

class Devices final : public input::ComputeDevices {
public:
    explicit Devices(std::shared_ptr<TranscriptionManager> m) : m_(std::move(m)) {}
    AvailableAccelerators list_compute_devices() override { return m_->available_accelerators(); }

private:
    std::shared_ptr<TranscriptionManager> m_;
};

class Ops final : public commands::models::TranscriptionManagerOps {
public:
    explicit Ops(std::shared_ptr<TranscriptionManager> m) : m_(std::move(m)) {}
    std::optional<std::string> current_model() override { return m_->current_model(); }
    std::expected<void, std::string> load_model(const std::string& id) override { return m_->load_model(id); }
    std::optional<user_errors::LoadFailure> load_failure(const std::string& id) override { return m_->load_failure(id); }
    std::expected<void, std::string> unload_current_model() override { return m_->unload_with_partner(); }
    void emit_model_state(const commands::models::ModelStatePayload& p) override {
        // The payload is rebuilt field by field in positional order, so this order must follow the
        // manager's own payload type.
        m_->emit_model_state({p.event_type, p.model_id, p.model_name, p.error});
    }
    bool file_transcription_active() override { return m_->file_transcribing.load(); }
    bool try_begin_loading() override { return m_->try_begin_loading(); }
    void end_loading() override { m_->end_loading(); }

private:
    std::shared_ptr<TranscriptionManager> m_;
};

}  // namespace

std::shared_ptr<input::ComputeDevices> compute_devices(std::shared_ptr<TranscriptionManager> manager) {
    return std::make_shared<Devices>(std::move(manager));
}

std::shared_ptr<commands::models::TranscriptionManagerOps> model_command_ops(std::shared_ptr<TranscriptionManager> manager) {
    return std::make_shared<Ops>(std::move(manager));
}

}  // namespace managers::transcription
