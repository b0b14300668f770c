// The real llama-server through the sidecar, on the tiny generated model.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "platform/system/process.h"
#include "scripted_server.h"
#include "sidecar_owner.h"
#include "sorvi/polish/helhet/helhet.h"
#include "sorvi/polish/sidecar/http.h"
#include "sorvi/polish/sidecar/prebuilt.h"
#include "test_skips.h"
#include "tiny_llama.h"

namespace {

using namespace polish::sidecar;
using namespace polish_test;
using namespace std::chrono_literals;

// The real server, told to use two threads: its default of one per core
// spins to a crawl on a loaded machine.
fs::path two_thread_server(const fs::path& dir) {
    const fs::path p = dir / "llama-server";
    std::ofstream(p) << "#!/bin/sh\nexec '" << VOKRA_LLAMA_SERVER << "' \"$@\" -t 2\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

ServerSpec real_spec(const fs::path& dir, const fs::path& model) {
    ServerSpec s;
    s.server = two_thread_server(dir);
    s.model = model;
    return s;
}

std::vector<std::string> environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    for (std::string kv; std::getline(in, kv, '\0');) out.push_back(kv);
    return out;
}

pid_t server_of(Sidecar& sc) {
    pid_t server = 0;
    eventually([&] {
        auto c = children_of(*sc.server_pid());
        if (!c.empty()) server = c.front();
        return server != 0;
    });
    return server;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(RealLlamaServer, StartsAnswersRestartsAndStops) {
    platform::testing::TempDir dir;
    const auto model = write_tiny_llama(dir.path() / "tiny.gguf");
    ScopedEnv ctx("LLAMA_ARG_CTX_SIZE", "64"), hf("HF_HOME", "/nonexistent/hf");
    SidecarOptions o;
    o.temp_dir = dir.path();
    Sidecar sc(o);
    sc.ensure_started(real_spec(dir.path(), model));
    ASSERT_TRUE(sc.wait_ready(60s));
    const auto socket = *sc.address();
    const auto health = http_request(socket, "GET", "/health", std::nullopt, 5s);
    ASSERT_TRUE(health) << health.error().debug();
    EXPECT_EQ(health->status, 200);

    {
        std::lock_guard lk(sc.request_lock());
        const auto answer = chat(socket, polish::text::build_piece_messages({}, "Hei."), 6, 30s);
        ASSERT_TRUE(answer) << answer.error().debug();
        EXPECT_EQ(answer->content, "aaaaaa");
        EXPECT_EQ(answer->finish_reason, "length");
        EXPECT_TRUE(last_timings().starts_with("prompt ")) << last_timings();
    }
    const auto object = chat_prebuilt(
        sc, [] { return true; }, "Skriv referat.", "Møtet var kort.",
        R"({"type": "object", "properties": {"tekst": {"type": "string", "maxLength": 4}},
            "required": ["tekst"], "additionalProperties": false})",
        256);
    ASSERT_TRUE(object) << object.error();
    ASSERT_TRUE(object->is_object());
    EXPECT_TRUE((*object)["tekst"].is_string());

    const pid_t shell = *sc.server_pid(), server = server_of(sc);
    const auto env = environment_of(server);
    EXPECT_NE(std::find(env.begin(), env.end(), "LLAMA_ARG_OFFLINE=1"), env.end());
    for (const auto& kv : env) {
        EXPECT_FALSE(kv.starts_with("LLAMA_ARG_CTX_SIZE=")) << kv;
        EXPECT_FALSE(kv.starts_with("HF_HOME=")) << kv;
    }

    // The server's shell killed from outside: starting at once, then a restart in a new folder.
    const fs::path first_folder = *sc.private_folder();
    ASSERT_EQ(::kill(shell, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return sc.phase() == Phase::Starting; }));
    ASSERT_TRUE(eventually([&] { return sc.server_pid() != shell && sc.phase() == Phase::Ready; }, 60s));
    EXPECT_NE(*sc.private_folder(), first_folder);
    EXPECT_FALSE(fs::exists(first_folder));
    // Killed: the kernel takes the last of it down a moment later on a busy machine.
    EXPECT_TRUE(eventually([&] { return process_gone(server); }));

    const pid_t shell2 = *sc.server_pid(), server2 = server_of(sc);
    const fs::path folder2 = *sc.private_folder();
    sc.stop();
    EXPECT_EQ(sc.phase(), Phase::Stopped);
    EXPECT_TRUE(process_gone(shell2));
    EXPECT_TRUE(eventually([&] { return process_gone(server2); }));
    EXPECT_FALSE(fs::exists(folder2));
}

// The whole-text chain through the real server: the tiny model's "aaa..."
// runs to the token limit, and the dictated text comes back.
// A sidecar in a private folder with the tiny model and its spec to adjust.
struct TinyServer {
    platform::testing::TempDir dir;
    fs::path model = write_tiny_llama(dir.path() / "tiny.gguf");
    ServerSpec spec = real_spec(dir.path(), model);
    Sidecar sc{[this] {
        SidecarOptions o;
        o.temp_dir = dir.path();
        return o;
    }()};
    // The bounds are for a busy machine; a quiet one is ready in a second or two.
    bool start() {
        sc.ensure_started(spec);
        return sc.wait_ready(120s);
    }
};

TEST(RealLlamaServer, WholeTextChainKeepsTheDictatedText) {
    TinyServer t;
    t.spec.warm_with_system_prompt = true;
    ASSERT_TRUE(t.start());
    Sidecar& sc = t.sc;
    auto [tx, rx] = platform::make_channel<polish::HearingResult>();
    tx.send(polish::HearingResult{"Jeg har lagt ved tilbudet", 30});
    const std::string dictated = "Jeg har lagt med tilbudet.";
    const auto r = polish::helhet::run(dictated, {{"Vokra", {}}}, false, std::move(rx), sc,
                                       std::chrono::steady_clock::now() + 120s);
    EXPECT_EQ(r.text, dictated);
    EXPECT_EQ(r.reason, "modell_feil");
    EXPECT_TRUE(r.hearing_ms && r.model_ms);
    EXPECT_FALSE(r.guard_ms);
}

std::vector<std::string> arguments_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
    return out;
}

// The value after the last `flag` of a command line.
std::string value_of(const std::vector<std::string>& args, const std::string& flag) {
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        if (*it == flag && it != args.rbegin()) return *(it - 1);
    return {};
}

// Restricts the calling thread (and what it starts) to its first n CPUs.
class OnCpus {
public:
    explicit OnCpus(int n) {
        sched_getaffinity(0, sizeof old_, &old_);
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
            if (CPU_ISSET(c, &old_)) {
                CPU_SET(c, &some);
                ++taken;
            }
        ok_ = CPU_COUNT(&old_) > n && sched_setaffinity(0, sizeof some, &some) == 0;
    }
    ~OnCpus() { sched_setaffinity(0, sizeof old_, &old_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t old_;
    bool ok_ = false;
};

// The server is given as many threads as the program may use, not one per
// core, and its threads sleep while they wait.
TEST(RealLlamaServer, ThreadsFollowTheCpusTheProgramMayUse) {
    OnCpus two(2);
    if (!two.ok()) VOKRA_SKIP_HERE() << "needs three CPUs or more";
    TinyServer t;
    t.spec.server = VOKRA_LLAMA_SERVER;
    ASSERT_TRUE(t.start());
    const pid_t server = server_of(t.sc);
    const auto args = arguments_of(server);
    EXPECT_EQ(value_of(args, "-t"), "2");
    EXPECT_EQ(value_of(args, "-tb"), "2");
    const auto env = environment_of(server);
    EXPECT_NE(std::find(env.begin(), env.end(), "OMP_WAIT_POLICY=PASSIVE"), env.end());
    std::lock_guard lk(t.sc.request_lock());
    const auto answer = chat(*t.sc.address(), polish::text::build_piece_messages({}, "Hei."), 6, 30s);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->content, "aaaaaa");
}

TEST(RealLlamaServer, MinutesSpecRunsUnderNice) {
    TinyServer t;
    t.spec.nice = true;
    t.spec.context = 16384;
    ASSERT_TRUE(t.start());
    const pid_t server = server_of(t.sc);
    // Ten steps above this process (which may itself run under nice).
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(server)), std::min(own + 10, 19));
    EXPECT_EQ(errno, 0);
}

// The server never outlives its owner by more than about a second.
TEST(RealLlamaServer, GoesWithItsOwner) {
    platform::testing::TempDir dir;
    const auto model = write_tiny_llama(dir.path() / "tiny.gguf");
    auto exe = platform::system::current_executable();
    ASSERT_TRUE(exe);
    platform::system::SpawnRequest r;
    r.program = exe->string();
    r.args = {kSidecarOwnerRole, two_thread_server(dir.path()).string(), model.string(), dir.path().string()};
    r.stdout_mode = platform::system::Stdio::Pipe;
    auto owner = platform::system::process_spawner().spawn(r);
    ASSERT_TRUE(owner);
    // The owner's log records share its standard output: take the line with the two pids.
    auto out = (*owner)->take_stdout();
    pid_t shell = 0, server = 0;
    for (std::string line;;) {
        char c;
        if (::read(out.get(), &c, 1) != 1) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (std::sscanf(line.c_str(), "%d %d", &shell, &server) == 2) break;
        line.clear();
    }
    if (server == 0) {
        (*owner)->kill(SIGKILL);
        const auto status = (*owner)->wait();
        FAIL() << "the owner ended with " << (status ? status->to_string() : "?");
    }
    ASSERT_FALSE(process_gone(server));

    (*owner)->kill(SIGKILL);
    (*owner)->wait();
    EXPECT_TRUE(eventually([&] { return process_gone(shell) && process_gone(server); }, 2s));
}

}  // namespace
