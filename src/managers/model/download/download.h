#pragma once
// Downloads from an address into a ".partial" file: resume by range, stall
// detection, size checks and the SHA-256 check of the finished file, with
// the progress and verification events of the download.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "managers/model/host.h"
#include "platform/base/cancellation.h"
#include "user_errors/user_errors.h"

namespace managers::model::download {

using SteadyTime = std::chrono::steady_clock::time_point;

using user_errors::DownloadError;

// A failed request or stream of a download: no network (no answer, a
// time-out, a connection lost before the transfer), cut short (lost during
// it), a host the program does not fetch from, a refusing server.
DownloadError request_failure(const sorvi::net::HttpError& e, bool during_transfer);
// A failed file operation: a full disk is DiskFull, anything else Failed.
DownloadError io_failure(int err, std::string text);

// The transfer rate over roughly the last five seconds (never less than one).
class RateWindow {
public:
    explicit RateWindow(std::uint64_t base) : base_(base) {}
    std::optional<double> sample(std::uint64_t bytes, SteadyTime now);

private:
    std::uint64_t base_;
    std::deque<std::pair<SteadyTime, std::uint64_t>> samples_;
};

struct DownloadProgress {
    std::string model_id;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double percentage = 0;
    std::optional<double> bytes_per_sec;

    static DownloadProgress make(std::string id, std::uint64_t downloaded, std::uint64_t total,
                                 std::optional<double> rate);
    nlohmann::ordered_json to_json() const;
    // The object form or an array of the five values.
    static std::optional<DownloadProgress> from_json(const nlohmann::json& j);
    bool operator==(const DownloadProgress&) const = default;
};

struct VerificationStarted {};
struct VerificationCompleted {};
using DownloadEvent = std::variant<DownloadProgress, VerificationStarted, VerificationCompleted>;
using DownloadEvents = std::function<void(const DownloadEvent&)>;

// The callback of one download: emits "model-download-progress",
// "model-verification-started" and "model-verification-completed".
DownloadEvents event_callback(const ModelHost& host, std::string model_id);

// Rust's display of an I/O error: "No such file or directory (os error 2)".
std::string io_error_text(int err);

// Checks the file against the expected digest on the blocking pool; a
// mismatch or a read failure deletes the file.
std::expected<void, DownloadError> verify_download(const ModelHost& host, const std::filesystem::path& path,
                                                   const std::string& model_id,
                                                   const std::optional<std::string>& expected_sha256,
                                                   const DownloadEvents& events);

// The SHA-256 of a file as 64 lower-case hex digits, or an errno value.
std::expected<std::string, int> sha256_file(const std::filesystem::path& path);

// The first byte position of a Content-Range value.
std::optional<std::uint64_t> content_range_start(std::string_view value);

enum class DownloadOutcome { Completed, Cancelled };

struct UrlDownload {
    std::string model_id;
    std::string url;
    std::filesystem::path partial_path;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::string> expected_sha256;
    platform::CancellationToken token;
};

// Fetches the address into the partial file, resuming from what it holds,
// and verifies it. Never renames: the caller does.
std::expected<DownloadOutcome, DownloadError> download_url(const ModelHost& host, const UrlDownload& job);

// The client every model download uses for `url`: the ModelDownload rules,
// the connect time-out and the host's tuning. The address itself must pass
// the ModelDownload host rules.
std::expected<sorvi::net::Client, DownloadError> download_client(const ModelHost& host, const std::string& url,
                                                                  const sorvi::net::NetHosts* hosts = nullptr);

}  // namespace managers::model::download
