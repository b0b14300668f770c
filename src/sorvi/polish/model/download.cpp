/*
 * Brings the model files into the application's data folder and reports progress and failure.
 * download() claims the one running slot, sets the total and fetches the main model and, unless
 * stykkevis, the draft and the second-hearing model. fetch_file settles the pin, fills a
 * ".partial" file from a local folder or from the hub, and keep_file gives it the final name after
 * size, digest and format have passed. The counters in progress() are shared by these steps, while
 * g_token_mu guards the cancel token and the last failure.
 */
#include "sorvi/polish/model/download.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/cancellation.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "managers/model/download/download.h"
#include "managers/model/file_format.h"
#include "managers/model/pin.h"
#include "platform/system/process.h"
#include "sorvi/net/stream.h"
#include "sorvi/polish/host.h"
#include "sorvi/polish/tilstand/tilstand.h"
#include "user_errors/user_errors.h"

namespace polish::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "sorvi_dizudiv";
// No body bytes for this long ends a transfer (a resume can follow).
constexpr auto kStallLimit = 60s;
constexpr std::size_t kHashBlock = 1 << 20;

// One digest per object: hex() finalises the context, so it comes once, after the last update().
// Starting over takes a new object, as fetch_file does when a resume is not honoured.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &n);
        std::string out;
        // Two lower-case digits per byte give 64 characters for SHA-256. keep_file compares them
        // as text, so the pinned digest must be in lower case too.
        for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

using user_errors::DownloadError;
using F = user_errors::DownloadFailure;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

// The running download's token, so that a cancel also ends a wait for
// bytes, and the last download's failure.
std::mutex g_token_mu;
// fetch_file stores a token for each transfer, and download() clears it at the end. A cancel
// between two files may reach a finished transfer's token; the flag in progress() then stops the
// next one.
std::optional<platform::CancellationToken> g_token;
std::optional<DownloadError> g_failure;

// A failed stream; `during_transfer`: the file's bytes had begun to come.
DownloadError stream_failure(const sorvi::net::StreamError& e, bool during_transfer) {
    if (const auto* http = std::get_if<sorvi::net::HttpError>(&e))
        return managers::model::download::request_failure(*http, during_transfer);
    if (std::holds_alternative<sorvi::net::Cancelled>(e)) return {F::Cancelled, "cancelled"};
    return {F::NoNetwork,
            fmt::format("no data for {} s", std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count())};
}

// Judges by length alone: 40 characters for the commit and 64 for the digest. Anything else, such
// as an empty field, makes fetch_file ask for a pin.
bool digest_known(const DizudivModel& m) { return m.revision.size() == 40 && m.sha256.size() == 64; }

// A file name of one plain component: letters, digits and ". _ + -", not
// beginning with a dot.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    // A slash is not in the set and ".." falls to the leading-dot test, so the name cannot lead
    // out of the folder it is joined to.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

struct Cloned {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The pinned file `m` of `folder` copied into `partial`: its blocks shared
// where the file system can (FICLONE), else copied; the digest is of what
// the partial file holds. A failure removes the partial file.
std::expected<Cloned, DownloadError> clone_file(const fs::path& folder, const DizudivModel& m, const fs::path& partial) {
    if (!folder.is_absolute())
        return std::unexpected(DownloadError{F::SourceFolder, std::string(kSourceFolderVariable) + " is not an absolute folder"});
    // This must come before the join: an absolute name on the right of the path operator would
    // replace the folder.
    if (!plain_file_name(m.file))
        return std::unexpected(DownloadError{F::Failed, "the model's file name is not a plain name"});
    const fs::path source = folder / m.file;
    // Non-blocking, so that a pipe or a device under the name cannot hold the open.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) {
        const int e = errno;
        return std::unexpected(DownloadError{F::SourceFolder, fmt::format("{}: {}", source.string(), os_error(e))});
    }
    platform::system::Fd src(in);
    struct stat st {};
    // The open descriptor is examined, not the path, so the file tested is the one read below even
    // if the name is given to another file meanwhile.
    if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(DownloadError{F::SourceFolder, source.string() + " is not a regular file"});
    // The size is compared before the partial file is opened with O_TRUNC, so a wrong source
    // leaves an earlier partial download as it was.
    if (static_cast<std::uint64_t>(st.st_size) != m.bytes)
        return std::unexpected(DownloadError{F::NotVerified, fmt::format("size {} != {}", st.st_size, m.bytes)});
    std::error_code ec;
    int opened = -1;
    // Read access is needed because a cloned file is read back through this descriptor. Truncating
    // makes a local copy start at zero; it does not resume.
    if (int e = platform::open_own_file(partial, O_RDWR | O_CREAT | O_TRUNC, 0666, &opened))
        return std::unexpected(managers::model::download::io_failure(e, os_error(e)));
    platform::system::Fd out(opened);
    // Closes the descriptor before removing the file. The local copy leaves nothing to resume
    // from, unlike a broken transfer in fetch_file.
    const auto fail = [&](DownloadError e) {
        out.reset();
        fs::remove(partial, ec);
        return std::unexpected(std::move(e));
    };
    auto& p = progress();
    auto& clock = *platform::default_clock();
    auto last_emit = clock.now();
    // The counter moves with each block, but events go out at most once per 100 ms, so a fast disk
    // does not flood the listeners.
    const auto step = [&](std::uint64_t done) {
        p.current = done;
        if (clock.now() - last_emit >= 100ms) {
            last_emit = clock.now();
            emit_download_progress();
        }
    };
    // A failure here is not an error: two different file systems, for example, cannot share
    // blocks, and the loop then copies instead.
    const bool shared = ::ioctl(out.get(), FICLONE, src.get()) == 0;
    // What the partial file holds is read once for its digest: the source's
    // blocks when they were shared, else the copy as it is made.
    const int reader = shared ? out.get() : src.get();
    Sha256 hasher;
    std::string buf(kHashBlock, '\0');
    std::uint64_t n = 0;
    for (;;) {
        if (p.cancel) return fail(DownloadError{F::Cancelled, "cancelled"});
        // The explicit offset n leaves the descriptor's own position alone. A short read is fine,
        // since n grows by the bytes received and the next read goes on from there.
        const ssize_t got = ::pread(reader, buf.data(), buf.size(), static_cast<off_t>(n));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int e = errno;
            return fail(DownloadError{F::Failed, fmt::format("reading {}: {}", source.string(), os_error(e))});
        }
        if (got == 0) break;
        const std::string_view bytes(buf.data(), static_cast<std::size_t>(got));
        // A shared file already holds the bytes, so it is read for the digest and not written
        // again.
        if (!shared)
            if (auto w = platform::system::write_all(out.get(), bytes.data(), bytes.size()); !w)
                return fail(managers::model::download::io_failure(w.error().value(), w.error().message()));
        hasher.update(bytes);
        n += bytes.size();
        step(n);
        // The source can grow after its size was tested. One block past the pinned size is enough
        // to know, and keep_file then refuses the file.
        if (n > m.bytes) break;
    }
    platform::log::info(kTarget, "dizudiv: {} {} from {}", m.file, shared ? "cloned" : "copied",
                        platform::log::quoted(folder.string()));
    return Cloned{n, hasher.hex()};
}

// The partial file of `n` bytes and digest `sha256` checked against the pin
// `m` (of `descriptor`) and given the final name.
std::expected<void, DownloadError> keep_file(const DizudivModel& descriptor, const DizudivModel& m, const fs::path& path,
                                             const fs::path& partial, std::uint64_t n, const std::string& sha256) {
    std::error_code ec;
    // The checks run from cheap to costly, and the rename comes last, because fetch_file takes a
    // file under the final name as finished. A wrong size or digest removes the partial file, so
    // that the next attempt does not resume from bad bytes.
    if (n != m.bytes) {
        fs::remove(partial, ec);
        return std::unexpected(DownloadError{F::NotVerified, fmt::format("size {} != {}", n, m.bytes)});
    }
    if (sha256 != m.sha256) {
        fs::remove(partial, ec);
        return std::unexpected(DownloadError{F::NotVerified, "sha256 mismatch"});
    }
    // The server reads GGUF: any other file is neither kept nor left pinned.
    if (path.extension() == ".gguf")
        if (auto wrong = managers::model::wrong_file_format(partial, managers::model::ModelFormat::gguf)) {
            fs::remove(partial, ec);
            // The test is on descriptor and not on m, because m has been filled in from the
            // recorded pin by now. Dropping that record lets a later attempt ask the hub again; a
            // pin built into the descriptor has no such record to drop.
            if (!digest_known(descriptor)) fs::remove(platform::own_place(managers::model::pin_path(path)).path, ec);
            return std::unexpected(DownloadError{F::WrongFormat, m.file + " is not a model file: " + *wrong});
        }
    // The partial file lies in the same folder as the final name, so this is a plain rename with
    // no copying, and a reader of the final name does not meet a half-written file.
    fs::rename(partial, path, ec);
    if (ec) return std::unexpected(managers::model::download::io_failure(ec.value(), ec.message()));
    emit_download_progress();
    return {};
}

}  // namespace

void emit_download_progress() {
    const auto h = host();
    if (!h->emit) return;
    auto& p = progress();
    h->emit("sorvi-dizudiv-download-progress",
            nlohmann::json{{"downloaded", p.downloaded()}, {"total", p.total.load()}, {"helhet", p.helhet.load()}});
}

std::optional<DownloadError> last_failure() {
    std::lock_guard lk(g_token_mu);
    return g_failure;
}

std::string failure_line(const DownloadError& error) {
    // Without settings the line is in the language of a default-constructed AppSettings.
    const auto settings = host()->settings ? host()->settings() : std::nullopt;
    return user_errors::download_error_text(settings ? settings->app_language : ::settings::AppSettings{}.app_language,
                                            error.kind);
}

void cancel_download() {
    // The flag goes up before the token is looked for, while fetch_file stores its token before it
    // reads the flag. Whichever comes first, either the token is found here or the flag is seen
    // there.
    progress().cancel = true;
    std::lock_guard lk(g_token_mu);
    if (g_token) g_token->cancel();
}

std::expected<void, DownloadError> fetch_file(const DizudivModel& descriptor, const fs::path& path) {
    std::error_code ec;
    // An existing file is not hashed again; this rests on keep_file giving the name after its
    // checks.
    if (fs::exists(path, ec)) return {};
    const auto h = host();
    // Trailing slashes are dropped because the address built below adds its own before the
    // repository.
    std::string endpoint = h->hub_base;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    const auto hosts = std::make_shared<const sorvi::net::NetHosts>(managers::model::hub_hosts(endpoint));
    auto base = sorvi::net::Url::parse(endpoint);
    if (!base) return std::unexpected(DownloadError{F::Failed, base.error()});

    // A file this build does not pin is fetched at the commit and checked
    // against the SHA-256 the hub named for it once, as recorded beside it.
    DizudivModel m = descriptor;
    if (!digest_known(m)) {
        auto builder = sorvi::net::client_builder(sorvi::net::NetPurpose::ModelDownload, *base);
        builder.redirects(std::nullopt);
        if (h->tune_hub_client) h->tune_hub_client(builder);
        auto metadata = builder.build();
        if (!metadata) return std::unexpected(DownloadError{F::Failed, metadata.error()});
        auto pin = managers::model::pin_for(*metadata, {endpoint, m.repo, m.file, m.bytes}, path);
        if (!pin) return std::unexpected(pin.error());
        // From here on the commit, digest and size all come from the same pin; descriptor stays
        // unchanged so that keep_file can tell where the pin came from.
        m.revision = pin->revision;
        m.sha256 = pin->sha256;
        m.bytes = pin->bytes;
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(managers::model::download::io_failure(ec.value(), ec.message()));
    const fs::path partial = path.string() + ".partial";
    // The folder replaces the hub for the file's bytes, but the pin is settled first, so a local
    // file must match the same digest. A failure here is returned and does not fall back to the
    // hub.
    if (h->source_folder) {
        auto cloned = clone_file(*h->source_folder, m, partial);
        if (!cloned) return std::unexpected(cloned.error());
        return keep_file(descriptor, m, path, partial, cloned->bytes, cloned->sha256);
    }
    const std::string address = endpoint + "/" + m.repo + "/resolve/" + m.revision + "/" + m.file;
    auto url = sorvi::net::Url::parse(address);
    if (!url) return std::unexpected(DownloadError{F::Failed, url.error()});
    // The first address is tested here; the redirect policy below is given the same list of hosts
    // for what follows.
    if (auto ok = sorvi::net::check_url(sorvi::net::NetPurpose::ModelDownload, *url, *hosts); !ok)
        return std::unexpected(DownloadError{F::NotAllowedHost, ok.error().display()});

    std::uint64_t n = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
    if (ec) n = 0;
    // More bytes than the pinned file has cannot be its beginning, so there is nothing to resume.
    if (n > m.bytes) {
        fs::remove(partial, ec);
        n = 0;
    }
    auto hasher = std::make_unique<Sha256>();
    // The digest covers the whole file, so the bytes already on disk go through the hasher before
    // new ones arrive. With 2.5 MiB on disk the loop reads 1, 1 and 0.5 MiB.
    if (n > 0) {
        std::ifstream in(partial, std::ios::binary);
        std::string buf(kHashBlock, '\0');
        std::uint64_t left = n;
        while (left > 0) {
            const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, kHashBlock));
            in.read(buf.data(), want);
            if (in.gcount() != want) {
                const int e = errno;
                return std::unexpected(DownloadError{F::Failed, fmt::format("reading {}: {}", partial.string(), os_error(e))});
            }
            hasher->update(std::string_view(buf.data(), static_cast<std::size_t>(want)));
            left -= static_cast<std::uint64_t>(want);
        }
    }

    auto& p = progress();
    // A partial file that is already full skips the request and goes straight to the checks; a
    // range starting at the file's end would have no bytes to ask for.
    if (n < m.bytes) {
        auto builder = sorvi::net::client_builder(sorvi::net::NetPurpose::ModelDownload, *url);
        builder.redirects(sorvi::net::RedirectPolicy(sorvi::net::NetPurpose::ModelDownload, hosts));
        if (h->tune_hub_client) h->tune_hub_client(builder);
        auto client = builder.build();
        if (!client) return std::unexpected(DownloadError{F::Failed, client.error()});
        sorvi::net::Request req;
        req.url = url->text();
        // Offsets count from zero, so 1000 bytes on disk ask for "bytes=1000-", the first one
        // missing.
        if (n > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", n)});
        platform::CancellationToken token;
        {
            std::lock_guard lk(g_token_mu);
            g_token = token;
        }
        // Read after the token is stored, so a cancel that came too early to find this token still
        // ends the transfer.
        if (p.cancel) token.cancel();
        auto stream = sorvi::net::Stream::open(*client, std::move(req), token, std::chrono::steady_clock::now() + kStallLimit);
        if (!stream) return std::unexpected(stream_failure(stream.error(), false));
        const long status = stream->head().status;
        if (status == 200 && n > 0) {
            // The server ignored the range: start over.
            hasher = std::make_unique<Sha256>();
            // With n at zero the open below truncates instead of appending; otherwise the whole
            // file would land behind the old bytes.
            n = 0;
        } else if (status < 200 || status > 299) {
            return std::unexpected(DownloadError{F::HubRefused, fmt::format("http {}", status)});
        }
        int opened = -1;
        // Opened after the status was accepted, so a refused request leaves the partial file
        // untouched.
        if (int e = platform::open_own_file(partial, O_WRONLY | O_CREAT | (n > 0 ? O_APPEND : O_TRUNC), 0666, &opened))
            return std::unexpected(managers::model::download::io_failure(e, os_error(e)));
        platform::system::Fd out(opened);
        p.current = n;
        auto& clock = *platform::default_clock();
        auto last_emit = clock.now();
        for (;;) {
            if (p.cancel) return std::unexpected(DownloadError{F::Cancelled, "cancelled"});
            // The deadline is renewed for each piece, so it limits silence and not the length of
            // the download: a slow transfer may take hours as long as bytes keep coming.
            auto got = stream->next(std::chrono::steady_clock::now() + kStallLimit);
            if (std::holds_alternative<sorvi::net::StreamEnd>(got)) break;
            if (const auto* e = std::get_if<sorvi::net::HttpError>(&got)) return std::unexpected(stream_failure(*e, true));
            if (std::holds_alternative<sorvi::net::Cancelled>(got))
                return std::unexpected(DownloadError{F::Cancelled, "cancelled"});
            if (std::holds_alternative<sorvi::net::TimedOut>(got))
                return std::unexpected(stream_failure(sorvi::net::TimedOut{}, true));
            const auto bytes = std::get<sorvi::net::StreamPiece>(got).bytes;
            if (auto w = platform::system::write_all(out.get(), bytes.data(), bytes.size()); !w) {
                // A full disk ends the download for good: the partial file
                // goes. Any other failure keeps it to resume from.
                if (platform::is_out_of_space(w.error().value())) {
                    out.reset();
                    fs::remove(partial, ec);
                }
                return std::unexpected(managers::model::download::io_failure(w.error().value(), w.error().message()));
            }
            // Hashed after the write succeeded, so the digest stands for what the file received.
            hasher->update(bytes);
            n += bytes.size();
            p.current = n;
            // A body longer than the pin is cut off here, and keep_file refuses it by its size.
            if (n > m.bytes) break;
            if (clock.now() - last_emit >= 100ms) {
                last_emit = clock.now();
                emit_download_progress();
            }
        }
    }

    // Returns before keep_file, which would delete the file for its wrong size; a body that ended
    // early is thus kept for the next attempt to resume.
    if (n < m.bytes) return std::unexpected(DownloadError{F::CutShort, fmt::format("incomplete: {} of {} bytes", n, m.bytes)});
    return keep_file(descriptor, m, path, partial, n, hasher->hex());
}

namespace {

// The catalogue's second-hearing model, downloaded there with its progress
// carried into ours.
void download_hearing_model(const PolishHost& h, const HearingModelInfo& info) {
    auto& p = progress();
    // Must be the same sum that download() added to the total: 180 gives 188,743,680 bytes.
    const std::uint64_t size = info.size_mb * 1'048'576;
    std::function<void()> unlisten;
    if (h.listen) {
        unlisten = h.listen("model-download-progress", [size](const nlohmann::json& payload) {
            const auto d = managers::model::download::DownloadProgress::from_json(payload);
            // The event also reports other models of the catalogue, which must not move this bar.
            if (!d || d->model_id != kHearingModelId) return;
            // Capped because size_mb is a whole number and the real file may be somewhat larger
            // than its share of the total.
            progress().current = std::min(d->downloaded, size);
            emit_download_progress();
        });
    }
    auto result = h.download_hearing_model ? h.download_hearing_model()
                                           : std::expected<void, std::string>(std::unexpected(std::string("no model catalogue")));
    // The listener goes before current is set back to zero, so that later events do not count into
    // it.
    if (unlisten) unlisten();
    if (!result) {
        platform::log::warn(kTarget, "dizudiv: the second hearing's model did not download ({})", result.error());
        if (h.emit) h.emit("model-download-cancelled", std::string(kHearingModelId));
    }
    // Added after a failure as well: the second hearing's model is optional, and its failure
    // neither stops the bar nor fails download().
    p.finished += size;
    p.current = 0;
}

}  // namespace

std::expected<void, DownloadError> download(bool stykkevis) {
    const auto h = host();
    // The window's line says only that it failed: the log says why.
    const auto refused = [](std::string why) {
        platform::log::warn(kTarget, "dizudiv: the model download failed: {}", why);
        return std::unexpected(DownloadError{F::Failed, std::move(why)});
    };
    if (!h->app_data_dir) return refused("no application data folder");
    const auto data = h->app_data_dir();
    if (!data) return refused(data.error());
    const auto m = models();
    const DizudivModel& main = stykkevis ? m.stykkevis : m.helhet;
    auto& p = progress();
    // exchange both tests and claims, so two simultaneous calls cannot both go on. The refusals
    // above come before the claim, and no return stands between here and its release near the end.
    if (p.downloading.exchange(true)) return std::unexpected(DownloadError{F::Downloading, "already downloading"});
    p.helhet = !stykkevis;
    // Cleared after the claim, so that a refused second call does not wipe out a cancel meant for
    // the running download.
    p.cancel = false;
    {
        std::lock_guard lk(g_token_mu);
        g_failure.reset();
    }

    std::optional<HearingModelInfo> hearing;
    if (!stykkevis && h->hearing_model) hearing = h->hearing_model();
    std::uint64_t total = main.bytes;
    if (!stykkevis) {
        total += m.draft.bytes;
        if (hearing && !hearing->downloaded) total += hearing->size_mb * 1'048'576;
    }
    p.finished = 0;
    p.current = 0;
    p.total = total;

    auto result = fetch_file(main, dizudiv_model_path(*data, main.file));
    if (result) {
        // The file's full size moves from current to finished, also when it was already there and
        // no bytes came, which keeps the bar in step with the total.
        p.finished += main.bytes;
        p.current = 0;
        if (!stykkevis) {
            result = fetch_file(m.draft, dizudiv_model_path(*data, m.draft.file));
            if (result) {
                p.finished += m.draft.bytes;
                p.current = 0;
                if (hearing && !hearing->downloaded && !hearing->downloading) download_hearing_model(*h, *hearing);
            }
        }
    }
    {
        std::lock_guard lk(g_token_mu);
        g_token.reset();
        // Stored under the lock that last_failure() takes, so another thread can read it while
        // this one goes on.
        if (!result) g_failure = result.error();
    }
    if (!result) platform::log::warn(kTarget, "dizudiv: the model download failed: {}", result.error().text);
    // Released before the closing event, the status call and the prewarm, so that these run with
    // the download no longer marked as running.
    p.downloading = false;
    emit_download_progress();
    const auto settings = current_settings();
    tilstand::status(settings);
    // The settings are read after the download, since the choice may have changed during it; a
    // model of the kind no longer chosen is not warmed up.
    if (result && is_stykkevis(settings) == stykkevis) tilstand::prewarm();
    return result;
}

}  // namespace polish::model
