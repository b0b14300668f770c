#include "managers/transcription/commands.h"

#include "platform/base/runtime.h"

namespace managers::transcription {

std::expected<nlohmann::ordered_json, std::string> get_available_accelerators(std::shared_ptr<TranscriptionManager> manager) {
    try {
        auto answer = platform::runtime().spawn_blocking([manager] { return manager->available_accelerators(); });
        return to_json(answer.get());
    } catch (...) {
        return std::unexpected(std::string("get_available_accelerators panicked"));
    }
}

namespace {

class Ops final : public commands::models::TranscriptionManagerOps {
public:
    explicit Ops(std::shared_ptr<TranscriptionManager> m) : m_(std::move(m)) {}
    std::optional<std::string> current_model() override { return m_->current_model(); }
    std::expected<void, std::string> load_model(const std::string& id) override { return m_->load_model(id); }
    std::expected<void, std::string> unload_current_model() override { return m_->unload_with_partner(); }
    void emit_model_state(const commands::models::ModelStatePayload& p) override {
        m_->emit_model_state({p.event_type, p.model_id, p.model_name, p.error});
    }
    bool file_transcription_active() override { return m_->file_transcribing.load(); }
    bool try_begin_loading() override { return m_->try_begin_loading(); }
    void end_loading() override { m_->end_loading(); }

private:
    std::shared_ptr<TranscriptionManager> m_;
};

}  // namespace

std::shared_ptr<commands::models::TranscriptionManagerOps> model_command_ops(std::shared_ptr<TranscriptionManager> manager) {
    return std::make_shared<Ops>(std::move(manager));
}

}  // namespace managers::transcription
