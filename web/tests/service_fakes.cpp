// The outside services of the page tests, as one process: the scripted back
// end (src/tests/fakes/backend_fake.h) on plain http at 127.0.0.1, and a
// control server beside it through which a test plays the user's mailbox and
// browser and scripts the back end's answers:
//   POST /user {email, password, confirmed}      an account that exists
//   GET  /code?type=&email=                      the last code mailed
//   POST /script {method, path, status, body, delay_ms, always}
//   POST /clear                                  drops every script
//   POST /provider {provider, email, denies}     who a browser sign-in is
//   POST /confirm {on}                           sign-ups wait for a code
//   GET  /requests?path=                         what reached the back end
//   GET  /secrets                                every token, code, password
//   POST /halt                                   the back end stops answering
// It prints {"backend": ..., "control": ...} on one line and runs until
// SIGTERM.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fakes/backend_fake.h"

namespace {

using nlohmann::json;

void reply(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

json body_of(const httplib::Request& req) {
    auto j = json::parse(req.body, nullptr, false);
    return j.is_object() ? j : json::object();
}

}  // namespace

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    backend_fake::Backend backend;
    backend.start();

    httplib::Server control;
    control.Post("/user", [&](const httplib::Request& req, httplib::Response& res) {
        auto b = body_of(req);
        auto& u = backend.add_user(b.value("email", ""), b.value("password", ""), b.value("confirmed", true));
        reply(res, {{"id", u.id}});
    });
    control.Get("/code", [&](const httplib::Request& req, httplib::Response& res) {
        auto c = backend.mailed_code(req.get_param_value("type"), req.get_param_value("email"));
        reply(res, c ? json(*c) : json(nullptr));
    });
    control.Post("/script", [&](const httplib::Request& req, httplib::Response& res) {
        auto b = body_of(req);
        backend.script(b.value("method", "POST"), b.value("path", "/"),
                       backend_fake::Scripted(b.value("status", 200), b.value("body", std::string("{}")),
                                              "application/json", std::chrono::milliseconds(b.value("delay_ms", 0))),
                       b.value("always", false));
        reply(res, true);
    });
    control.Post("/clear", [&](const httplib::Request&, httplib::Response& res) {
        backend.clear_scripts();
        reply(res, true);
    });
    control.Post("/provider", [&](const httplib::Request& req, httplib::Response& res) {
        auto b = body_of(req);
        const std::string provider = b.value("provider", "google");
        if (b.contains("email")) backend.set_provider_user(provider, b.value("email", ""));
        backend.set_provider_denies(provider, b.value("denies", false));
        reply(res, true);
    });
    control.Post("/confirm", [&](const httplib::Request& req, httplib::Response& res) {
        backend.set_confirm_signups(body_of(req).value("on", true));
        reply(res, true);
    });
    control.Get("/requests", [&](const httplib::Request& req, httplib::Response& res) {
        json out = json::array();
        for (const auto& r : req.has_param("path") ? backend.requests(req.get_param_value("path")) : backend.requests())
            out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body},
                           {"authorization", r.header("Authorization").value_or("")}});
        reply(res, out);
    });
    control.Get("/secrets", [&](const httplib::Request&, httplib::Response& res) { reply(res, backend.secrets()); });
    control.Post("/halt", [&](const httplib::Request&, httplib::Response& res) {
        backend.stop();
        reply(res, true);
    });
    const int control_port = control.bind_to_any_port("127.0.0.1");
    if (control_port <= 0) return 1;
    std::thread serving([&] { control.listen_after_bind(); });

    std::printf("%s\n", json{{"backend", backend.base()},
                             {"control", "http://127.0.0.1:" + std::to_string(control_port)}}
                            .dump()
                            .c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    control.stop();
    serving.join();
    backend.stop();
    return 0;
}
