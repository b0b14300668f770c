#pragma once
// A well-behaved model hub on 127.0.0.1 (cpp-httplib), with the mirror's
// asset host in the same class:
//   GET or HEAD /{repo}/resolve/{revision}/{file}  the hub's file address;
//       the revision may be written with "%2F" for its slashes. Answers carry
//       x-repo-commit, x-linked-etag (quoted) and x-linked-size, serve the
//       bytes with ranges, or redirect to /cdn/{etag} (on `cdn_host`), where
//       the size then comes from Content-Range.
//   GET {asset path}  a plain file with ranges (the mirror's form).
// Every request is recorded with its raw target and headers, and the peak of
// requests in flight at once is kept. Blob requests (anything but the
// "bytes=0-0" metadata probe) can be scripted to fail or to stall.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net_test_server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace fakes {

struct HubRequest {
    std::string method;
    std::string target;  // as sent, escapes kept
    std::map<std::string, std::string> headers;  // lower-case names
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.contains(name); }
};

struct HubFile {
    std::string repo;      // "acme/tiny-asr"
    std::string revision;  // as the client names it: "main", "refs/pr/1" or a commit
    std::string filename;  // may hold sub-folders
    std::string content;
    std::string commit = "0123456789abcdef0123456789abcdef01234567";
    std::string etag = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
    // Size from x-linked-size, or only from a redirect's Content-Range.
    bool redirect = false;
    // Header values put in place of the generated ones; none drops the header.
    std::map<std::string, std::optional<std::string>> override_headers{};
};

enum class BlobAction { Serve, Fail, Stall };

class FakeHub {
public:
    FakeHub();
    explicit FakeHub(const net_test::SelfSigned& tls);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    void stop();

    void add(HubFile f);
    // Puts `f` in place of the file of that repository, revision and name
    // (a file changed on the hub).
    void replace(HubFile f);
    void add_asset(const std::string& path, std::string content);
    // Decides each blob request in arrival order (0, 1, ...).
    void on_blob(std::function<BlobAction(int index, const HubRequest&)> script);
    // Lets every stalled request go on (they then fail).
    void release_stalls();
    // The host that redirects point to ("localhost" unless set).
    void set_cdn_host(std::string host) { cdn_host_ = std::move(host); }

    int port() const { return port_; }
    std::string endpoint(const std::string& host = "127.0.0.1") const {
        return scheme_ + "://" + host + ":" + std::to_string(port_);
    }
    std::vector<HubRequest> requests() const;
    int peak_in_flight() const { return peak_; }
    int blob_requests() const;

private:
    void start();
    void handle(const httplib::Request& req, httplib::Response& res);
    // False when the script fails this blob request (after a stall, once released).
    bool blob_gate(const HubRequest& seen);

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_ = "http";
    std::string cdn_host_ = "localhost";
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int release_ = 0;
    std::vector<HubFile> files_;
    std::vector<std::shared_ptr<const std::string>> bodies_;
    std::size_t longest_ = 0;
    std::map<std::string, std::shared_ptr<const std::string>> assets_;
    std::function<BlobAction(int, const HubRequest&)> blob_script_;
    std::vector<HubRequest> requests_;
    int blob_index_ = 0;
    std::atomic<int> in_flight_{0};
    std::atomic<int> peak_{0};
};

}  // namespace fakes
