// The outside services of the page tests, played on 127.0.0.1 by the
// scripted fakes of the C++ tests: the two calendar providers (TLS, under
// their real host names, reached through the program's calendar stand-in)
// and the system browser that brings the consent back.
//
//   services_host <folder>
//
// writes <folder>/calendar.json (the file for VOKRA_CALENDAR_STAND_IN) and
// then <folder>/services.json ({"control": <port>}), and runs until SIGTERM.
// The test steers it over plain HTTP on the control port:
//   POST /calendar/events    the body the events routes answer (Google's or Graph's page)
//   POST /calendar/exchange  {"code", "status", "body"}: the code the browser brings and its token answer
//   POST /browse             the address the program opened (a stand-in xdg-open posts it)
//   GET  /calendar/log       {"forms", "events", "opened", "pages"}
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/calendar_fake.h"
#include "sorvi/net/policy.h"

namespace {

std::atomic<bool> g_stop{false};
void on_term(int) { g_stop = true; }

bool write_file(const std::filesystem::path& p, const std::string& text) {
    const auto tmp = p.string() + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return false;
    std::error_code ec;
    std::filesystem::rename(tmp, p, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: services_host <folder>\n");
        return 2;
    }
    ::signal(SIGTERM, on_term);
    ::signal(SIGINT, on_term);
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path folder = argv[1];

    const sorvi::net::NetHosts real;
    calendar_fake::Providers providers(
        {real.microsoft_sign_in, real.microsoft_graph, real.google_oauth, real.google_api});
    calendar_fake::Browser browser(providers);
    std::mutex mu;
    std::string events_body = "{}";
    providers.on_events([&](const std::string&, const std::string&) {
        std::lock_guard lk(mu);
        return calendar_fake::Answer{200, events_body};
    });

    httplib::Server control;
    control.Post("/calendar/events", [&](const httplib::Request& q, httplib::Response& a) {
        std::lock_guard lk(mu);
        events_body = q.body;
        a.set_content("{}", "application/json");
    });
    control.Post("/calendar/exchange", [&](const httplib::Request& q, httplib::Response& a) {
        auto j = nlohmann::json::parse(q.body, nullptr, false);
        if (!j.is_object()) {
            a.status = 400;
            return;
        }
        const std::string code = j.value("code", "kode-1");
        providers.on_exchange(code, {j.value("status", 200), j.value("body", std::string("{}"))});
        browser.bring(code);
        a.set_content("{}", "application/json");
    });
    control.Post("/browse", [&](const httplib::Request& q, httplib::Response& a) {
        (void)browser.open_url(q.body);
        a.set_content("{}", "application/json");
    });
    control.Get("/calendar/log", [&](const httplib::Request&, httplib::Response& a) {
        nlohmann::json forms = nlohmann::json::array();
        for (const auto& f : providers.forms()) {
            nlohmann::json o = nlohmann::json::object();
            for (const auto& [k, v] : f) o[k] = v;
            forms.push_back(o);
        }
        nlohmann::json pages = nlohmann::json::array();
        for (const auto& [status, body] : browser.pages()) pages.push_back({{"status", status}, {"body", body}});
        nlohmann::json j{{"forms", forms}, {"events", providers.event_requests()}, {"opened", browser.opened()},
                         {"pages", pages}};
        a.set_content(j.dump(), "application/json");
    });
    const int port = control.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "services_host: no control port\n");
        return 1;
    }
    std::thread serving([&] { control.listen_after_bind(); });

    nlohmann::json stand_in{
        {"clients",
         {{{"leverandor", "google"}, {"client_id", "vokra-test-google"}, {"client_secret", nullptr}},
          {{"leverandor", "microsoft"}, {"client_id", "vokra-test-microsoft"}, {"client_secret", nullptr}}}},
        {"connect", "127.0.0.1:" + std::to_string(providers.port())},
        {"root_certificates", providers.root_pem()}};
    if (!write_file(folder / "calendar.json", stand_in.dump()) ||
        !write_file(folder / "services.json", nlohmann::json{{"control", port}}.dump())) {
        std::fprintf(stderr, "services_host: %s is not writable\n", folder.c_str());
        control.stop();
        serving.join();
        return 1;
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    control.stop();
    serving.join();
    return 0;
}
