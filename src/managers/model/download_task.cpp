#include "managers/model/download/download.h"
#include "managers/model/download_guard.h"
#include "managers/model/file_format.h"
#include "managers/model/pin.h"
#include "platform/base/lifetime.h"
#include "platform/base/log.h"

namespace managers::model {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::managers::model";
}

std::optional<std::pair<DownloadGuard, platform::CancellationToken>> DownloadGuard::start(ModelManager& m,
                                                                                           const std::string& id) {
    // The program's quit cancels it too (the partial file stays for a resume).
    platform::CancellationToken token = platform::lifetime::quit_token().child();
    {
        std::scoped_lock lk(m.tokens_mu_, m.models_mu_);
        if (m.download_tokens_.contains(id)) return std::nullopt;
        m.download_tokens_.emplace(id, token);
        if (auto it = m.models_.find(id); it != m.models_.end()) it->second.is_downloading = true;
    }
    return std::pair<DownloadGuard, platform::CancellationToken>(DownloadGuard(m, id), token);
}

DownloadGuard::~DownloadGuard() {
    if (!armed) return;
    // The flag and the token go together, as refresh_download_status reads them.
    std::scoped_lock lk(manager.tokens_mu_, manager.models_mu_);
    if (auto it = manager.models_.find(id); it != manager.models_.end()) it->second.is_downloading = false;
    manager.download_tokens_.erase(id);
}

void DownloadGuard::release_token() {
    std::lock_guard lk(manager.tokens_mu_);
    manager.download_tokens_.erase(id);
}

std::expected<void, DownloadError> ModelManager::download_model(std::string_view model_id) {
    using F = user_errors::DownloadFailure;
    const std::string id(model_id);
    auto record = get_model_info(id);
    if (!record) return std::unexpected(DownloadError{F::UnknownModel, "Model not found: " + id});
    // Two transfers never share one partial file.
    if (has_download_token(id))
        return std::unexpected(DownloadError{F::Downloading, "Model is currently downloading: " + id});
    if (std::holds_alternative<LocalSource>(record->source))
        return std::unexpected(DownloadError{F::NoSource, "No download source for model"});
    if (const auto* hf = hugging_face(record->source)) return download_hf_model(*record, hf->repo_id, hf->revision);
    if (auto refused = download_refusal(id)) return std::unexpected(*refused);
    const auto& url = std::get<UrlSource>(record->source);

    const fs::path final_path = models_dir_ / record->filename;
    const fs::path partial_path = fs::path(final_path.string() + ".partial");
    std::error_code ec;
    if (fs::exists(final_path, ec)) {
        fs::remove(partial_path, ec);
        refresh_download_status();
        return {};
    }
    auto started = DownloadGuard::start(*this, id);
    if (!started) return std::unexpected(DownloadError{F::Downloading, "Model is currently downloading: " + id});
    auto& [guard, token] = *started;

    // The digest checked is the pin of a first download: a file that fails
    // it has changed on the host since (renew_pin lets the user take it).
    const auto first_pin = read_file_pin(final_path);
    const bool checked_by_pin = first_pin && url.sha256 == first_pin->sha256;
    auto outcome = download::download_url(host_, {id, url.url, partial_path, std::nullopt, url.sha256, token});
    if (!outcome) {
        // The address came from the model-file host's setting, not the hub's:
        // a host the program does not fetch from, or one that answered
        // without the file, is the setting's.
        if (outcome.error().kind == F::NotAllowedHost && from_file_host(id))
            return std::unexpected(DownloadError{F::FileHostRefused, outcome.error().text});
        if (outcome.error().kind == F::HubRefused && from_file_host(id))
            return std::unexpected(DownloadError{F::FileHostNoFile, outcome.error().text});
        if (checked_by_pin && outcome.error().kind == F::NotVerified)
            return std::unexpected(DownloadError{F::Changed, outcome.error().text + " (it differs from its first download)"});
        return std::unexpected(outcome.error());
    }
    if (*outcome == download::DownloadOutcome::Cancelled) {
        platform::log::info(kTarget, "Download cancelled for: {}", id);
        return {};
    }
    // Neither kept nor pinned unless the engine can read it.
    if (auto wrong = wrong_file_format(partial_path, ModelFormat::speech)) {
        std::error_code removed;
        fs::remove(partial_path, removed);
        return std::unexpected(DownloadError{F::WrongFormat, "The download of " + id + " is not a model file: " + *wrong});
    }
    // A file the host names no digest for is pinned by its first download.
    const bool pin_first = from_file_host(id) && !url.sha256;
    std::optional<FilePin> pin;
    if (pin_first) {
        auto digest = download::sha256_file(partial_path);
        std::error_code size_ec;
        const auto bytes = fs::file_size(partial_path, size_ec);
        if (!digest || size_ec) {
            const int e = digest ? size_ec.value() : digest.error();
            return std::unexpected(download::io_failure(e, download::io_error_text(e)));
        }
        pin = FilePin{*digest, bytes};
    }
    auto& files = host_.file_layer();
    if (int e = files.rename(partial_path, final_path))
        return std::unexpected(download::io_failure(e, download::io_error_text(e)));
    (void)files.fsync_dir(models_dir_);
    if (pin) {
        if (auto written = write_file_pin(final_path, *pin); !written)
            platform::log::warn(kTarget, "The digest of {} could not be recorded: {}", id, written.error());
        else
            platform::log::info(kTarget, "Recorded the digest of {} from its first download", id);
    }
    guard.disarm();
    guard.release_token();
    {
        std::lock_guard lk(models_mu_);
        if (auto it = models_.find(id); it != models_.end()) {
            it->second.is_downloaded = true;
            it->second.is_downloading = false;
            it->second.partial_size = 0;
        }
    }
    host_.emit_event("model-download-complete", id);
    platform::log::info(kTarget, "Successfully downloaded model {} to {}", id, final_path.string());
    return {};
}

}  // namespace managers::model
