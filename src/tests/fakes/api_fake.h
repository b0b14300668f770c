#pragma once
// The product's API server, played on 127.0.0.1 over a raw socket (its
// word-list header runs past the 8 KiB line limit of cpp-httplib): whole
// takes, the stream's opening, bits, finish and drops, minutes and
// questions. Each route answers from its script queue when one waits
// (status, body, Retry-After, a held answer released by the test, or a
// dropped connection), else with the play: sessions that count the samples
// they hold. Every request is recorded with its headers in wire order.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/raw_http_server.h"

namespace api_fake {

struct Answer {
    int status = 200;
    std::string body;
    std::optional<std::string> retry_after{};
    bool drop = false;  // close the connection without an answer
    // When set, the answer waits until the test releases it.
    std::shared_ptr<std::shared_future<void>> gate{};
};

// A gate a test opens once.
struct Gate {
    std::promise<void> p;
    std::shared_ptr<std::shared_future<void>> f = std::make_shared<std::shared_future<void>>(p.get_future().share());
    bool opened = false;
    void open() {
        if (!std::exchange(opened, true)) p.set_value();
    }
};

class Api {
public:
    Api() : server_([this](const fakes::RawRequest& r, fakes::RawConnection& c) { serve(r, c); }) {}
    ~Api() { stop(); }

    void stop() {
        for (auto& g : open_gates_) g->open();
        server_.stop();
    }
    std::string base() const { return server_.url(""); }

    // Routes: "diktat", "start", "bit", "slutt", "drop", "referat", "sporsmal".
    void script(const std::string& route, Answer a) {
        std::lock_guard lk(mu_);
        scripts_[route].push_back(std::move(a));
    }
    // A gate that holds the next answer of the route until opened.
    Gate& hold(const std::string& route) {
        auto g = std::make_unique<Gate>();
        Answer a;
        a.gate = g->f;
        held_[route] = true;
        script(route, a);
        open_gates_.push_back(std::move(g));
        return *open_gates_.back();
    }

    std::vector<fakes::RawRequest> requests() const { return server_.requests(); }
    std::vector<fakes::RawRequest> requests(const std::string& route) const {
        std::vector<fakes::RawRequest> out;
        for (const auto& r : server_.requests())
            if (route_of(r).first == route) out.push_back(r);
        return out;
    }
    bool wait_requests(std::size_t n) const { return server_.wait_requests(n); }
    // How each server session ended: "slutt", "drop" or "reserve", in order.
    std::map<std::string, std::vector<std::string>> endings() const {
        std::lock_guard lk(mu_);
        return endings_;
    }
    std::vector<std::string> sessions() const {
        std::lock_guard lk(mu_);
        return opened_;
    }

private:
    static std::pair<std::string, std::string> route_of(const fakes::RawRequest& r) {
        std::string path = r.target.substr(0, r.target.find('?'));
        const std::string s = "/v1/diktat/strom/";
        if (r.method == "POST" && path == "/v1/diktat") return {"diktat", ""};
        if (r.method == "POST" && path == "/v1/diktat/strom") return {"start", ""};
        if (path == "/v1/referat") return {"referat", ""};
        if (path == "/v1/moter/sporsmal") return {"sporsmal", ""};
        if (path.rfind(s, 0) == 0) {
            std::string rest = path.substr(s.size());
            auto slash = rest.find('/');
            std::string okt = rest.substr(0, slash);
            if (r.method == "DELETE" && slash == std::string::npos) return {"drop", okt};
            if (r.method == "POST" && rest.substr(slash + 1) == "bit") return {"bit", okt};
            if (r.method == "POST" && rest.substr(slash + 1) == "slutt") return {"slutt", okt};
        }
        return {"other", ""};
    }

    static std::string reason(int s) { return s == 200 ? "OK" : "Status"; }
    static void reply(fakes::RawConnection& c, int status, const std::string& body,
                      const std::optional<std::string>& retry_after = {}) {
        std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"},
                                                           {"Content-Length", std::to_string(body.size())}};
        if (retry_after) h.emplace_back("Retry-After", *retry_after);
        c.send(fakes::RawHttpServer::head(status, reason(status), h) + body);
    }

    void serve(const fakes::RawRequest& r, fakes::RawConnection& c) {
        auto [route, okt] = route_of(r);
        std::optional<Answer> scripted;
        {
            std::lock_guard lk(mu_);
            auto& q = scripts_[route];
            if (!q.empty()) {
                scripted = q.front();
                q.pop_front();
            }
        }
        if (scripted && scripted->gate) {
            scripted->gate->wait();
            scripted.reset();
            std::lock_guard lk(mu_);
            auto& q = scripts_[route];
            if (!q.empty() && !q.front().gate) {
                scripted = q.front();
                q.pop_front();
            }
        }
        // The play's bookkeeping happens whatever the answer.
        std::string body;
        int status = 200;
        {
            std::lock_guard lk(mu_);
            if (route == "diktat") {
                body = R"({"tekst":"hele opptaket","kilde":"server"})";
            } else if (route == "start") {
                std::string id = "okt-" + std::to_string(opened_.size() + 1);
                if (!scripted || scripted->status == 200) opened_.push_back(id);
                body = nlohmann::json{{"okt", id}}.dump();
            } else if (route == "bit") {
                auto& held = held_samples_[okt];
                if (!scripted || (scripted->status == 200 && !scripted->drop)) held += r.body.size() / 2;
                body = nlohmann::json{{"har", held}}.dump();
            } else if (route == "slutt") {
                endings_[okt].push_back("slutt");
                body = R"({"tekst":"strømmet tekst","kilde":"server"})";
            } else if (route == "drop") {
                endings_[okt].push_back(r.target.find("grunn=reserve") != std::string::npos ? "reserve" : "drop");
                status = 204;
            } else if (route == "referat") {
                body = R"({"referat":{}})";
            } else if (route == "sporsmal") {
                body = R"({"svar":"ja"})";
            } else {
                status = 404;
            }
        }
        if (scripted) {
            if (scripted->drop) {
                c.close();
                return;
            }
            return reply(c, scripted->status, scripted->body, scripted->retry_after);
        }
        if (status == 204) {
            c.send(fakes::RawHttpServer::head(204, "No Content", {{"Content-Length", "0"}}));
            return;
        }
        reply(c, status, body);
    }

    fakes::RawHttpServer server_;
    mutable std::mutex mu_;
    std::map<std::string, std::deque<Answer>> scripts_;
    std::map<std::string, bool> held_;
    std::vector<std::unique_ptr<Gate>> open_gates_;
    std::map<std::string, std::uint64_t> held_samples_;
    std::map<std::string, std::vector<std::string>> endings_;
    std::vector<std::string> opened_;
};

}  // namespace api_fake
