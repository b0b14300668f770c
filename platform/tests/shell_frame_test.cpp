// The shell's frame as every manager sees it: events, managed state and the
// main-thread queue, through the doubles tests use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/panic.h"
#include "platform/shell/state.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pumped_main_thread.h"
#include "platform/testing/recording_events.h"

namespace {

using namespace std::chrono_literals;
using platform::shell::Event;
using platform::shell::EventTarget;
using platform::shell::MainThreadError;

struct ModelState {
    std::string event_type;
    std::string model_id;
};
void to_json(nlohmann::json& j, const ModelState& s) { j = {{"event_type", s.event_type}, {"model_id", s.model_id}}; }
void from_json(const nlohmann::json& j, ModelState& s) {
    j.at("event_type").get_to(s.event_type);
    j.at("model_id").get_to(s.model_id);
}
constexpr Event<ModelState> kModelState{"model-state-changed"};

struct QuietPanics {
    platform::PanicHandler old = platform::set_panic_handler([](const platform::PanicInfo&) {});
    ~QuietPanics() { platform::set_panic_handler(old); }
};

TEST(Events, TypedEmitReachesPagesByTargetAndListenersByName) {
    platform::testing::RecordingEmitter em;
    std::vector<std::string> heard;
    auto id = em.listen(kModelState, [&](ModelState s) { heard.push_back(s.model_id); });
    em.emit(kModelState, {"loading_started", "nb-large"});
    em.emit_to("recording_overlay", kModelState, {"loading_completed", "nb-large"});
    em.emit("check-for-updates");
    em.unlisten(id);
    em.emit(kModelState, {"unloaded", "nb-large"});

    auto all = em.events();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].target, EventTarget::all());
    EXPECT_EQ(all[0].payload, (nlohmann::json{{"event_type", "loading_started"}, {"model_id", "nb-large"}}));
    EXPECT_EQ(all[1].target, EventTarget::window("recording_overlay"));
    EXPECT_EQ(all[2].payload, nullptr);
    EXPECT_EQ(em.payloads("model-state-changed").size(), 3u);
    EXPECT_EQ(heard, (std::vector<std::string>{"nb-large", "nb-large"}));
}

// One bad listener (throws, or cannot read the payload) does not keep the
// others from hearing; a listener may remove itself and emit from inside.
TEST(Events, ListenersAreIsolatedFromEachOther) {
    QuietPanics quiet;
    platform::testing::LogCapture logs;
    platform::testing::RecordingEmitter em;
    std::vector<std::string> order;
    em.listen("model-state-changed", [&](const nlohmann::json&) {
        order.push_back("throws");
        throw std::runtime_error("boom");
    });
    platform::shell::ListenerId self = 0;
    self = em.listen("model-state-changed", [&](const nlohmann::json&) {
        order.push_back("once");
        em.unlisten(self);
        em.emit("follow-up");
    });
    em.listen(kModelState, [&](ModelState) { order.push_back("typed"); });
    em.emit("model-state-changed", nlohmann::json{{"event_type", "x"}});  // lacks model_id
    em.emit(kModelState, {"a", "b"});
    EXPECT_EQ(order, (std::vector<std::string>{"throws", "once", "throws", "typed"}));
    EXPECT_EQ(em.names(),
              (std::vector<std::string>{"model-state-changed", "follow-up", "model-state-changed"}));
    EXPECT_TRUE(logs.has("listener of model-state-changed panicked"));
    EXPECT_TRUE(logs.has("event model-state-changed has a payload its listener cannot read"));
}

struct ModelManager {
    int id;
};
struct HistoryManager {
    int id;
};

TEST(ManagedState, FirstRegistrationWinsPerType) {
    platform::shell::ManagedState st;
    EXPECT_EQ(st.try_get<ModelManager>(), nullptr);
    EXPECT_THROW(st.get<ModelManager>(), std::logic_error);
    EXPECT_FALSE(st.manage(std::shared_ptr<ModelManager>()));
    EXPECT_TRUE(st.manage(std::make_shared<ModelManager>(ModelManager{1})));
    EXPECT_FALSE(st.manage(std::make_shared<ModelManager>(ModelManager{2})));
    EXPECT_TRUE(st.manage(std::make_shared<HistoryManager>(HistoryManager{3})));
    EXPECT_EQ(st.get<ModelManager>()->id, 1);
    EXPECT_EQ(st.get<HistoryManager>()->id, 3);

    // Racing registrations: exactly one wins, and every reader sees it.
    platform::shell::ManagedState race;
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] { wins += race.manage(std::make_shared<ModelManager>(ModelManager{i})); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(race.has<ModelManager>());
}

TEST(MainThreadQueue, RunAndWaitFromAnotherThread) {
    enum class Loop { pumps, refuses, drops, stalls };
    struct Case {
        Loop loop;
        std::optional<MainThreadError> want;
    } cases[] = {{Loop::pumps, std::nullopt},
                 {Loop::refuses, MainThreadError::Refused},
                 {Loop::drops, MainThreadError::Dropped},
                 {Loop::stalls, MainThreadError::TimedOut}};
    for (const auto& c : cases) {
        platform::testing::PumpedMainThread main;
        main.set_refuse(c.loop == Loop::refuses);
        main.set_drop(c.loop == Loop::drops);
        std::atomic<bool> ran_on_main{false};
        std::expected<int, MainThreadError> got;
        std::thread worker([&] {
            got = main.call(
                [&] {
                    ran_on_main = main.is_main_thread();
                    return 7;
                },
                c.loop == Loop::stalls ? 20ms : 5000ms);
        });
        if (c.loop == Loop::pumps) {
            ASSERT_TRUE(main.wait_for_tasks(1, 2000ms));
            EXPECT_EQ(main.pump(), 1);
        }
        worker.join();
        if (c.want) {
            ASSERT_FALSE(got.has_value()) << static_cast<int>(c.loop);
            EXPECT_EQ(got.error(), *c.want);
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, 7);
            EXPECT_TRUE(ran_on_main.load());
        }
    }
}

TEST(MainThreadQueue, OnTheMainThreadRunsAtOnceAndErrorsReachTheCaller) {
    platform::testing::PumpedMainThread main;
    auto r = main.call([] { return std::string("inline"); }, 0ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "inline");
    EXPECT_EQ(main.posted(), 0u);

    std::exception_ptr caught;
    std::thread worker([&] {
        try {
            (void)main.run_and_wait([] { throw std::runtime_error("window gone"); }, 5000ms);
        } catch (...) {
            caught = std::current_exception();
        }
    });
    ASSERT_TRUE(main.wait_for_tasks(1, 2000ms));
    main.pump();
    worker.join();
    ASSERT_TRUE(caught);
    EXPECT_THROW(std::rethrow_exception(caught), std::runtime_error);
}

}  // namespace
