/*
 * Fetches a model file over HTTP into a partial file, resuming from the bytes already there, and
 * compares its SHA-256 when a digest is given. download_url drives the work: it measures the
 * partial file, gets a client bound to the permitted hosts, checks status, range and length, and
 * only then opens the file and streams into it. After a sync, a close and a size check,
 * verify_download hashes the file on the host's blocking pool while the caller waits. The size on
 * disk is what a later call resumes from, and progress reaches the host as events.
 */
#include "managers/model/download/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi/net/stream.h"
#include "utils/text.h"

namespace managers::model::download {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::managers::model::download";
constexpr auto kRateSpan = seconds(5);
constexpr std::size_t kHashRead = 64 * 1024;

// An empty result leaves errno as stat set it, and download_url reads it after the final size
// check, so add no call after stat that could change it.
std::optional<std::uint64_t> size_on_disk(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The error_code overload drops filesystem errors, so a failed clean-up does not replace the error
// the caller is about to return.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// True for an empty value. A Content-Range that fails this test is treated as having no start
// position, which refuses the response.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

std::optional<double> RateWindow::sample(std::uint64_t bytes, SteadyTime now) {
    // Nothing is recorded until the count passes the starting offset, so the wait for the first
    // new bytes stays out of the rate.
    if (samples_.empty() && bytes <= base_) return std::nullopt;
    samples_.emplace_back(now, bytes);
    // Keeps the newest entry that is at least five seconds old in front. With entries at 0, 1, 2
    // up to 6 s and now at 6 s, the entry at 0 goes because the next is 5 s old; the one at 2 s is
    // only 4 s old, so the entry at 1 s stays.
    while (samples_.size() > 2) {
        const auto second = samples_[1].first;
        if (now < second || now - second < kRateSpan) break;
        samples_.pop_front();
    }
    const auto [t0, b0] = samples_.front();
    // The first entry is its own front, with no time elapsed, so this also keeps the division
    // below from dividing by zero.
    if (now < t0 || now - t0 < seconds(1)) return std::nullopt;
    const double elapsed = duration<double>(now - t0).count();
    // From 10 MB at 1 s to 60 MB at 6 s gives 10 MB/s. A count below the front's gives 0 instead
    // of wrapping the unsigned subtraction.
    return static_cast<double>(bytes > b0 ? bytes - b0 : 0) / elapsed;
}

DownloadProgress DownloadProgress::make(std::string id, std::uint64_t downloaded, std::uint64_t total,
                                        std::optional<double> rate) {
    DownloadProgress p{std::move(id), downloaded, total, 0.0, rate};
    // A total of 0 means the size is unknown and leaves the percentage at 0; 250 of 1000 gives 25.
    if (total > 0) p.percentage = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    return p;
}

nlohmann::ordered_json DownloadProgress::to_json() const {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["model_id"] = model_id;
    o["downloaded"] = downloaded;
    o["total"] = total;
    o["percentage"] = percentage;
    // An unknown rate is written as null, not left out, because from_json requires the key to be
    // present.
    o["bytes_per_sec"] = bytes_per_sec ? nlohmann::ordered_json(*bytes_per_sec) : nlohmann::ordered_json(nullptr);
    return o;
}

std::optional<DownloadProgress> DownloadProgress::from_json(const nlohmann::json& j) {
    // These point into j, so nothing is copied until the types have been checked.
    const nlohmann::json *id, *dl, *tot, *pct, *rate;
    if (j.is_object()) {
        for (const char* k : {"model_id", "downloaded", "total", "percentage", "bytes_per_sec"})
            if (!j.contains(k)) return std::nullopt;
        id = &j["model_id"], dl = &j["downloaded"], tot = &j["total"], pct = &j["percentage"], rate = &j["bytes_per_sec"];
    } else if (j.is_array() && j.size() == 5) {
        id = &j[0], dl = &j[1], tot = &j[2], pct = &j[3], rate = &j[4];
    } else {
        return std::nullopt;
    }
    // The byte counts must be unsigned integers: -1 and 10.0 are both refused. The percentage is
    // taken as given, not recomputed from them.
    if (!id->is_string() || !dl->is_number_unsigned() || !tot->is_number_unsigned() || !pct->is_number() ||
        !(rate->is_null() || rate->is_number()))
        return std::nullopt;
    DownloadProgress p{id->get<std::string>(), dl->get<std::uint64_t>(), tot->get<std::uint64_t>(), pct->get<double>(),
                       std::nullopt};
    if (rate->is_number()) p.bytes_per_sec = rate->get<double>();
    return p;
}

DownloadEvents event_callback(const ModelHost& host, std::string model_id) {
    // Holds its own copies of the events handle and the id, so it does not depend on the caller's
    // references. Without a handle it does nothing.
    return [events = host.events, id = std::move(model_id)](const DownloadEvent& e) {
        if (!events) return;
        if (const auto* p = std::get_if<DownloadProgress>(&e)) {
            // Converting to the plain json type sorts the keys by name, so the order set in
            // to_json does not survive into the event.
            events->emit("model-download-progress", nlohmann::json(p->to_json()));
        } else if (std::holds_alternative<VerificationStarted>(e)) {
            events->emit("model-verification-started", nlohmann::json(id));
        } else {
            events->emit("model-verification-completed", nlohmann::json(id));
        }
    };
}

std::string io_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

DownloadError request_failure(const sorvi::net::HttpError& e, bool during_transfer) {
    using K = sorvi::net::HttpError::Kind;
    using F = user_errors::DownloadFailure;
    switch (e.kind) {
        case K::Connect:
        case K::Timeout: return {F::NoNetwork, e.display()};
        // Only a transport error depends on the phase: before the body it reads as no network,
        // during it as a transfer cut short.
        case K::Transport: return {during_transfer ? F::CutShort : F::NoNetwork, e.display()};
        case K::Refused:
        case K::SchemeNotAllowed: return {F::NotAllowedHost, e.display()};
        case K::TooManyRedirects:
        case K::TooLarge: return {F::HubRefused, e.display()};
        case K::InvalidUrl:
        case K::InvalidRequest: break;
    }
    return {F::Failed, e.display()};
}

DownloadError io_failure(int err, std::string text) {
    // EFBIG, a file grown past the permitted size, is reported to the user like a full disk.
    const bool full = platform::is_out_of_space(err) || err == EFBIG;
    return {full ? user_errors::DownloadFailure::DiskFull : user_errors::DownloadFailure::Failed, std::move(text)};
}

std::expected<std::string, int> sha256_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(kHashRead);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High four bits first: 0xab gives 'a' from 10, then 'b' from 11. The 32 bytes of the
        // digest become 64 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::expected<void, DownloadError> verify_download(const ModelHost& host, const fs::path& path,
                                                   const std::string& model_id,
                                                   const std::optional<std::string>& expected_sha256,
                                                   const DownloadEvents& events) {
    using F = user_errors::DownloadFailure;
    if (events) events(VerificationStarted{});
    // A promise can only be moved; sharing it keeps the lambda copyable. The job also copies the
    // path, digest and id, so it holds no reference to the caller's arguments.
    auto result = std::make_shared<std::promise<std::expected<void, DownloadError>>>();
    auto done = result->get_future();
    auto job = [result, path, expected = expected_sha256, id = model_id]() {
        try {
            // With no digest to compare, the file passes unread, and both verification events are
            // still sent.
            if (!expected) return result->set_value({});
            auto digest = sha256_file(path);
            if (!digest) {
                remove_quietly(path);
                return result->set_value(std::unexpected(DownloadError{
                    F::NotVerified,
                    "Failed to verify download for model " + id + ": " + io_error_text(digest.error()) + ". Please retry."}));
            }
            // An exact string comparison: the expected digest must be in lower-case hex, or a
            // matching file would count as corrupt and be deleted.
            if (*digest == *expected) {
                platform::log::info(kTarget, "SHA256 verified for model {}", id);
                return result->set_value({});
            }
            platform::log::warn(kTarget, "SHA256 mismatch for model {}: expected {}, got {}", id, *expected, *digest);
            remove_quietly(path);
            result->set_value(std::unexpected(DownloadError{
                F::NotVerified, "Download verification failed for model " + id + ": file is corrupt. Please retry."}));
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    };
    try {
        host.run_blocking(std::move(job));
    } catch (...) {
        return std::unexpected(DownloadError{F::Failed, "SHA256 task panicked: " + platform::current_exception_text()});
    }
    std::expected<void, DownloadError> outcome;
    try {
        // Blocks the calling thread until the job has set its result, and rethrows what the job
        // caught.
        outcome = done.get();
    } catch (...) {
        return std::unexpected(DownloadError{F::Failed, "SHA256 task panicked: " + platform::current_exception_text()});
    }
    if (!outcome) return outcome;
    // Sent only on success; after a failure the listener sees a start with no completion, and the
    // returned error tells the rest.
    if (events) events(VerificationCompleted{});
    return {};
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
    auto trim_front = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
        return s;
    };
    auto trim_back = [](std::string_view s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
        return s;
    };
    value = trim_back(trim_front(value));
    if (!value.starts_with("bytes")) return std::nullopt;
    std::string_view rest = trim_front(value.substr(5));
    // For "bytes 400-999/1000" the text before the first dash is "400", giving 400. Without a dash
    // the whole remainder goes to the parser.
    rest = trim_back(trim_front(rest.substr(0, rest.find('-'))));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    return utils::parse_u64(rest);
}

std::expected<sorvi::net::Client, DownloadError> download_client(const ModelHost& host, const std::string& url,
                                                                  const sorvi::net::NetHosts* hosts) {
    using F = user_errors::DownloadFailure;
    auto parsed = sorvi::net::Url::parse(url);
    if (!parsed) return std::unexpected(DownloadError{F::Failed, "builder error: " + parsed.error()});
    // A copy, so filling in the empty entries below leaves the caller's or the current host set
    // unchanged.
    sorvi::net::NetHosts admitted = hosts ? *hosts : *sorvi::net::current_hosts();
    // The build's model-file and mirror hosts are model hosts too.
    auto host_of = [](const std::string& base) {
        auto u = sorvi::net::Url::parse(base);
        return u ? u->host() : std::string();
    };
    if (admitted.model_files.empty()) admitted.model_files = host_of(host.model_file_base());
    if (admitted.model_assets.empty()) admitted.model_assets = host_of(host.addresses.asset_base);
    // The first address and the redirect policy share this one set, so a redirect is judged by the
    // same hosts as the address itself.
    const auto in_force = std::make_shared<const sorvi::net::NetHosts>(std::move(admitted));
    if (auto ok = sorvi::net::check_url(sorvi::net::NetPurpose::ModelDownload, *parsed, *in_force); !ok)
        return std::unexpected(DownloadError{F::NotAllowedHost, ok.error().display()});
    auto builder = sorvi::net::client_builder(sorvi::net::NetPurpose::ModelDownload, *parsed);
    builder.redirects(sorvi::net::RedirectPolicy(sorvi::net::NetPurpose::ModelDownload, in_force));
    builder.connect_timeout(host.timings.connect_timeout);
    // Runs after the settings above, so the host's tuning has the last word before the build.
    if (host.tune_client) host.tune_client(builder);
    auto built = builder.build();
    if (!built) return std::unexpected(DownloadError{F::Failed, built.error()});
    return std::move(*built);
}

std::expected<DownloadOutcome, DownloadError> download_url(const ModelHost& host, const UrlDownload& job) {
    using F = user_errors::DownloadFailure;
    const std::string& id = job.model_id;
    const fs::path& partial = job.partial_path;
    const auto& t = host.timings;
    auto events = event_callback(host, id);
    auto verify = [&]() -> std::expected<DownloadOutcome, DownloadError> {
        auto ok = verify_download(host, partial, id, job.expected_sha256, events);
        if (!ok) return std::unexpected(ok.error());
        return DownloadOutcome::Completed;
    };

    // A partial file that is missing or cannot be examined counts as empty, which leads to a fresh
    // download.
    std::uint64_t offset = size_on_disk(partial).value_or(0);
    if (job.expected_size) {
        // With 1000 bytes expected, a partial file of 1200 cannot be a prefix and is dropped, one
        // of exactly 1000 is verified without a request, and one of 400 is resumed.
        if (offset > *job.expected_size) {
            remove_quietly(partial);
            offset = 0;
        } else if (offset == *job.expected_size && offset != 0) {
            platform::log::info(kTarget, "Partial download of {} is already full-size; verifying", id);
            return verify();
        }
    }
    if (offset > 0) {
        platform::log::info(kTarget, "Resuming download of {} from byte {}", id, offset);
    } else {
        platform::log::info(kTarget, "Starting fresh download of {} from {}", id, job.url);
    }
    auto client = download_client(host, job.url);
    if (!client) return std::unexpected(client.error());

    sorvi::net::Request req;
    req.url = job.url;
    const bool ranged = offset > 0;
    if (ranged) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    // This deadline covers the wait for the response; once the body is being read, the stall limit
    // takes over.
    auto opened = sorvi::net::Stream::open(*client, req, job.token, steady_clock::now() + t.response_timeout);
    if (!opened) {
        const auto& e = opened.error();
        if (std::holds_alternative<sorvi::net::Cancelled>(e)) return DownloadOutcome::Cancelled;
        if (std::holds_alternative<sorvi::net::TimedOut>(e))
            return std::unexpected(DownloadError{
                F::NoNetwork, "no response within " + seconds_text(t.response_timeout) + "s from " + job.url});
        return std::unexpected(request_failure(std::get<sorvi::net::HttpError>(e), false));
    }
    sorvi::net::Stream stream = std::move(*opened);
    const long status = stream.head().status;
    bool range_mode = ranged;
    if (range_mode) {
        if (status == 416) {
            // When only the digest is known, a 416 may mean the partial file is already whole, so
            // the digest decides. Otherwise the partial file is dropped, and the next attempt
            // starts from zero.
            if (!job.expected_size && job.expected_sha256) return verify();
            remove_quietly(partial);
            return std::unexpected(DownloadError{F::HubRefused, "server object ends before the expected size (HTTP 416)"});
        }
        // The server ignored the range and is sending the whole object. The offset must go back to
        // 0, or the new body would be appended to the old bytes and the size sums below would be
        // wrong.
        if (status == 200) {
            remove_quietly(partial);
            offset = 0;
            range_mode = false;
        }
    }
    if (status < 200 || status > 299)
        return std::unexpected(DownloadError{
            F::HubRefused, "server returned HTTP " + std::to_string(status) + " " +
                               std::string(sorvi::net::reason_phrase(status).value_or("<unknown status code>"))});
    if (status == 206 && range_mode) {
        std::optional<std::uint64_t> start;
        if (auto cr = stream.head().header("content-range"); cr && visible_ascii(*cr)) start = content_range_start(*cr);
        // The body is appended as it comes, so a different start would leave a gap or repeat bytes
        // in the file.
        if (!start || *start != offset) {
            remove_quietly(partial);
            return std::unexpected(DownloadError{F::HubRefused, "server returned Content-Range starting at " +
                                                                    (start ? "Some(" + std::to_string(*start) + ")"
                                                                           : std::string("None")) +
                                                                    ", expected " + std::to_string(offset)});
        }
    }
    const auto length = stream.content_length();
    // The length covers only the bytes still to come: resuming at 400 of 1000, it must be 600.
    if (job.expected_size && length && offset + *length != *job.expected_size)
        return std::unexpected(DownloadError{F::HubRefused, "server advertises " + std::to_string(offset + *length) +
                                                                " bytes, expected " + std::to_string(*job.expected_size)});
    std::optional<std::uint64_t> total = job.expected_size;
    if (!total && length) total = offset + *length;

    auto& files = host.file_layer();
    int fd = -1;
    // Appending goes without O_CREAT: if the partial file has vanished since it was measured, the
    // open fails instead of creating a file that lacks its first bytes.
    const int flags = offset == 0 ? (O_WRONLY | O_CREAT | O_TRUNC) : (O_WRONLY | O_APPEND);
    if (int e = files.open_file(partial, flags, 0666, &fd)) return std::unexpected(io_failure(e, io_error_text(e)));
    // Refers to fd itself, so code that closes the file early must set fd to -1, or the descriptor
    // would be closed twice.
    struct Closer {
        platform::FileLayer& files;
        int& fd;
        ~Closer() {
            if (fd >= 0) files.close(fd);
        }
    } closer{files, fd};
    // A full disk ends the download for good: its partial file goes, so the
    // space it held is the user's again. Any other failure keeps it to resume.
    auto failed_write = [&](int e) -> std::expected<DownloadOutcome, DownloadError> {
        if (platform::is_out_of_space(e)) {
            if (fd >= 0) files.close(fd);
            fd = -1;
            remove_quietly(partial);
            platform::log::warn(kTarget, "Removed the partial download of {}: {}", id, io_error_text(e));
        }
        return std::unexpected(io_failure(e, io_error_text(e)));
    };

    std::uint64_t written = offset;
    auto progress = [&](std::optional<double> rate) {
        events(DownloadProgress::make(id, written, total.value_or(0), rate));
    };
    progress(std::nullopt);
    auto last_event = steady_clock::now();
    auto stall_deadline = last_event + t.stall_limit;
    auto next_tick = last_event + t.ticker;
    RateWindow rate(offset);

    for (;;) {
        // Wakes at the nearer deadline, so progress events continue while no data arrives and a
        // stall is still noticed on time.
        const auto wait_until = std::min(stall_deadline, next_tick);
        auto read = stream.next(wait_until);
        const auto now = steady_clock::now();
        if (auto* piece = std::get_if<sorvi::net::StreamPiece>(&read)) {
            stall_deadline = now + t.stall_limit;
            const std::uint64_t n = piece->bytes.size();
            // Checked before the write: with 900 written and a total of 1000, a piece of 200 is
            // refused and the partial file dropped.
            if (total && written + n > *total) {
                files.close(fd);
                fd = -1;
                remove_quietly(partial);
                return std::unexpected(
                    DownloadError{F::HubRefused, "server sent more than the expected " + std::to_string(*total) + " bytes"});
            }
            if (int e = platform::write_all(files, fd, piece->bytes)) return failed_write(e);
            written += n;
            if (now - last_event >= t.throttle) {
                progress(rate.sample(written, now));
                last_event = now;
            }
        } else if (std::holds_alternative<sorvi::net::StreamEnd>(read)) {
            break;
        } else if (auto* err = std::get_if<sorvi::net::HttpError>(&read)) {
            // The partial file stays, so a later call can resume from it; the same holds for a
            // cancel and a stall.
            return std::unexpected(request_failure(*err, true));
        } else if (std::holds_alternative<sorvi::net::Cancelled>(read)) {
            return DownloadOutcome::Cancelled;
        }
        // A wait that ended on its deadline: a tick, or the stall.
        if (now >= stall_deadline)
            return std::unexpected(DownloadError{F::NoNetwork, "transfer stalled: no data for " + seconds_text(t.stall_limit) + "s"});
        if (now >= next_tick) {
            while (next_tick <= now) next_tick += t.ticker;
            if (now - last_event >= t.ticker) {
                // Sampling an unchanged count lets the reported rate sink towards 0 while the
                // server is silent.
                progress(rate.sample(written, now));
                last_event = now;
            }
        }
    }
    // The bytes reach the disk before the file is checked and renamed.
    if (int e = files.fsync(fd)) return failed_write(e);
    // The comma sets fd to -1 whether or not close succeeded, before failed_write or the closer
    // can look at it; the condition itself is the error.
    if (int e = files.close(fd); (fd = -1, e)) return failed_write(e);
    progress(rate.sample(written, steady_clock::now()));
    if (total) {
        auto on_disk = size_on_disk(partial);
        if (!on_disk) {
            const int e = errno;
            return std::unexpected(io_failure(e, io_error_text(e)));
        }
        // Reached when the stream ended early, for example with 950 of 1000 bytes. The file is
        // dropped, so the next attempt does not resume from it. With an unknown total this check
        // is skipped.
        if (*on_disk != *total) {
            remove_quietly(partial);
            return std::unexpected(DownloadError{F::CutShort, "download incomplete: expected " + std::to_string(*total) +
                                                                  " bytes, got " + std::to_string(*on_disk)});
        }
    }
    return verify();
}

}  // namespace managers::model::download
