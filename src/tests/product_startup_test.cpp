// The product start-up's timing and repairs, on simulated time.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "app_support.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/simulated_time.h"
#include "sorvi/oppstart/start.h"

namespace {

using namespace std::chrono_literals;
using sorvi::oppstart::MoteRecord;
using sorvi::oppstart::MoteStatus;
namespace fs = std::filesystem;

using platform::testing::SimulatedTime;

// Polls in real time, since the threads under test run in real time even when their clock is
// simulated. It returns at the first true, otherwise after 3000 sleeps of 1 ms and one last look.
// The condition is called many times, so it must only look and change nothing.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 3000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

// Simulated time, installed as the process clock, whose readings are
// counted: a loop that polls the clock between its waits has taken in what
// was sent, and seen the current time, once it has read the clock twice more.
class CountedTime final : public platform::Clock {
public:
    // Installed for the life of the returned handle.
    static std::shared_ptr<CountedTime> install() {
        auto c = std::shared_ptr<CountedTime>(new CountedTime());
        auto old = platform::default_clock();
        platform::set_default_clock(c);
        // The handle does not own the clock. Its deleter holds both clocks: `c` keeps this one
        // alive, and when the last copy of the handle goes, the earlier clock is installed again.
        return std::shared_ptr<CountedTime>(c.get(), [c, old](CountedTime*) { platform::set_default_clock(old); });
    }
    steady_time now() const override {
        // Counted before the time is read, so a read counted after an advance gives the advanced
        // time. Counted afterwards, a reading taken before the advance could satisfy settle().
        ++reads_;
        return inner_->now();
    }
    system_time system_now() const override { return inner_->system_now(); }
    void sleep_for(std::chrono::nanoseconds d) override { inner_->sleep_for(d); }
    void advance(std::chrono::nanoseconds d) { inner_->advance(d); }
    // Waits (real time, bounded) until the clock has been read twice more.
    void settle() const {
        // With 7 reads so far it waits for the 9th. After 10000 sleeps of 100 us it gives up
        // silently, and the test's next expectation decides.
        const long want = reads_.load() + 2;
        for (int i = 0; i < 10000 && reads_.load() < want; ++i) std::this_thread::sleep_for(100us);
    }

private:
    CountedTime() = default;
    std::shared_ptr<platform::ManualClock> inner_ = std::make_shared<platform::ManualClock>();
    // Mutable because now() is const, atomic because the loop's thread counts while the test's
    // thread reads.
    mutable std::atomic<long> reads_{0};
};

// Joins the thread when the test ends early.
struct Joined {
    // Declare the guard after its thread, so that it is destroyed first: destroying a std::thread
    // that is still joinable ends the whole process. `stop` has to make the thread finish, or the
    // join blocks.
    std::thread& t;
    std::function<void()> stop;
    ~Joined() {
        if (!t.joinable()) return;
        stop();
        t.join();
    }
};

TEST(ProductStartup, SyncThreadsRunOnTimeAndOncePerBurst) {
    // Declared first and so destroyed last: the earlier clock comes back only after the loop's
    // thread has been joined.
    auto t = CountedTime::install();
    auto [tx, rx] = platform::make_channel<bool>();
    std::atomic<int> runs{0};
    std::latch in_run(1);
    std::atomic<bool> hold{false}, held{false};
    std::thread loop([&, rx = std::move(rx)]() mutable {
        sorvi::oppstart::sync_loop(rx, 20s, 600s, [&] {
            ++runs;
            // The exchange takes the flag down again, so just one run is held at the latch and the
            // run after it passes straight through.
            if (hold.exchange(false)) {
                held = true;
                in_run.wait();
            }
        });
    });
    Joined joined{loop, [&] {
        in_run.count_down();
        tx.reset();
    }};
    // Lets the loop take its starting time before the clock moves. If it started after the
    // advance, its 20 s would count from a later moment.
    t->settle();
    t->advance(19s);
    t->settle();
    EXPECT_EQ(runs.load(), 0);
    t->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    // The same for the next interval: the 600 s count from this run, so 599 s must give nothing
    // and one more second the second run.
    t->settle();
    t->advance(599s);
    t->settle();
    EXPECT_EQ(runs.load(), 1);
    t->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));

    // Two wake-ups while a run is under way give exactly one more run.
    hold = true;
    // No simulated time passes from here on, so further runs come from the channel alone: this one
    // starts run 3, which stops at the latch.
    tx.send(true);
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    tx.send(true);
    tx.send(true);
    in_run.count_down();
    ASSERT_TRUE(eventually([&] { return runs.load() == 4; }));
    // Gives a wrongful fifth run the time to show itself; the count of 4 alone could have been
    // read too early.
    t->settle();
    EXPECT_EQ(runs.load(), 4);
    tx.reset();  // the channel closes: the thread ends
    loop.join();
}

TEST(ProductStartup, WakeLoopRounds) {
    SimulatedTime t;
    std::mutex mu;
    std::vector<std::string> woke;
    std::atomic<bool> signed_in{false};
    sorvi::oppstart::ProductServices s = sorvi::oppstart::stand_in_product_services();
    s.wake_waiting = [&](std::string_view why) {
        // The loop's thread appends while count() reads from the test's thread.
        std::lock_guard lk(mu);
        woke.emplace_back(why);
    };
    s.account_signed_in = [&] { return signed_in.load(); };
    std::thread loop([&] { sorvi::oppstart::wake_loop(s, 20); });
    auto count = [&] {
        std::lock_guard lk(mu);
        return woke.size();
    };
    for (int round = 1; round <= 20; ++round) {
        if (round == 11) signed_in = true;
        // The loop must already be asleep on the clock. An advance made earlier would wake nobody,
        // and the sleep begun after it would still need its full 60 s.
        ASSERT_TRUE(eventually([&] { return t.clock->sleepers() == 1; }));
        t.clock->advance(60s);
        // One wake-up per round, and a second one in round 20: round 19 wants 19, round 20 wants
        // 21. Round 10 adds none, because sign-in comes at round 11.
        const size_t want = static_cast<size_t>(round) + (round >= 20 ? 1 : 0);
        ASSERT_TRUE(eventually([&] { return count() == want; })) << round;
    }
    loop.join();
    EXPECT_EQ(woke[9], "nett");  // round 10, signed out: network only
    EXPECT_EQ(woke[19], "nett");
    EXPECT_EQ(woke[20], "konto");  // round 20, signed in
}

TEST(ProductStartup, MeetingsLeftByAnEarlierRun) {
    // A fixed present in milliseconds makes the ages in the table exact; a day is 24 * 60 * 60 *
    // 1000.
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t day = 86'400'000;
    std::vector<MoteRecord> meetings = {
        {"rec", MoteStatus::tar_opp, "", now - day, 0, false, false, false},
        {"queued", MoteStatus::i_ko, "", now, 0, false, false, false},
        {"writing", MoteStatus::skriver, "", now, 0, false, false, false},
        {"minutes", MoteStatus::lager_referat, "", now, 0, false, false, false},
        {"waits", MoteStatus::venter, "", now, 0, false, false, false},
        {"done", MoteStatus::ferdig, "", now, 0, false, false, false},
        {"silent", MoteStatus::feilet, "stille", now, 0, false, false, false},
        {"short", MoteStatus::feilet, "for_kort", now, 0, false, false, false},
        {"no-speech-6d", MoteStatus::feilet, "ingen_tale", now - 6 * day, 0, false, false, false},
        {"no-speech-8d", MoteStatus::feilet, "ingen_tale", now - 8 * day, 0, false, false, false},
        {"no-sound-retry", MoteStatus::feilet, "ingen_lyd", now, 0, false, false, true},
        {"kept", MoteStatus::feilet, "stille", now, 0, true, false, false},
        {"gone", MoteStatus::feilet, "stille", now, 0, false, true, false},
        {"other", MoteStatus::feilet, "nettverk", now - 30 * day, 0, false, false, false},
        {"bad/id", MoteStatus::feilet, "stille", now, 0, false, false, false},
    };
    std::vector<std::string> queued, deleted;
    std::vector<MoteRecord> saved;
    bool keep_setting = false;
    sorvi::oppstart::ProductServices s = sorvi::oppstart::stand_in_product_services();
    // Returns a copy, so the second pass below starts from the same records, without the changes
    // made by the first.
    s.list_meetings = [&] { return meetings; };
    s.meeting_dir = [](const std::string& id) -> std::optional<fs::path> {
        // Gives "bad/id" no folder; it is then expected neither queued nor deleted, although its
        // reason is the same as that of "silent".
        if (id.find('/') != std::string::npos) return std::nullopt;
        return fs::path("/m") / id;
    };
    // 480,000 samples become the 30.0 s expected below, which is 16,000 samples a second.
    s.longer_audio_samples = [](const fs::path&) { return std::optional<std::uint64_t>(480'000); };
    s.delete_audio = [&](const fs::path& dir, MoteRecord& m) {
        deleted.push_back(dir.filename().string());
        // Marks the caller's record through the reference, which is how the mark can reach the
        // record saved afterwards.
        m.lyd_slettet = true;
    };
    s.update_meta = [&](const MoteRecord& m) { saved.push_back(m); };
    s.enqueue_meeting = [&](const std::string& id) { queued.push_back(id); };
    s.keep_audio_setting = [&] { return keep_setting; };
    sorvi::oppstart::apply_meeting_statuses(s, now);
    EXPECT_EQ(queued, (std::vector<std::string>{"rec", "queued", "writing", "minutes", "waits"}));
    // "stille" goes at once, "ingen_tale" only when old enough (kept at 6 days, deleted at 8), and
    // "ingen_lyd" goes here with its last flag set. "for_kort" and "nettverk" keep their audio, as
    // do the rows with either of the other two flags set.
    EXPECT_EQ(deleted, (std::vector<std::string>{"silent", "no-speech-8d", "no-sound-retry"}));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved[0].id, "rec");
    EXPECT_EQ(saved[0].varighet_s, 30.0);
    EXPECT_EQ(saved[0].status, MoteStatus::i_ko);
    for (const auto& m : saved)
        if (m.status == MoteStatus::feilet) { EXPECT_TRUE(m.lyd_slettet) << m.id; }  // saved as delete_audio marked it

    // With the product's keep-audio setting on, no audio goes.
    deleted.clear();
    keep_setting = true;
    sorvi::oppstart::apply_meeting_statuses(s, now);
    EXPECT_TRUE(deleted.empty());
}

struct UpdateSwitch : settings_test::SettingsFixture {
    platform::testing::ShellDouble shell;
    // The shell's settings wrap the fixture's own host, so a switch made through the shell shows
    // in enabled().
    void SetUp() override { shell.state().manage(std::make_shared<settings::SettingsHost>(run->host)); }
    bool enabled() { return settings::get_settings(run->host).update_checks_enabled; }
};

TEST_F(UpdateSwitch, OnceWithItsMarker) {
    ::unsetenv("ORVIK_DISABLE_UPDATER");
    ASSERT_TRUE(settings::update_settings(run->host, [](auto& s) { s.update_checks_enabled = false; }));
    const fs::path marker = dir / "sorvi-oppdatering-v1";

    // Leaves no marker either, so a later start with the right configuration still gets its one
    // switch.
    sorvi::oppstart::switch_updates_on_once(shell, dir, false);  // not our updater configuration
    EXPECT_FALSE(enabled());
    EXPECT_FALSE(fs::exists(marker));

    platform::testing::LogCapture logs;
    sorvi::oppstart::switch_updates_on_once(shell, dir, true);
    EXPECT_TRUE(enabled());
    EXPECT_TRUE(logs.has("oppdatering: automatic updates switched on (one time, T41)"));
    EXPECT_EQ(*platform::read_file(marker), "1\n");

    // With the marker there, the setting is left alone.
    ASSERT_TRUE(settings::update_settings(run->host, [](auto& s) { s.update_checks_enabled = false; }));
    sorvi::oppstart::switch_updates_on_once(shell, dir, true);
    EXPECT_FALSE(enabled());

    // Already on and no marker: nothing is written but the marker.
    fs::remove(marker);
    ASSERT_TRUE(settings::update_settings(run->host, [](auto& s) { s.update_checks_enabled = true; }));
    // The line logged by the first switch would otherwise fail the check for "switched on" below.
    logs.clear();
    sorvi::oppstart::switch_updates_on_once(shell, dir, true);
    EXPECT_FALSE(logs.has("switched on"));
    EXPECT_TRUE(fs::exists(marker));

    // A folder that cannot hold the marker: a warning.
    fs::remove(marker);
    // "file" is an ordinary file, so no folder can be made beneath it and the marker has nowhere
    // to go.
    std::ofstream(dir / "file") << "x";
    sorvi::oppstart::switch_updates_on_once(shell, dir / "file" / "sub", true);
    EXPECT_TRUE(logs.has("oppdatering: could not write sorvi-oppdatering-v1"));
}

TEST(ProductStartup, AssistantRegistrationsRefreshedOncePerInstall) {
    platform::testing::TempDir tmp;
    SimulatedTime t;
    std::vector<std::string> tried;
    std::map<std::string, std::vector<sorvi::oppstart::RefreshError>> failures;
    sorvi::oppstart::ProductServices s = sorvi::oppstart::stand_in_product_services();
    // The program file itself is never created. What is laid out around its path is a "resources"
    // folder and a VERSION file beside "bin", which the build path at the end of the test lacks.
    fs::path exe = tmp.path() / "vokra" / "bin" / "vokra";
    fs::create_directories(exe.parent_path());
    fs::create_directories(tmp.path() / "vokra" / "resources");
    std::ofstream(tmp.path() / "vokra" / "VERSION") << "1\n";
    // Captured by reference, so giving `exe` a new path later changes what the service answers.
    s.exe_path_for_registration = [&]() -> std::expected<fs::path, std::string> { return exe; };
    s.claude_desktop_config_path = [] { return fs::path("/cfg/claude_desktop_config.json"); };
    s.refresh_claude_entry = [&](const fs::path& f, const fs::path&, const std::string& name)
        -> std::expected<sorvi::oppstart::RefreshOutcome, sorvi::oppstart::RefreshError> {
        EXPECT_EQ(name, "vokra");
        tried.push_back(f.string());
        // Each call uses up one planned failure of its file. A file with none planned, or none
        // left, answers `updated`.
        auto& left = failures[f.string()];
        if (!left.empty()) {
            auto e = left.front();
            left.erase(left.begin());
            return std::unexpected(e);
        }
        return sorvi::oppstart::RefreshOutcome::updated;
    };
    const fs::path data = tmp.path() / "data";
    const fs::path marker = data / "mcp" / "binaer-vokra-v1";
    std::atomic<bool> done{false};
    // The refresh runs on the test's own thread, so a wait between its tries on simulated time
    // could not end unless another thread moved the clock.
    std::thread clock_driver([&] {
        while (!done) {
            if (t.clock->sleepers() > 0) t.clock->advance(50ms);
            std::this_thread::sleep_for(1ms);
        }
    });
    platform::testing::LogCapture logs;
    // One configuration fails to be made: the other is still refreshed, no marker.
    failures["/home/u/.claude.json"] = {{"lag_claude_fila", false}};
    sorvi::oppstart::refresh_assistant_registrations(s, data, "/home/u");
    // One call for each file: a failure whose flag is false is not tried again.
    EXPECT_EQ(tried, (std::vector<std::string>{"/cfg/claude_desktop_config.json", "/home/u/.claude.json"}));
    EXPECT_TRUE(logs.has("mcp: could not update /home/u/.claude.json: lag_claude_fila"));
    EXPECT_TRUE(logs.has("mcp: /cfg/claude_desktop_config.json now runs " + exe.string()));
    EXPECT_FALSE(fs::exists(marker));
    // A retryable failure is tried again, up to three calls; then the marker is written.
    tried.clear();
    failures["/cfg/claude_desktop_config.json"] = {{"skrivefeil", true}, {"skrivefeil", true}};
    sorvi::oppstart::refresh_assistant_registrations(s, data, std::nullopt);  // HOME unset: one file
    // Two planned failures, then the third call succeeds.
    EXPECT_EQ(tried.size(), 3u);
    EXPECT_TRUE(fs::exists(marker));
    struct stat st{};
    ::stat((data / "mcp").c_str(), &st);
    // The mask leaves the permission bits: the folder, made by the refresh itself, is open to its
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    tried.clear();
    sorvi::oppstart::refresh_assistant_registrations(s, data, "/home/u");
    EXPECT_TRUE(tried.empty());  // done for this installation
    done = true;
    clock_driver.join();

    // Outside an installed program folder nothing is touched.
    fs::remove(marker);
    // The marker has just been removed, so only the program's location can be what stops the
    // refresh here.
    exe = tmp.path() / "build" / "vokra";
    sorvi::oppstart::refresh_assistant_registrations(s, data, "/home/u");
    EXPECT_TRUE(tried.empty());
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
