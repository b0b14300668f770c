/*
 * Serves scripted model files over HTTP or HTTPS from one catch-all handler on a listening thread.
 * A request is recorded and counted as in flight, passes the blob gate if it asks for file bytes,
 * and is then looked up as an asset, a redirect target or a repository file. The test thread and
 * the handlers share the file lists, script and counters under mu_. Stalled handlers sleep on cv_
 * until release_stalls or stop wakes them.
 */
#include "fakes/fake_hub.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace fakes {

namespace {

// Only the upper-case escape is turned back: "refs%2Fpr%2F1" becomes "refs/pr/1", and other
// escapes stay.
std::string decode_slashes(std::string s) {
    for (std::size_t p; (p = s.find("%2F")) != std::string::npos;) s.replace(p, 3, "/");
    return s;
}

void serve(const httplib::Request& req, httplib::Response& res, std::shared_ptr<const std::string> body) {
    // httplib cuts the answer to the request's range (206, or 416 when
    // it lies outside the file).
    if (body->size() < (64u << 20)) {
        res.set_content(*body, "application/octet-stream");
    } else {
        // From 64 MiB up the body is streamed in pieces of at most 1 MiB instead of being copied
        // whole. The lambda holds the shared pointer, so the bytes outlive a replace() in the
        // middle of a transfer.
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t off, size_t len, httplib::DataSink& sink) {
                                     sink.write(body->data() + off, std::min<size_t>(len, 1u << 20));
                                     return true;
                                 });
    }
}

}  // namespace

FakeHub::FakeHub() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeHub::FakeHub(const net_test::SelfSigned& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert, tls.key)), scheme_("https") {
    start();
}

FakeHub::~FakeHub() { stop(); }

// The flag and the wake-up come first, because a handler stalled in blob_gate would otherwise hold
// up the join. A second call, such as the destructor's after an explicit stop, finds no joinable
// thread and does nothing more.
void FakeHub::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// files_ and bodies_ are parallel: entry i of one belongs to entry i of the other, so both change
// under the same lock. longest_ must be read before the content is moved out, and it does not
// shrink when a file is replaced.
void FakeHub::add(HubFile f) {
    std::lock_guard lk(mu_);
    longest_ = std::max(longest_, f.content.size());
    // The bytes are held once and shared by every answer.
    bodies_.push_back(std::make_shared<const std::string>(std::move(f.content)));
    f.content.clear();
    files_.push_back(std::move(f));
}

// Without a match this is a plain add. The inner scope ends before add() because add() locks mu_
// itself and the mutex is not recursive.
void FakeHub::replace(HubFile f) {
    {
        std::lock_guard lk(mu_);
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (files_[i].repo == f.repo && files_[i].filename == f.filename && files_[i].revision == f.revision) {
                files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
                bodies_.erase(bodies_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    add(std::move(f));
}

void FakeHub::add_asset(const std::string& path, std::string content) {
    std::lock_guard lk(mu_);
    assets_[path] = std::make_shared<const std::string>(std::move(content));
}

// The index is not reset here: a script set after three blob requests is first called with 3.
void FakeHub::on_blob(std::function<BlobAction(int index, const HubRequest&)> script) {
    std::lock_guard lk(mu_);
    blob_script_ = std::move(script);
}

void FakeHub::release_stalls() {
    {
        std::lock_guard lk(mu_);
        // A counter rather than a flag, so one release frees those waiting now and a later stall
        // needs a release of its own.
        ++release_;
    }
    cv_.notify_all();
}

std::vector<HubRequest> FakeHub::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

int FakeHub::blob_requests() const {
    std::lock_guard lk(mu_);
    return blob_index_;
}

void FakeHub::start() {
    server_->set_tcp_nodelay(true);
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // Binding apart from listening gives the port number before the thread starts. The constructor
    // returns only once the server runs, so a test can connect straight away.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake hub could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

void FakeHub::handle(const httplib::Request& req, httplib::Response& res) {
    HubRequest seen{req.method, req.target, {}};
    for (const auto& [k, v] : req.headers) {
        std::string name = k;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Names are lowered so that lookups need one spelling; of a repeated header the last value
        // is kept.
        seen.headers[name] = v;
    }
    {
        std::lock_guard lk(mu_);
        requests_.push_back(seen);
    }
    // The metadata asks: a HEAD, or the first byte only.
    const bool probe = req.method == "HEAD" || seen.header("range") == "bytes=0-0";
    // The destructor lowers the count on each way out of handle. If another thread changes the
    // peak first, the failed exchange reloads p, and the loop goes on only while this count is
    // still higher: with now 3 and a peak just raised to 4 it stops.
    struct InFlight {
        std::atomic<int>& n;
        explicit InFlight(std::atomic<int>& c, std::atomic<int>& peak) : n(c) {
            const int now = ++n;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
        }
        ~InFlight() { --n; }
    } in_flight(in_flight_, peak_);

    std::string path = req.target.substr(0, req.target.find('?'));
    if (!probe && (path.starts_with("/cdn/") || path.find("/resolve/") != std::string::npos)) {
        // The gate runs before mu_ is taken below, since it locks the mutex itself and may stall
        // for long.
        if (!blob_gate(seen)) {
            // httplib cuts every answer to the request's range (416 when
            // the range lies outside the body): a body as long as the
            // longest file keeps the status 500.
            res.status = 500;
            std::lock_guard lk(mu_);
            res.set_content(std::string(std::max<std::size_t>(longest_, 16), 'e'), "text/plain");
            return;
        }
    }
    std::unique_lock lk(mu_);
    if (auto it = assets_.find(path); it != assets_.end()) {
        auto body = it->second;
        // The shared pointer keeps the bytes alive, so the lock need not be held while the answer
        // is built.
        lk.unlock();
        return serve(req, res, body);
    }
    if (path.starts_with("/cdn/")) {
        // The first file with this etag wins. HubFile gives a default etag, so redirected files
        // with different contents need etags of their own.
        const std::string etag = path.substr(5);
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (files_[i].etag == etag) {
                auto body = bodies_[i];
                lk.unlock();
                return serve(req, res, body);
            }
        res.status = 404;
        return;
    }
    const auto at = path.find("/resolve/");
    if (at == std::string::npos) {
        res.status = 404;
        return;
    }
    // "/acme/tiny-asr/resolve/refs%2Fpr%2F1/sub/m.gguf" has at = 14, which gives the repository
    // "acme/tiny-asr", the revision "refs/pr/1" and the file "sub/m.gguf". The revision ends at
    // the first plain slash, so its own slashes must come escaped.
    const std::string repo = path.substr(1, at - 1);
    const std::string rest = path.substr(at + 9);
    const auto slash = rest.find('/');
    const std::string revision = decode_slashes(rest.substr(0, slash));
    const std::string filename = slash == std::string::npos ? "" : rest.substr(slash + 1);
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const HubFile& f = files_[i];
        const auto& content = *bodies_[i];
        if (f.repo != repo || f.filename != filename || (f.revision != revision && f.commit != revision)) continue;
        std::map<std::string, std::optional<std::string>> h = {
            {"x-repo-commit", f.commit},
            {"x-linked-etag", "\"" + f.etag + "\""},
            {"etag", "\"" + f.etag + "\""},
            {"x-linked-size", f.redirect ? std::optional<std::string>() : std::to_string(content.size())},
        };
        // Overrides go in last, so they can replace a generated header or, with an empty optional,
        // drop it.
        for (const auto& [k, v] : f.override_headers) h[k] = v;
        for (const auto& [k, v] : h)
            if (v) res.set_header(k.c_str(), v->c_str());
        if (f.redirect) {
            // The target is this same server, so a download that follows the redirect passes the
            // gate twice and uses up two blob indices.
            res.set_redirect(scheme_ + "://" + cdn_host_ + ":" + std::to_string(port_) + "/cdn/" + f.etag, 302);
            return;
        }
        auto body = bodies_[i];
        lk.unlock();
        return serve(req, res, body);
    }
    res.status = 404;
    res.set_content("Entry not found", "text/plain");
}

bool FakeHub::blob_gate(const HubRequest& seen) {
    std::unique_lock lk(mu_);
    const int index = blob_index_++;
    if (!blob_script_) return true;
    // The script is copied and run without the lock, so it may call requests() or
    // release_stalls().
    auto script = blob_script_;
    lk.unlock();
    const BlobAction action = script(index, seen);
    if (action == BlobAction::Serve) return true;
    if (action == BlobAction::Stall) {
        lk.lock();
        // The wait compares with the count at this moment, so a release made before the stall does
        // not free it.
        const int gen = release_;
        cv_.wait(lk, [&] { return stopping_ || release_ != gen; });
    }
    return false;
}

}  // namespace fakes
