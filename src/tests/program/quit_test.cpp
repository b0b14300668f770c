// Quitting the real program (SIGTERM, as a desktop's log-out or `kill`
// does): at whatever moment of a run it comes, with calls, a take and a
// transfer in flight, the program ends with status 0, never with a crash,
// and within a bound. Under the debug preset the same runs are checked by
// AddressSanitizer and UBSan, whose reports go to standard error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>

#include "dictation/spoken_take.h"
#include "headless_program.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::system::ExitStatus;

// What a clean end looks like from outside.
void expect_clean(test::HeadlessProgram& vokra, const std::optional<ExitStatus>& st, const std::string& when) {
    const std::string log = vokra.log();
    const std::string tail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    ASSERT_TRUE(st) << when << ": still running 30 s after SIGTERM\n" << vokra.err() << tail;
    EXPECT_EQ(st->to_string(), "exit status: 0") << when << "\n" << vokra.err() << tail;
    const std::string err = vokra.err();
    for (const char* report : {"AddressSanitizer", "runtime error:", "LeakSanitizer", "panicked"})
        EXPECT_EQ(err.find(report), std::string::npos) << when << ": " << report << "\n" << err;
    EXPECT_EQ(vokra.log().find("panicked"), std::string::npos) << when << "\n" << vokra.log();
}

// An outside address that takes the connection and never answers, so that a
// transfer through it stays in flight.
class SilentProxy {
public:
    SilentProxy() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::lock_guard lk(mu_);
                held_.push_back(c);
            }
        });
    }
    ~SilentProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : held_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    size_t connections() {
        std::lock_guard lk(mu_);
        return held_.size();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> held_;
};

// The moments of a run a quit may meet, each with what is in flight then
// (the calls it leaves running, joined after the quit).
struct Moment {
    const char* name;
    std::function<std::vector<std::future<void>>(test::PageSession&)> before_quit;
};

TEST(Quit, ASigtermAtAnyMomentOfARunEndsItWithStatusZero) {
    const std::vector<Moment> moments = {
        {"the set-up has just finished", [](auto&) { return std::vector<std::future<void>>{}; }},
        {"page calls in flight",
         [](test::PageSession& page) {
             // Answers are not awaited: the quit meets the tasks running.
             std::vector<std::future<void>> calls;
             for (const char* name : {"get_history_entries", "sorvi_get_stats", "get_available_models",
                                      "sorvi_notat_liste", "rescan_local_models", "sorvi_mote_list"})
                 calls.push_back(std::async(std::launch::async, [&page, name] { (void)page.call(name, R"({"days":3})", 10s); }));
             std::this_thread::sleep_for(2ms);
             return calls;
         }},
        {"a settled run",
         [](auto&) {
             std::this_thread::sleep_for(300ms);
             return std::vector<std::future<void>>{};
         }},
    };
    // Starts and quits in turn, as many rounds as fit the bound (at least one).
    const auto until = std::chrono::steady_clock::now() + 90s;
    for (int round = 0; round < 4 && (round == 0 || std::chrono::steady_clock::now() < until); ++round) {
        for (const auto& m : moments) {
            test::HeadlessProgram vokra;
            ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
            auto page = vokra.open_page();
            ASSERT_TRUE(page);
            ASSERT_TRUE(vokra.wait_settled(*page)) << vokra.failure();
            auto in_flight = m.before_quit(*page);
            const auto t0 = std::chrono::steady_clock::now();
            const auto st = vokra.quit(30s);
            const auto took = std::chrono::steady_clock::now() - t0;
            for (auto& f : in_flight) f.get();
            expect_clean(vokra, st, std::string(m.name) + ", round " + std::to_string(round));
            EXPECT_LT(took, 15s) << m.name << ": the quit took too long";
            if (HasFailure()) return;
        }
    }
}

constexpr const char* kModel = "program-planted-whisper";

// The test's PulseAudio daemon with a microphone, and the utterance.
class QuitInFlight : public dictation_test::SpokenTake {};

TEST_F(QuitInFlight, ATakeAndADownloadInFlightDoNotHoldTheQuit) {
    start_microphone();
    if (IsSkipped() || HasFatalFailure()) return;
    SilentProxy proxy;
    test::HeadlessProgram::Options o;
    o.proxy = proxy.address();
    o.env = {{"PULSE_SERVER", pulse.server()}, {"SORVI_ENGINE_THREADS", "1"}};
    o.prepare = [](const std::filesystem::path& data) {
        std::filesystem::create_directories(data / "models");
        dictation_test::write_planted_model(data / "models" / (std::string(kModel) + ".gguf"));
        const Json settings = {{"settings",
                                {{"selected_model", kModel},
                                 {"onboarding_completed", true},
                                 {"audio_feedback", false},
                                 {"vad_enabled", true},
                                 {"always_on_microphone", false},
                                 {"extra_recording_buffer_ms", 0},
                                 {"shortcut_activation", "toggle"}}}};
        ASSERT_TRUE(platform::write_private_file(data / "settings_store.json", settings.dump()));
    };
    test::HeadlessProgram vokra(o);
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto page = vokra.open_page();
    ASSERT_TRUE(page);
    page->listen();
    ASSERT_TRUE(page->wait_open());
    ASSERT_TRUE(vokra.wait_settled(*page)) << vokra.failure();

    // A download of a model the catalogue offers, held by the silent address.
    auto models = page->call("get_available_models");
    ASSERT_EQ(models.status, 200) << models.text;
    std::string offered;
    for (const auto& m : models.body)
        if (offered.empty() && !m.value("is_downloaded", true)) offered = m["id"];
    ASSERT_FALSE(offered.empty()) << models.text;
    auto download = std::async(std::launch::async, [&] { return page->call_args("download_model", Json{{"modelId", offered}}, 40s); });
    for (int i = 0; i < 1000 && proxy.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(proxy.connections(), 0u) << "the download never went out\n" << vokra.log();

    // A take: the dictation signal starts it (pressed again, as a user
    // would, while nothing records), the user speaks.
    const auto started = [](const Json& e) {
        return e["event"] == "recording-state-event" && e["payload"]["phase"] == "started";
    };
    bool recording = false;
    for (int press = 0; press < 6 && !recording; ++press) {
        ASSERT_TRUE(vokra.signal(SIGUSR2));
        recording = page->wait_event(started, 3s);
    }
    ASSERT_TRUE(recording) << vokra.log() << "\nevents: " << Json(page->events()).dump();
    mic->queue(dictation_test::framed_in_silence(utterance));
    std::this_thread::sleep_for(1500ms);

    const auto t0 = std::chrono::steady_clock::now();
    const auto st = vokra.quit(30s);
    expect_clean(vokra, st, "a take recording and a download in flight");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the quit took too long";
    (void)download.get();
}

}  // namespace
