// A scripted stand-in for llama-server, for the sidecar tests. It takes the
// real command line, reads its script from the "-m" file (JSON), listens on
// the "--host" unix socket and answers GET /health and POST
// /v1/chat/completions. Every start and request is appended to
// "<script>.journal" as one JSON line (starts with argv and environment).
//
// The script is one life, or {"lives": [...]} where start n takes life n
// (the last one repeats). A life:
//   "exit_at_once": true           exit 3 before listening
//   "never_ready": true            /health answers 503
//   "health_after_ms": n           /health answers 503 for n ms after start
//   "crash_after": n               exit 4 after answering n chat requests
//   "answers": [answer...]         chat answers in order, the last repeats
//   "by_piece": {"piece": answer}  the answer for a piece-by-piece request
//                                  whose piece is this text (before "answers")
// An answer: "status" (200), "content" (text; absent: the piece echoed),
// "finish_reason" ("stop"), "body" (raw body in place of the JSON),
// "timings" (object), "delay_ms", "framing" ("length", "chunked", "close").
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::string g_journal;

int append_journal(const json& line, bool count_starts) {
    const int fd = ::open(g_journal.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    int starts = 0;
    if (count_starts) {
        std::ifstream in(g_journal);
        std::string l;
        while (std::getline(in, l)) starts += l.find("\"event\":\"start\"") != std::string::npos;
    }
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return starts;
}

bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Request {
    std::string method, path, body;
};

bool read_request(int fd, Request& r) {
    std::string buf;
    char tmp[8192];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::istringstream head(buf.substr(0, head_end));
    head >> r.method >> r.path;
    std::size_t length = 0;
    std::string line;
    while (std::getline(head, line)) {
        for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
    }
    r.body = buf.substr(head_end + 4);
    while (r.body.size() < length) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        r.body.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
}

void respond(int fd, int status, const std::string& body, const std::string& framing) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
    if (framing == "chunked") {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        const std::size_t half = body.size() / 2;
        std::ostringstream out;
        out << head;
        if (half > 0) out << std::hex << half << ";x=1\r\n" << body.substr(0, half) << "\r\n";
        out << std::hex << std::uppercase << (body.size() - half) << "\r\n" << body.substr(half) << "\r\n0\r\n\r\n";
        send_all(fd, out.str());
    } else if (framing == "close") {
        send_all(fd, head + "\r\n" + body);
    } else {
        send_all(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

// The piece of a piece-by-piece request: the last user message without its tags.
std::string piece_of(const json& request) {
    std::string last;
    if (request.contains("messages"))
        for (const auto& m : request["messages"])
            if (m.value("role", "") == "user") last = m.value("content", "");
    const std::string open = "<tekst>\n", close = "\n</tekst>";
    if (last.rfind(open, 0) == 0 && last.size() >= open.size() + close.size() &&
        last.compare(last.size() - close.size(), close.size(), close) == 0)
        return last.substr(open.size(), last.size() - open.size() - close.size());
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script_path, socket_path;
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-m") script_path = args[i + 1];
        if (args[i] == "--host") socket_path = args[i + 1];
    }
    if (script_path.empty() || socket_path.empty()) return 2;
    g_journal = script_path + ".journal";

    json script;
    try {
        std::ifstream in(script_path);
        script = json::parse(in);
    } catch (...) {
        return 2;
    }
    json env = json::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    const int start = append_journal({{"event", "start"}, {"pid", ::getpid()}, {"argv", args}, {"env", env}}, true);
    json life = script;
    if (script.contains("lives")) {
        const auto& lives = script["lives"];
        life = lives[std::min<std::size_t>(static_cast<std::size_t>(start), lives.size() - 1)];
    }
    if (life.value("exit_at_once", false)) return 3;

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(socket_path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) return 2;

    const auto started = std::chrono::steady_clock::now();
    const long health_after = life.value("health_after_ms", 0L);
    const long crash_after = life.value("crash_after", -1L);
    const json answers = life.value("answers", json::array());
    const json by_piece = life.value("by_piece", json::object());
    long chats = 0;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Request r;
        if (!read_request(fd, r)) {
            ::close(fd);
            continue;
        }
        append_journal({{"event", "request"}, {"pid", ::getpid()}, {"method", r.method}, {"path", r.path}, {"body", r.body}},
                       false);
        if (r.path == "/health") {
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const bool ready = !life.value("never_ready", false) && age.count() >= health_after;
            respond(fd, ready ? 200 : 503, ready ? R"({"status":"ok"})" : R"({"error":"loading"})", "length");
            ::close(fd);
            continue;
        }
        json request = json::parse(r.body, nullptr, false);
        const std::string piece = piece_of(request);
        json answer = json::object();
        if (by_piece.contains(piece)) {
            answer = by_piece[piece];
        } else if (!answers.empty()) {
            answer = answers[std::min<std::size_t>(static_cast<std::size_t>(chats), answers.size() - 1)];
        }
        ++chats;
        if (answer.contains("delay_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(answer["delay_ms"].get<long>()));
        std::string body;
        if (answer.contains("body")) {
            body = answer["body"].get<std::string>();
        } else {
            json b = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", answer.value("content", piece)}}},
                                                {"finish_reason", answer.value("finish_reason", "stop")}}})}};
            if (answer.contains("timings")) b["timings"] = answer["timings"];
            body = b.dump();
        }
        respond(fd, answer.value("status", 200), body, answer.value("framing", "length"));
        ::close(fd);
        if (crash_after >= 0 && chats >= crash_after) return 4;
    }
}
