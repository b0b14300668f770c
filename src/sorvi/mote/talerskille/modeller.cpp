/*
 * Keeps a table of model files, tells whether they are on disk and fetches missing ones on a
 * detached thread. spawn_model_fetch checks the table and the folder, claims g_running and starts
 * fetch_models, which clears the flag when its loop ends. For a missing entry fetch_one settles
 * address, size and digest, downloads the body into memory, checks it and hands it to put_file.
 * The table sits behind g_table_mu and is given out as a copy, so no lock is held during a
 * download.
 */
#include "sorvi/mote/talerskille/modeller.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "managers/model/file_format.h"
#include "managers/model/host.h"
#include "managers/model/pin.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "platform/base/thread.h"
#include "platform/system/environment.h"
#include "sorvi/eier/delete_owner.h"
#include "sorvi/net/client.h"

namespace fs = std::filesystem;

namespace sorvi::mote::talerskille {

namespace {

std::string hub_endpoint() {
    return managers::model::hub_endpoint(platform::system::process_environment(),
                                         managers::model::build_addresses().hub_base);
}

std::mutex g_table_mu;
// Returns a reference into shared state, so the caller must hold g_table_mu for as long as it uses
// the result.
std::vector<SpeakerModel>& table_slot() {
    // The speech toolkit's published files, as its hub repositories hold them.
    static std::vector<SpeakerModel> t{
        {std::string(kVadFile), "", "", 643'854, std::string(kVadRepo)},
        {std::string(kEmbeddingFile), "", "", 40'257'283, std::string(kEmbeddingRepo)},
    };
    return t;
}
std::atomic<bool> g_running{false};
std::once_flag g_unconfigured_logged;

// Both parts are needed: a digest of another length or a missing address sends the entry the way
// of the hub pin.
bool pinned_here(const SpeakerModel& m) { return m.sha256.size() == 64 && !m.url.empty(); }

bool configured(const std::vector<SpeakerModel>& table) {
    for (const auto& m : table)
        if (!pinned_here(m) && m.repo.empty()) return false;
    return true;
}

// The pin's byte count replaces the table's size, so model_present and the download limit follow
// the pin once there is one. The address names the pinned revision, which ties it to the digest
// set on the next line.
SpeakerModel with_pin(const SpeakerModel& m, const managers::model::HubPin& pin) {
    SpeakerModel out = m;
    out.url = hub_endpoint() + "/" + m.repo + "/resolve/" + pin.revision + "/" + m.file;
    out.sha256 = pin.sha256;
    out.size = pin.bytes;
    return out;
}

// The model as it is fetched and checked: its own address and digest, else
// the hub's pin recorded beside it, else the table's size alone.
SpeakerModel in_force(const fs::path& folder, const SpeakerModel& m) {
    if (pinned_here(m) || m.repo.empty()) return m;
    auto pin = managers::model::read_pin(folder / m.file, m.repo, m.file);
    return pin ? with_pin(m, *pin) : m;
}

std::string errno_text(int e) { return std::strerror(e); }

// Steps 7 to 11: the partial file, written whole, synced, renamed.
std::expected<void, std::string> put_file(const fs::path& folder, const SpeakerModel& m, const std::string& body) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    // The partial file lies in the same folder as the final one, so the rename stays within one
    // file system. O_TRUNC below clears what an earlier attempt left there.
    const fs::path partial = folder / (m.file + ".del");
    int fd = -1;
    if (int e = platform::open_own_file(partial, O_WRONLY | O_CREAT | O_TRUNC, 0666, &fd)) return std::unexpected(errno_text(e));
    auto fail = [fd](std::string why) {
        ::close(fd);
        return std::unexpected(std::move(why));
    };
    // The file is written whole or not at all: on a full disk the partial
    // file goes, so the space it held is the user's again.
    auto failed_write = [&](int e) {
        if (platform::is_out_of_space(e)) ::unlink(partial.c_str());
        return fail(errno_text(e));
    };
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is repeated without moving it.
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed_write(errno);
        if (n == 0) return fail("failed to write whole buffer");
        done += std::size_t(n);
    }
    // The sync comes before the rename: otherwise a crash could leave the final name on a file
    // whose data had not reached the disk.
    while (::fsync(fd) != 0)
        if (errno != EINTR) return failed_write(errno);
    if (::rename(partial.c_str(), (folder / m.file).c_str()) != 0) return fail(errno_text(errno));
    ::close(fd);
    return {};
}

std::expected<std::size_t, std::string> fetch_one(const fs::path& folder, const SpeakerModel& entry) {
    SpeakerModel m = entry;
    // An entry without its own address and digest needs a pin first. After this block `m` carries
    // address, digest and size in either case, while `entry` stays as the table had it.
    if (!pinned_here(entry)) {
        const std::string endpoint = hub_endpoint();
        auto base = net::Url::parse(endpoint);
        if (!base) return std::unexpected(base.error());
        auto metadata = net::client_builder(net::NetPurpose::ModelDownload, *base)
                            .redirects(std::nullopt)
                            .connect_timeout(std::chrono::seconds(10))
                            .timeout(std::chrono::seconds(30))
                            .build();
        if (!metadata) return std::unexpected(metadata.error());
        auto pin = managers::model::pin_for(*metadata, {endpoint, m.repo, m.file, m.size}, folder / m.file);
        if (!pin) return std::unexpected(pin.error().text);
        m = with_pin(entry, *pin);
    }
    auto url = net::Url::parse(m.url);
    if (!url) return std::unexpected(url.error());
    // The host list is shared with the redirect policy below, so the first address and later
    // redirects are judged by the same list.
    const auto hosts = std::make_shared<const net::NetHosts>(managers::model::hub_hosts(hub_endpoint()));
    if (auto ok = net::check_url(net::NetPurpose::ModelDownload, *url, *hosts); !ok)
        return std::unexpected(ok.error().display());
    auto client = net::client_builder(net::NetPurpose::ModelDownload, *url)
                      .redirects(net::RedirectPolicy(net::NetPurpose::ModelDownload, hosts))
                      .connect_timeout(std::chrono::seconds(10))
                      .timeout(std::chrono::seconds(900))
                      .answer_limit(m.size)
                      .build();
    if (!client) return std::unexpected(client.error());
    auto body = download_model(*client, m.url);
    if (!body) return std::unexpected(body.error());
    // The digest is checked on the body in memory, so a mismatch returns before put_file has
    // touched the disk.
    if (eier::sha256_hex(*body) != m.sha256) return std::unexpected("feil_sha " + m.file);
    // The speech toolkit reads ONNX: any other file is neither kept nor left pinned.
    if (fs::path(m.file).extension() == ".onnx")
        if (auto wrong = managers::model::wrong_format(*body, managers::model::ModelFormat::onnx)) {
            // This must test `entry`, not `m`: with_pin has given `m` an address and a digest, so
            // `m` would look as if it had its own. With the pin file gone, in_force falls back to
            // the table's entry.
            if (!pinned_here(entry)) {
                std::error_code ec;
                fs::remove(platform::own_place(managers::model::pin_path(folder / m.file)).path, ec);
            }
            return std::unexpected("feil_format " + m.file + " (" + *wrong + ")");
        }
    if (auto put = put_file(folder, m, *body); !put) return std::unexpected(put.error());
    return body->size();
}

}  // namespace

std::vector<SpeakerModel> model_table() {
    std::lock_guard lk(g_table_mu);
    return table_slot();
}

void set_model_table(std::vector<SpeakerModel> table) {
    std::lock_guard lk(g_table_mu);
    table_slot() = std::move(table);
}

// Only the size is compared here; the digest is checked at download. A missing file sets `ec` and
// counts as not present.
bool model_present(const fs::path& folder, const SpeakerModel& model) {
    std::error_code ec;
    const auto size = fs::file_size(folder / model.file, ec);
    return !ec && size == in_force(folder, model).size;
}

bool models_present(const fs::path& folder) {
    for (const auto& m : model_table())
        if (!model_present(folder, m)) return false;
    return true;
}

std::expected<std::string, std::string> download_model(const net::Client& client, const std::string& url) {
    auto r = client.get(url);
    if (!r) return std::unexpected(r.error().display());
    if (r->status < 200 || r->status > 299) return std::unexpected("http " + std::to_string(r->status));
    return std::move(r->body);
}

void fetch_models(const fs::path& folder) {
    // The loop walks a copy of the table, so set_model_table may run meanwhile without disturbing
    // it. Files already present are skipped, which lets a later run resume at the one that failed.
    for (const auto& m : model_table()) {
        if (model_present(folder, m)) continue;
        auto got = fetch_one(folder, m);
        if (!got) {
            platform::log::warn(kTarget, "Speakers: {} not fetched ({}); next meeting tries again", m.file, got.error());
            break;
        }
        platform::log::info(kTarget, "Speakers: fetched {} ({} bytes)", m.file, *got);
    }
    g_running = false;
}

bool fetch_running() { return g_running.load(); }

bool spawn_model_fetch(const fs::path& folder) {
    const auto table = model_table();
    if (!configured(table)) {
        std::call_once(g_unconfigured_logged, [] {
            platform::log::info(kTarget, "Speakers: no speaker models are configured; none fetched");
        });
        return false;
    }
    if (models_present(folder)) return false;
    // exchange sets the flag and reads its old value in one step, so of two callers arriving
    // together only one starts a thread.
    if (g_running.exchange(true)) return false;
    try {
        // The thread is detached and may outlive the caller's path, so the lambda holds its own
        // copy of `folder`.
        platform::spawn_named("sorvi-talerskille-hent", [folder] { fetch_models(folder); }).detach();
    } catch (...) {
        // No thread runs to clear the flag here; left set, it would block later fetches.
        g_running = false;
        return false;
    }
    return true;
}

}  // namespace sorvi::mote::talerskille
