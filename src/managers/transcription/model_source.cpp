/*
 * Lets transcription code reach a shared ModelManager through the ModelSource interface; each call
 * is passed straight on.
 */
#include "managers/model/manager.h"
#include "managers/transcription/host.h"

namespace managers::transcription {

namespace {

class ManagerSource final : public ModelSource {
public:
    explicit ManagerSource(std::shared_ptr<model::ModelManager> m) : m_(std::move(m)) {}
    std::optional<ModelInfo> get_model_info(std::string_view id) const override { return m_->get_model_info(id); }
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) override {
        return m_->get_model_path(id);
    }
    // The interface returns nothing, so the manager's result is dropped and the caller doesn't
    // learn whether the change took hold.
    void update_model(std::string_view id, const std::function<void(ModelInfo&)>& change) override {
        (void)m_->update_model(id, change);
    }

private:
    std::shared_ptr<model::ModelManager> m_;
};

}  // namespace

// models must not be null: the methods dereference it unchecked.
std::shared_ptr<ModelSource> model_source(std::shared_ptr<managers::model::ModelManager> models) {
    return std::make_shared<ManagerSource>(std::move(models));
}

}  // namespace managers::transcription
