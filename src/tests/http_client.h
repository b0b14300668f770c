#pragma once
// A small HTTP/1.1 client over loopback for the tests that drive a program
// from outside (its page shell's calls and event stream), so that test
// sources which only ask need not compile an HTTP library.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
    std::chrono::seconds connect{5};
    std::chrono::seconds read{30};
};

struct Response {
    int status = 0;     // 0: no answer; `error` says why
    std::string error;
    std::string body;
    Headers headers;
    // The first header of this name (any case), or "".
    std::string header(const std::string& name) const;
};

Response get(int port, const std::string& path, const Headers& headers = {}, Timeouts t = {});
Response post(int port, const std::string& path, const Headers& headers, const std::string& body,
              const std::string& content_type, Timeouts t = {});

// A GET whose answer is read as it comes (an event stream). get() blocks
// until the answer ends, on_data returns false, or stop() is called from
// another thread.
class StreamingGet {
public:
    StreamingGet(int port, std::chrono::seconds read_timeout);
    ~StreamingGet();
    StreamingGet(const StreamingGet&) = delete;
    StreamingGet& operator=(const StreamingGet&) = delete;

    bool get(const std::string& path, const Headers& headers,
             const std::function<bool(const char*, std::size_t)>& on_data);
    void stop();

private:
    struct Client;
    std::unique_ptr<Client> client_;
};

}  // namespace test::http
