#pragma once
// The model manager: the table of every speech model the application knows
// (built-in Whisper records, the product models, the catalogue's entries, the
// user's own files and the model-hub cache), their state on disk, the
// automatic choice, downloads, rescans and deletions.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "managers/model/download/download.h"
#include "managers/model/host.h"
#include "managers/model/model_info.h"
#include "platform/base/cancellation.h"

namespace managers::model {

using ModelTable = std::map<std::string, ModelInfo, std::less<>>;
using download::DownloadError;

// The 100 language codes of Whisper's multilingual vocabulary, in its order.
const std::vector<std::string>& whisper_languages();

// Whether the model is one of the built-in Whisper files, fetched from the
// product's model-file host by its file name.
bool from_file_host(std::string_view id);

struct DownloadState {
    std::uint64_t partial_size = 0;
    bool is_downloaded = false;
    bool is_downloading = false;
};

// A catalogue entry (with one of its files, or its default one) as a record.
ModelInfo model_info_from_catalog(const catalog::CatalogEntry& entry, const catalog::CatalogFileRef* file,
                                  const DownloadState& state);

// The snapshot folders of a repository in the cache roots, best first.
std::vector<std::filesystem::path> hub_snapshot_dirs(const std::vector<std::filesystem::path>& roots,
                                                     std::string_view repo_id, std::string_view revision);
// Every candidate path of the file (a file or a link, a dangling one too).
std::vector<std::filesystem::path> hub_cache_candidates(const std::vector<std::filesystem::path>& roots,
                                                        std::string_view repo_id, std::string_view revision,
                                                        std::string_view filename);
// The repository folder's name: "models--" + the id with "/" as "--".
std::string hub_repo_folder(std::string_view repo_id);
// The trimmed text of refs/<name>, when readable.
std::optional<std::string> read_ref(const std::filesystem::path& repo_dir, std::string_view name);

// Whether any of the names exists in the folder (file or folder).
bool retired_files_present(const std::filesystem::path& models_dir, const std::vector<std::string_view>& names);

// True when a link under `folder` other than the ignored paths resolves to `blob`.
std::expected<bool, std::string> blob_still_referenced(const std::filesystem::path& folder,
                                                       const std::filesystem::path& blob,
                                                       const std::vector<std::filesystem::path>& ignored);
// Removed, or absent; "couldn't remove <path>: <error>" otherwise.
std::expected<void, std::string> remove_if_exists(const std::filesystem::path& path);

class ModelManager : public std::enable_shared_from_this<ModelManager> {
public:
    // Builds the manager: the models folder, the table from the five
    // sources, the shipped model file, the download state, the automatic choice.
    static std::expected<std::shared_ptr<ModelManager>, std::string> create(ModelHost host);

    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    std::optional<ModelInfo> get_model_info(std::string_view id) const;
    // Copies of all records, sorted for the model list.
    std::vector<ModelInfo> get_available_models() const;
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id);
    void refresh_download_status();
    void mark_unavailable(std::string_view id);
    // Changes a record in place under the table lock; false when there is none.
    bool update_model(std::string_view id, const std::function<void(ModelInfo&)>& change);

    std::vector<std::filesystem::path> hub_cache_roots() const;
    std::optional<std::filesystem::path> find_in_hub_cache(std::string_view repo_id, std::string_view revision,
                                                           std::string_view filename) const;

    std::expected<void, std::string> discover_custom_models(const std::filesystem::path& dir, ModelTable& table) const;
    void discover_hub_cache_models(ModelTable& table) const;
    void auto_select_model();
    // The product's model for this machine: the one the automatic choice
    // takes, and the one model the list recommends.
    std::string machine_default() const;

    // Downloads and verifies the model; a cancelled download is success.
    std::expected<void, DownloadError> download_model(std::string_view id);
    // Why the model cannot be fetched at all, known before any request
    // (a built-in Whisper file without a model-file host); none when it can be tried.
    std::optional<DownloadError> download_refusal(std::string_view id) const;
    std::expected<void, DownloadError> download_hf_model(const ModelInfo& record, const std::string& repo_id,
                                                       const std::string& revision);
    // Triggers the download's token; false when no download of the id runs.
    bool cancel_download_token(std::string_view id);
    bool has_download_token(std::string_view id) const;

    // The rescan; false when another rescan was running (nothing was done).
    bool rescan();

    // Deleting a model keeps its pin: a later download is still checked
    // against what the first one gave.
    std::expected<void, std::string> delete_model(std::string_view id);
    // Forgets the digest a model's first download pinned, so that the next
    // download takes the file the host has now (and pins that one).
    std::expected<void, std::string> renew_pin(std::string_view id);
    std::expected<void, std::string> delete_retired_model(std::string_view id);
    std::vector<RetiredModel> retired_models_present() const;

    const std::filesystem::path& models_dir() const { return models_dir_; }
    const ModelHost& host() const { return host_; }

    // The catalogue the manager offers (the embedded one unless the host names another).
    const catalog::Catalog& catalogue() const;
    const std::vector<catalog::CatalogEntry>& entries() const { return entries_; }
    bool is_non_default_catalog_quant(std::string_view repo_id, std::string_view filename) const;
    // Default id to curated rank.
    const std::map<std::string, std::uint32_t, std::less<>>& catalog_ranks() const { return ranks_; }
    bool compare_models(const ModelInfo& a, const ModelInfo& b) const;

private:
    explicit ModelManager(ModelHost host, std::filesystem::path models_dir);
    ModelTable built_in_records() const;
    // The record as offered: a built-in Whisper file's address on the
    // model-file host in force (empty without one) and its recorded digest,
    // recommended only when it is `recommended` (the machine's default).
    ModelInfo offered(ModelInfo m, std::string_view recommended) const;
    bool is_downloaded_on_disk(const ModelInfo& m) const;
    std::optional<std::uint64_t> partial_size_of(const ModelInfo& m) const;
    void migrate_bundled_model();

    friend struct DownloadGuard;
    friend class HubDownload;

    ModelHost host_;
    std::filesystem::path models_dir_;
    std::vector<catalog::CatalogEntry> entries_;
    std::map<std::string, std::uint32_t, std::less<>> ranks_;

    mutable std::mutex tokens_mu_;
    std::map<std::string, platform::CancellationToken, std::less<>> download_tokens_;
    std::atomic<bool> rescan_in_progress_{false};
    mutable std::mutex models_mu_;
    ModelTable models_;
};

}  // namespace managers::model
