#pragma once
// The model-hub download: one file of a hub repository at a pinned revision
// into the shared hub cache (blobs, snapshots, refs), in parallel byte
// ranges, resumable, under the blob's lock; and the progress state its
// streams, its watchdog and the attempt frame share.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "managers/model/download/download.h"
#include "managers/model/host.h"
#include "platform/base/cancellation.h"
#include "sorvi/net/client.h"

namespace managers::model {

class HubProgress {
public:
    HubProgress(std::shared_ptr<platform::shell::EventEmitter> events, std::string model_id, milliseconds throttle,
                milliseconds tick);

    void init(std::uint64_t total);
    void update(std::uint64_t bytes);
    void finish();
    // One round of the watchdog's progress: an event when a tick passed
    // without one.
    void tick();
    download::SteadyTime last_progress() const;
    std::uint64_t downloaded() const;

    void emit(std::uint64_t downloaded, std::uint64_t total, std::optional<double> rate) const;

private:
    std::shared_ptr<platform::shell::EventEmitter> events_;
    std::string id_;
    milliseconds throttle_, tick_;
    mutable std::mutex mu_;
    std::optional<download::RateWindow> rate_;
    download::SteadyTime last_event_, last_progress_;
    std::uint64_t total_ = 0, downloaded_ = 0;
    bool finished_ = false;  // the watchdog's ticks stop at the last event
};

struct HubClient {
    std::filesystem::path cache_dir;
    std::string endpoint;  // no trailing slash
    std::optional<std::string> token;  // never logged
    int streams = 1;
    std::string user_agent;
    std::string hub_host;  // the endpoint's host: the only one that gets the token
    sorvi::net::NetHosts hosts;  // in force for this download (the endpoint's host admitted)
    sorvi::net::Client metadata;  // follows no redirects
    sorvi::net::Client transfer;  // follows the ModelDownload redirects
};

// A client for one attempt: the cache under HF_HOME, HF_ENDPOINT or the
// build's hub address, the token of HF_HOME/token.
std::expected<HubClient, download::DownloadError> build_hub_client(const ModelHost& host, int streams);

// The file's address on the hub ("{}/{}/resolve/{}/{}", slashes of the
// revision as "%2F").
std::string hub_file_url(const std::string& endpoint, const std::string& repo_id, const std::string& revision,
                         const std::string& filename);

struct HubFileRequest {
    std::string model_id;
    std::string repo_id;
    std::string revision;
    std::string filename;
    // Checked before the blob is renamed into place (none: not checked).
    std::optional<std::string> expected_sha256;
};

// One attempt: the snapshot entry's path, or the client's failure text.
std::expected<std::filesystem::path, download::DownloadError> download_hub_file(const ModelHost& host, const HubClient& client,
                                                                    const HubFileRequest& file, HubProgress& progress,
                                                                    const platform::CancellationToken& token);

}  // namespace managers::model
