#include "managers/model/hub.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "managers/model/download_guard.h"
#include "managers/model/manager.h"
#include "managers/model/file_format.h"
#include "managers/model/pin.h"
#include "platform/base/own_file.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi/net/stream.h"
#include "utils/text.h"
#include "version.h"

namespace managers::model {
namespace fs = std::filesystem;
using namespace std::chrono;
using download::io_error_text;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::managers::model";
constexpr int kAttempts = 4;

using download::DownloadError;
using F = user_errors::DownloadFailure;

DownloadError io_error(int e) { return download::io_failure(e, "I/O error " + io_error_text(e)); }
DownloadError io_error(const std::error_code& ec) {
    return download::io_failure(ec.value(), "I/O error " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::optional<std::uint64_t> decimal(std::string_view v) { return utils::parse_u64(v); }

// A stream's failure as the hub client words it; `during_transfer`: the
// file's bytes had begun to come.
template <class V>
DownloadError hub_failure(const V& v, const std::string& timed_out, bool during_transfer) {
    if (const auto* e = std::get_if<sorvi::net::HttpError>(&v)) {
        auto failure = download::request_failure(*e, during_transfer);
        failure.text = "request error: " + failure.text;
        return failure;
    }
    if (std::holds_alternative<sorvi::net::Cancelled>(v)) return {F::Cancelled, "Download cancelled"};
    return {F::NoNetwork, "request error: " + timed_out};
}

// The hub's answer was not what a download needs (a status, a header).
DownloadError refused(std::string text) { return {F::HubRefused, std::move(text)}; }

std::string host_of(const std::string& url) {
    auto u = sorvi::net::Url::parse(url);
    return u ? u->host() : std::string();
}

// The headers of a hub request: the token only to the hub's own host.
std::vector<sorvi::net::Header> hub_headers(const HubClient& c, const std::string& url, std::string range) {
    std::vector<sorvi::net::Header> h = {{"Range", std::move(range)}, {"User-Agent", c.user_agent}};
    if (c.token && host_of(url) == c.hub_host) h.emplace_back("Authorization", "Bearer " + *c.token);
    return h;
}

struct Metadata {
    std::string commit, etag;
    std::uint64_t size = 0;
};

// A GET whose answer is read whole (small bodies: the metadata probe).
std::expected<sorvi::net::Response, DownloadError> probe(const ModelHost& host, const sorvi::net::Client& client,
                                                       const HubClient& c, const std::string& url,
                                                       const platform::CancellationToken& token) {
    sorvi::net::Request req;
    req.url = url;
    req.headers = hub_headers(c, url, "bytes=0-0");
    const auto deadline = steady_clock::now() + host.timings.hub_request_timeout;
    const std::string late = "no response within " + seconds_text(host.timings.hub_request_timeout) + "s";
    auto opened = sorvi::net::Stream::open(client, req, token, deadline);
    if (!opened) return std::unexpected(hub_failure(opened.error(), late, false));
    sorvi::net::Response out = opened->head();
    for (;;) {
        auto r = opened->next(deadline);
        if (auto* p = std::get_if<sorvi::net::StreamPiece>(&r)) {
            out.body += p->bytes;
            if (out.body.size() > (1u << 20)) break;
        } else if (std::holds_alternative<sorvi::net::StreamEnd>(r)) {
            break;
        } else {
            return std::unexpected(hub_failure(r, late, false));
        }
    }
    return out;
}

std::expected<Metadata, DownloadError> file_metadata(const ModelHost& host, const HubClient& c, const std::string& url,
                                                   const platform::CancellationToken& token) {
    auto first = probe(host, c.metadata, c, url, token);
    if (!first) return std::unexpected(first.error());
    const auto& r = *first;
    if (r.status >= 400)
        return std::unexpected(refused("request error: HTTP status " + std::to_string(r.status) + " for url (" + url + ")"));
    Metadata m;
    auto named = read_hub_file_headers(r);
    if (!named) return std::unexpected(refused(named.error()));
    m.commit = std::move(named->commit);
    m.etag = std::move(named->etag);

    auto linked = hub_header_text(r, "x-linked-size");
    if (!linked) return std::unexpected(refused(linked.error()));
    if (*linked)
        if (auto n = decimal(**linked)) {
            m.size = *n;
            return m;
        }
    const sorvi::net::Response* sized = &r;
    std::optional<sorvi::net::Response> second;
    if (r.status >= 300 && r.status <= 399) {
        auto location = hub_header_text(r, "location");
        if (!location) return std::unexpected(refused(location.error()));
        if (!*location) return std::unexpected(refused("Header location is missing"));
        auto from = sorvi::net::Url::parse(url);
        auto to = sorvi::net::Url::parse(**location);
        if (!to && from) {
            // A relative target, taken against the answer's address.
            to = sorvi::net::Url::parse(from->scheme() + "://" + from->host() + ":" + std::to_string(from->port()) +
                                        (location->value().starts_with('/') ? "" : "/") + **location);
        }
        if (!from || !to) return std::unexpected(refused("Header location is invalid"));
        sorvi::net::RedirectPolicy policy(sorvi::net::NetPurpose::ModelDownload,
                                          std::make_shared<const sorvi::net::NetHosts>(c.hosts));
        if (auto ok = policy.check(*from, *to, 1); !ok) {
            const auto& stop = ok.error();
            const bool not_allowed = std::holds_alternative<sorvi::net::NetError>(stop);
            return std::unexpected(DownloadError{
                not_allowed ? F::NotAllowedHost : F::HubRefused,
                "request error: " + (not_allowed ? std::get<sorvi::net::NetError>(stop).display()
                                                 : std::string(sorvi::net::TooManyRedirects::kText))});
        }
        auto got = probe(host, c.metadata, c, to->text(), token);
        if (!got) return std::unexpected(got.error());
        second = std::move(*got);
        sized = &*second;
    }
    auto range = hub_header_text(*sized, "content-range");
    if (!range) return std::unexpected(refused(range.error()));
    if (!*range) return std::unexpected(refused("Header content-range is missing"));
    auto slash = (*range)->rfind('/');
    auto n = slash == std::string::npos ? std::nullopt : decimal((*range)->substr(slash + 1));
    if (!n) return std::unexpected(refused("Header content-range is invalid"));
    m.size = *n;
    return m;
}

// The advisory lock of a blob, released when dropped.
class BlobLock {
public:
    static std::expected<BlobLock, DownloadError> take(const ModelHost& host, const fs::path& path,
                                                     const platform::CancellationToken& token) {
        int fd = -1;
        if (int e = platform::open_own_file(path, O_RDWR | O_CREAT, 0644, &fd)) return std::unexpected(io_error(e));
        for (int tries = 0;; ++tries) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return BlobLock(fd);
            if (errno != EWOULDBLOCK || tries >= host.timings.lock_retries || token.wait_for(host.timings.lock_retry)) {
                ::close(fd);
                return std::unexpected(DownloadError{F::Failed, "Lock acquisition failed: " + path.string()});
            }
        }
    }
    BlobLock(BlobLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~BlobLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }

private:
    explicit BlobLock(int fd) : fd_(fd) {}
    int fd_;
};

// Ranges of a partial blob that are on disk, recorded beside it as each one
// is synced; a resume trusts only these, never the partial file's size.
class RangeRecord {
public:
    RangeRecord(platform::FileLayer& files, fs::path path) : files_(files), path_(std::move(path)) {}

    // The completed chunks of a transfer of `total` bytes in `chunk`-byte
    // ranges; empty (and the record started anew) when it was of another one.
    std::expected<std::set<std::uint64_t>, DownloadError> load(std::uint64_t total, std::uint64_t chunk,
                                                             const fs::path& partial) {
        std::set<std::uint64_t> done;
        std::ifstream in(path_);
        std::string header;
        const std::string wanted = "ranges " + std::to_string(total) + " " + std::to_string(chunk);
        if (in && std::getline(in, header) && header == wanted) {
            std::uint64_t index;
            while (in >> index) done.insert(index);
            in.close();
            std::error_code ec;
            if (fs::exists(partial, ec)) return done;
            done.clear();
        }
        in.close();
        std::error_code ec;
        fs::remove(partial, ec);
        if (int e = write(wanted + "\n", O_WRONLY | O_CREAT | O_TRUNC)) return std::unexpected(io_error(e));
        return done;
    }
    int add(std::uint64_t index) {
        std::lock_guard lk(mu_);
        return write(std::to_string(index) + "\n", O_WRONLY | O_APPEND);
    }
    void remove() {
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    int write(const std::string& text, int flags) {
        int fd = -1;
        if (int e = files_.open_file(path_, flags, 0644, &fd)) return e;
        int e = platform::write_all(files_, fd, text);
        if (!e) e = files_.fsync(fd);
        const int c = files_.close(fd);
        return e ? e : c;
    }
    platform::FileLayer& files_;
    fs::path path_;
    std::mutex mu_;
};

// The answer of a range request: its bytes at their place in the partial file.
std::expected<void, DownloadError> fetch_range(const ModelHost& host, const HubClient& c, const std::string& url,
                                             int fd, std::uint64_t from, std::uint64_t to, std::uint64_t total,
                                             HubProgress& progress, const platform::CancellationToken& token,
                                             std::atomic<bool>& out_of_space) {
    auto failed_write = [&](int e) {
        if (platform::is_out_of_space(e)) out_of_space = true;
        return std::unexpected(io_error(e));
    };
    sorvi::net::Request req;
    req.url = url;
    req.headers = hub_headers(c, url, "bytes=" + std::to_string(from) + "-" + std::to_string(to));
    const auto bound = host.timings.hub_stall_limit + host.timings.grace;
    auto opened = sorvi::net::Stream::open(c.transfer, req, token, steady_clock::now() + bound);
    if (!opened) return std::unexpected(hub_failure(opened.error(), "timed out", false));
    auto& stream = *opened;
    const long status = stream.head().status;
    const bool whole = from == 0 && to + 1 == total;
    bool ok = status == 206 || (status == 200 && whole);
    if (ok && status == 206) {
        auto cr = hub_header_text(stream.head(), "content-range");
        ok = cr && *cr && download::content_range_start(**cr) == from;
    }
    if (!ok)
        return std::unexpected(
            refused("request error: HTTP status " + std::to_string(status) + " for url (" + stream.head().url + ")"));
    auto& files = host.file_layer();
    const std::uint64_t want = to - from + 1;
    std::uint64_t got = 0;
    for (;;) {
        auto r = stream.next(steady_clock::now() + bound);
        if (auto* p = std::get_if<sorvi::net::StreamPiece>(&r)) {
            const std::uint64_t n = std::min<std::uint64_t>(p->bytes.size(), want - got);
            if (int e = platform::pwrite_all(files, fd, std::string_view(p->bytes).substr(0, n), from + got))
                return failed_write(e);
            got += n;
            progress.update(n);
            if (got == want) break;
        } else if (std::holds_alternative<sorvi::net::StreamEnd>(r)) {
            break;
        } else {
            return std::unexpected(hub_failure(r, "timed out", true));
        }
    }
    if (got != want)
        return std::unexpected(DownloadError{F::CutShort, "request error: range ended after " + std::to_string(got) +
                                                              " of " + std::to_string(want) + " bytes"});
    if (int e = files.fsync(fd)) return failed_write(e);
    return {};
}

std::string relative_blob_target(const std::string& filename, const std::string& etag) {
    std::string up = "../../";
    for (char ch : filename)
        if (ch == '/') up += "../";
    return up + "blobs/" + etag;
}

}  // namespace

// ---- progress -----------------------------------------------------------------------

HubProgress::HubProgress(std::shared_ptr<platform::shell::EventEmitter> events, std::string model_id,
                         milliseconds throttle, milliseconds tick)
    : events_(std::move(events)), id_(std::move(model_id)), throttle_(throttle), tick_(tick),
      last_event_(steady_clock::now()), last_progress_(last_event_) {}

void HubProgress::emit(std::uint64_t downloaded, std::uint64_t total, std::optional<double> rate) const {
    if (events_)
        events_->emit("model-download-progress",
                      nlohmann::json(download::DownloadProgress::make(id_, downloaded, total, rate).to_json()));
}

void HubProgress::init(std::uint64_t total) {
    std::lock_guard lk(mu_);
    total_ = total;
    downloaded_ = 0;
    rate_.reset();
    last_progress_ = steady_clock::now();
}

void HubProgress::update(std::uint64_t bytes) {
    std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<double>>> event;
    {
        std::lock_guard lk(mu_);
        const auto now = steady_clock::now();
        last_progress_ = now;
        if (!rate_) {
            downloaded_ = bytes;
            rate_.emplace(bytes);
            last_event_ = now;
            event.emplace(downloaded_, total_, std::nullopt);
        } else {
            downloaded_ = bytes > UINT64_MAX - downloaded_ ? UINT64_MAX : downloaded_ + bytes;
            if ((total_ > 0 && downloaded_ >= total_) || now - last_event_ >= throttle_) {
                last_event_ = now;
                event.emplace(downloaded_, total_, rate_->sample(downloaded_, now));
            }
        }
    }
    if (event) emit(std::get<0>(*event), std::get<1>(*event), std::get<2>(*event));
}

void HubProgress::finish() {
    std::uint64_t value;
    {
        std::lock_guard lk(mu_);
        value = std::max(total_, downloaded_);
        finished_ = true;
    }
    emit(value, value, std::nullopt);
}

void HubProgress::tick() {
    std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<double>>> event;
    {
        std::lock_guard lk(mu_);
        const auto now = steady_clock::now();
        if (rate_ && !finished_ && now - last_event_ >= tick_) {
            last_event_ = now;
            event.emplace(downloaded_, total_, rate_->sample(downloaded_, now));
        }
    }
    if (event) emit(std::get<0>(*event), std::get<1>(*event), std::get<2>(*event));
}

download::SteadyTime HubProgress::last_progress() const {
    std::lock_guard lk(mu_);
    return last_progress_;
}

std::uint64_t HubProgress::downloaded() const {
    std::lock_guard lk(mu_);
    return downloaded_;
}

// ---- the client and one attempt ----------------------------------------------------------

std::string hub_file_url(const std::string& endpoint, const std::string& repo_id, const std::string& revision,
                         const std::string& filename) {
    std::string rev = revision;
    for (std::size_t p; (p = rev.find('/')) != std::string::npos;) rev.replace(p, 1, "%2F");
    return endpoint + "/" + repo_id + "/resolve/" + rev + "/" + filename;
}

std::expected<HubClient, DownloadError> build_hub_client(const ModelHost& host, int streams) {
    const auto& env = host.environment();
    HubClient c;
    const fs::path home = hf_home(env);
    c.cache_dir = home / "hub";
    c.endpoint = env.get("HF_ENDPOINT").value_or(host.addresses.hub_base);
    while (c.endpoint.ends_with('/')) c.endpoint.pop_back();
    if (std::ifstream in(home / "token"); in) {
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::string trimmed(utils::trim(text));
        if (!trimmed.empty()) c.token = std::move(trimmed);
    }
    c.streams = streams;
    c.user_agent = "vokra-hub/" + std::string(vokra::build_version());
    auto url = sorvi::net::Url::parse(c.endpoint);
    if (!url) return std::unexpected(DownloadError{F::Failed, "builder error: " + url.error()});
    c.hub_host = url->host();
    c.hosts = *sorvi::net::current_hosts();
    // The endpoint's host is admitted for this download's hub requests.
    if (c.hub_host != c.hosts.model_hub && !c.hub_host.empty()) c.hosts.model_hub_short = c.hub_host;
    auto hosts = std::make_shared<const sorvi::net::NetHosts>(c.hosts);
    if (auto ok = sorvi::net::check_url(sorvi::net::NetPurpose::ModelDownload, *url, *hosts); !ok)
        return std::unexpected(DownloadError{F::NotAllowedHost, ok.error().display()});
    auto metadata = sorvi::net::client_builder(sorvi::net::NetPurpose::ModelDownload, *url);
    metadata.redirects(std::nullopt).connect_timeout(host.timings.connect_timeout);
    auto transfer = sorvi::net::client_builder(sorvi::net::NetPurpose::ModelDownload, *url);
    transfer.redirects(sorvi::net::RedirectPolicy(sorvi::net::NetPurpose::ModelDownload, hosts))
        .connect_timeout(host.timings.connect_timeout);
    if (host.tune_client) {
        host.tune_client(metadata);
        host.tune_client(transfer);
    }
    auto m = metadata.build();
    if (!m) return std::unexpected(DownloadError{F::Failed, m.error()});
    auto t = transfer.build();
    if (!t) return std::unexpected(DownloadError{F::Failed, t.error()});
    c.metadata = std::move(*m);
    c.transfer = std::move(*t);
    return c;
}

std::expected<fs::path, DownloadError> download_hub_file(const ModelHost& host, const HubClient& c,
                                                       const HubFileRequest& file, HubProgress& progress,
                                                       const platform::CancellationToken& token) {
    if (token.is_cancelled()) return std::unexpected(DownloadError{F::Cancelled, "Download cancelled"});
    const std::string url = hub_file_url(c.endpoint, file.repo_id, file.revision, file.filename);
    auto meta = file_metadata(host, c, url, token);
    if (!meta) return std::unexpected(meta.error());

    auto& files = host.file_layer();
    const fs::path repo = c.cache_dir / hub_repo_folder(file.repo_id);
    const fs::path blobs = repo / "blobs";
    const fs::path blob = blobs / meta->etag;
    std::error_code ec;
    fs::create_directories(blobs, ec);
    if (ec) return std::unexpected(io_error(ec));
    {
        auto lock = BlobLock::take(host, fs::path(blob.string() + ".lock"), token);
        if (!lock) return std::unexpected(lock.error());
        const fs::path partial = blob.string() + ".sync.part";
        RangeRecord record(files, blob.string() + ".sync.ranges");
        progress.init(meta->size);
        if (!fs::exists(blob, ec)) {
            const std::uint64_t chunk = std::max<std::uint64_t>(host.hub_chunk_size, 1);
            const std::uint64_t chunks = meta->size == 0 ? 0 : (meta->size + chunk - 1) / chunk;
            auto done = record.load(meta->size, chunk, partial);
            if (!done) return std::unexpected(done.error());
            std::uint64_t present = 0;
            for (auto i : *done) present += std::min(chunk, meta->size - i * chunk);
            progress.update(present);
            if (token.is_cancelled()) return std::unexpected(DownloadError{F::Cancelled, "Download cancelled"});

            int fd = -1;
            if (int e = files.open_file(partial, O_WRONLY | O_CREAT, 0644, &fd)) return std::unexpected(io_error(e));
            std::mutex queue_mu;
            std::uint64_t next = 0;
            std::optional<DownloadError> failure;
            std::atomic<bool> out_of_space{false};
            platform::CancellationToken stop = token.child();  // the first failure stops the other streams
            auto worker = [&] {
                for (;;) {
                    std::uint64_t index;
                    {
                        std::lock_guard lk(queue_mu);
                        while (next < chunks && done->contains(next)) ++next;
                        if (next >= chunks || failure) return;
                        index = next++;
                    }
                    const std::uint64_t from = index * chunk;
                    const std::uint64_t to = std::min(meta->size, from + chunk) - 1;
                    auto got = fetch_range(host, c, url, fd, from, to, meta->size, progress, stop, out_of_space);
                    if (got) {
                        if (int e = record.add(index); e) {
                            if (platform::is_out_of_space(e)) out_of_space = true;
                            got = std::unexpected(io_error(e));
                        }
                    }
                    if (!got) {
                        std::lock_guard lk(queue_mu);
                        if (!failure) failure = got.error();
                        stop.cancel();
                        return;
                    }
                }
            };
            std::vector<std::thread> streams;
            const int n = std::max(1, std::min<int>(c.streams, static_cast<int>(std::max<std::uint64_t>(chunks, 1))));
            // Where no more threads can start the started streams take every
            // range; where none could, this thread is the one stream.
            for (int i = 0; i < n; ++i) {
                try {
                    streams.emplace_back(worker);
                } catch (const std::system_error& e) {
                    platform::log::warn(kTarget, "Download of {} goes on with {} of {} streams: {}", file.model_id,
                                        streams.size(), n, e.what());
                    break;
                }
            }
            if (streams.empty()) worker();
            for (auto& s : streams) s.join();
            const int close_err = files.close(fd);
            if (failure && out_of_space) {
                // A full disk ends the transfer for good: the partial blob and
                // its ranges go, so the space they held is the user's again.
                std::error_code removed;
                fs::remove(partial, removed);
                record.remove();
                platform::log::warn(kTarget, "Removed the partial download of {}: {}", file.model_id, failure->text);
                return std::unexpected(*failure);
            }
            if (failure) {
                // A stream stopped by the attempt's own cancel reports that.
                if (token.is_cancelled()) return std::unexpected(DownloadError{F::Cancelled, "Download cancelled"});
                return std::unexpected(*failure);
            }
            if (close_err) return std::unexpected(io_error(close_err));
            progress.finish();
            auto events = download::event_callback(host, file.model_id);
            if (auto ok = download::verify_download(host, partial, file.model_id, file.expected_sha256, events); !ok) {
                record.remove();
                return std::unexpected(ok.error());
            }
            // A model file the engine cannot read is not kept in the cache.
            const fs::path named(file.filename);
            if (named.extension() == ".gguf" || named.extension() == ".bin")
                if (auto wrong = wrong_file_format(partial, ModelFormat::speech)) {
                    std::error_code removed;
                    fs::remove(partial, removed);
                    record.remove();
                    return std::unexpected(
                        DownloadError{F::WrongFormat, "The download of " + file.model_id + " is not a model file: " + *wrong});
                }
            if (int e = files.rename(partial, blob)) return std::unexpected(io_error(e));
            (void)files.fsync_dir(blobs);
            record.remove();
        } else {
            progress.update(meta->size);
            progress.finish();
        }
    }
    const fs::path entry = repo / "snapshots" / meta->commit / file.filename;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    if (!fs::exists(fs::symlink_status(entry, ec))) {
        fs::create_symlink(relative_blob_target(file.filename, meta->etag), entry, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    const fs::path ref = repo / "refs" / file.revision;
    fs::create_directories(ref.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    if (auto w = platform::replace_private_file(ref, meta->commit, &files); !w) return std::unexpected(io_error(w.error().code));
    return entry;
}

// ---- the attempts and the mirror ------------------------------------------------------------

std::expected<void, DownloadError> ModelManager::download_hf_model(const ModelInfo& record, const std::string& repo_id,
                                                                 const std::string& revision) {
    const std::string& id = record.id;
    const auto& t = host_.timings;
    auto succeed = [&](DownloadGuard* guard) -> std::expected<void, DownloadError> {
        if (guard) {
            guard->disarm();
            guard->release_token();
        }
        refresh_download_status();
        host_.emit_event("model-download-complete", id);
        if (guard) platform::log::info(kTarget, "HF model {} downloaded", id);
        return {};
    };
    if (find_in_hub_cache(repo_id, revision, record.filename) ||
        fs::exists(models_dir_ / record.filename))
        return succeed(nullptr);

    auto started = DownloadGuard::start(*this, id);
    if (!started) return std::unexpected(DownloadError{F::Failed, "Model is currently downloading: " + id});
    auto& [guard, token] = *started;
    platform::log::info(kTarget, "Downloading HF model {} from {}@{} ({})", id, repo_id, revision, record.filename);

    // The catalogue's checksum of this file, when it has one.
    std::optional<std::string> expected_sha;
    struct Mirror {
        std::string address, sha256;
        std::uint64_t size;
    };
    std::vector<Mirror> mirrors;
    for (const auto& m : catalogue().models) {
        if (m.role != "asr" || !catalog::is_usable_speech_model(m)) continue;
        for (const auto& [quant, f] : m.files) {
            if (m.repository + "/" + f.filename != id) continue;
            if (!expected_sha) expected_sha = f.sha256;
            if (mirrors.empty() && !host_.addresses.asset_base.empty())
                mirrors.push_back({host_.addresses.asset_base + "/" + m.repository + "/" + m.revision + "/" + f.filename,
                                   f.sha256, f.size});
        }
    }

    DownloadError hub_error;
    bool fetched = false;
    int attempts = 0;
    for (int n = 1; n <= kAttempts; ++n) {
        attempts = n;
        const int streams = n == 1 ? 4 : 1;
        const int next_streams = 1;
        platform::log::info(kTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", n, kAttempts, id,
                            streams);
        auto client = build_hub_client(host_, streams);
        if (!client)
            return std::unexpected(DownloadError{client.error().kind, "Failed to init Hugging Face API: " + client.error().text});

        auto progress = std::make_shared<HubProgress>(host_.events, id, t.throttle, t.watchdog_tick);
        platform::CancellationToken child = token.child();
        platform::CancellationToken watchdog_stop;
        std::thread watchdog([&, progress, child, watchdog_stop] {
            for (;;) {
                if (watchdog_stop.wait_for(t.watchdog_tick) || child.is_cancelled()) return;
                progress->tick();
                if (steady_clock::now() - progress->last_progress() > t.hub_stall_limit) {
                    child.cancel();
                    return;
                }
            }
        });
        using Result = std::expected<fs::path, DownloadError>;
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        HubFileRequest request{id, repo_id, revision, record.filename, expected_sha};
        std::thread transfer;
        try {
            transfer = std::thread([&, promise, progress, child, request, hub = std::move(*client)] {
                try {
                    promise->set_value(download_hub_file(host_, hub, request, *progress, child));
                } catch (...) {
                    promise->set_value(
                        std::unexpected(DownloadError{F::Failed, "Join: " + platform::current_exception_text()}));
                }
            });
        } catch (const std::system_error& e) {  // no thread can start now: the watchdog ends with the attempt
            watchdog_stop.cancel();
            watchdog.join();
            return std::unexpected(DownloadError{F::Failed, std::string("Could not start the download: ") + e.what()});
        }
        bool stopped = false;
        while (future.wait_for(milliseconds(5)) != std::future_status::ready) {
            if (!child.is_cancelled()) continue;
            stopped = future.wait_for(t.grace) != std::future_status::ready;
            break;
        }
        // The attempt's streams are joined and its lock released before
        // anything else happens, so two attempts never write one partial blob.
        transfer.join();
        watchdog_stop.cancel();
        watchdog.join();
        Result outcome = future.get();
        const bool child_fired = child.is_cancelled();
        if (!stopped && child_fired && !outcome) stopped = true;
        if (!stopped && outcome) {  // the file is in the cache
            fetched = true;
            break;
        }

        const auto wait = t.backoff_base * (1 << (n - 1));
        if (stopped) {
            if (token.is_cancelled()) {
                platform::log::info(kTarget, "HF download cancelled for: {}", id);
                return {};
            }
            hub_error = {F::NoNetwork, "transfer stalled: no progress for " + seconds_text(t.hub_stall_limit) + "s"};
            if (streams > 1 && n < kAttempts) {
                platform::log::warn(kTarget,
                                    "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying "
                                    "with {} stream(s) in {}s",
                                    n, kAttempts, id, streams, next_streams, seconds_text(wait));
            } else {
                break;
            }
        } else {
            hub_error = outcome.error();
            // Another try would only fill the disk again.
            if (n == kAttempts || hub_error.kind == F::DiskFull) break;
            platform::log::warn(kTarget,
                                "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying "
                                "with {} stream(s) in {}s",
                                n, kAttempts, id, streams, hub_error.text, next_streams, seconds_text(wait));
        }
        if (token.wait_for(wait)) {
            platform::log::info(kTarget, "HF download cancelled for: {}", id);
            return {};
        }
    }
    if (fetched) return succeed(&guard);

    platform::log::error(kTarget, "HF download failed for {} after {} attempt(s): {}", id, attempts, hub_error.text);
    if (mirrors.empty())
        return std::unexpected(DownloadError{hub_error.kind, "Hugging Face download failed after " +
                                                                 std::to_string(attempts) + " attempt(s): " + hub_error.text});
    for (const auto& mirror : mirrors) {
        platform::log::info(kTarget, "Falling back to mirror for {}: {}", id, mirror.address);
        auto fail = [&](const std::string& why) {
            platform::log::warn(kTarget, "Mirror download failed for {} from {}: {}", id, mirror.address, why);
        };
        std::error_code ec;
        fs::create_directories(models_dir_, ec);
        if (ec) {
            fail(ec.message());
            continue;
        }
        const fs::path target = models_dir_ / record.filename;
        const fs::path partial = target.string() + ".partial";
        if (fs::exists(target, ec)) return succeed(&guard);
        auto got = download::download_url(host_, {id, mirror.address, partial, mirror.size, mirror.sha256, token});
        if (!got) {
            fail(got.error().text);
            continue;
        }
        if (*got == download::DownloadOutcome::Cancelled) {
            platform::log::info(kTarget, "Mirror download cancelled for: {}", id);
            return {};
        }
        auto& files = host_.file_layer();
        if (int e = files.rename(partial, target)) {
            fail(io_error_text(e));
            continue;
        }
        (void)files.fsync_dir(models_dir_);
        platform::log::info(kTarget, "Mirror download of {} completed and verified ({})", id, target.string());
        return succeed(&guard);
    }
    return std::unexpected(DownloadError{hub_error.kind, "Download failed from Hugging Face (" + hub_error.text + ") and " +
                                                             std::to_string(mirrors.size()) + " mirror(s)"});
}

}  // namespace managers::model
