// Live streams through the supervisor: a real worker on the streaming
// stand-in, and every way a stream ends against the scripted worker.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine_supervisor/supervisor.h"
#include "fake_worker_fixture.h"
#include "stream_arch.h"

using namespace engine_supervisor;
using namespace std::chrono_literals;
namespace fx = tvk::fixtures;

namespace {

// Updates as the callback saw them.
struct Seen {
    // Guards updates, because the cancel test polls size() while the answer to its feed may still
    // be arriving.
    std::mutex mu;
    std::vector<LiveUpdate> updates;
    // The callback holds a pointer to this Seen, so the object must stay in place and outlive the
    // stream it is given to.
    LiveCallback callback() {
        return [this](const LiveUpdate& u) {
            std::lock_guard lk(mu);
            updates.push_back(u);
        };
    }
    // Takes the lock for tests that look while the stream runs. Direct reads of updates take no
    // lock, so they come after finalize has returned.
    std::size_t size() {
        std::lock_guard lk(mu);
        return updates.size();
    }
};

TEST(EngineStreams, AStreamEndsWithTheOfflineText) {
    ::setenv("VOKRA_TEST_WORKER", "real", 1);
    platform::testing::TempDir dir;
    const std::string path = fx::stream_model().write((dir.path() / "s.gguf").string());
    EngineSupervisor s = EngineSupervisor::start();
    auto info = s.load_model({path, taleverk::BackendRequest::Cpu, {}});
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_TRUE(info->capabilities.supports_streaming);
    const std::vector<int> words = {1, 2, 0, 3, 5, 7, 0, 8};
    const std::vector<float> audio = fx::spoken(words);
    // The offline run comes before the stream begins, since a run in the middle of a stream would
    // end it with a reset.
    auto offline = s.transcribe(s.cancel_generation(), audio, {});
    ASSERT_TRUE(offline) << offline.error().to_string();
    EXPECT_EQ(offline->text, fx::offline_text(words));

    Seen seen;
    auto stream = s.begin_stream({}, {}, s.next_stream_id(), s.cancel_generation(), seen.callback());
    ASSERT_TRUE(stream) << stream.error().to_string();
    // Blocks of 0.3 s that do not line up with the stand-in's 0.1 s.
    for (std::size_t at = 0; at < audio.size(); at += 4800)
        stream->feed(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 4800)));
    auto fin = stream->finalize(true);
    // The result has two layers. An error outside means the stream was cancelled; an empty value
    // inside means the stream gave no result for another reason, such as a crash or a failed
    // request.
    ASSERT_TRUE(fin);
    ASSERT_TRUE(*fin);
    EXPECT_EQ((*fin)->text.full, offline->text);
    // Committed text equal to the full text shows that finalize leaves nothing tentative.
    EXPECT_EQ((*fin)->text.committed, offline->text);
    EXPECT_TRUE((*fin)->update.is_final);
    // The sum rounds up so that a short last block counts. With 10000 samples the blocks start at
    // 0, 4800 and 9600, and (10000 + 4799) / 4800 gives 3.
    EXPECT_EQ(seen.size(), (audio.size() + 4799) / 4800) << "one update per accepted block";
    // Starts at zero, so the first update must already report some input, and each later one must
    // report more than the one before.
    std::int64_t received = 0;
    for (const auto& u : seen.updates) {
        EXPECT_GT(u.update.input_received_ms, received) << "in feed order";
        received = u.update.input_received_ms;
    }
    ::unsetenv("VOKRA_TEST_WORKER");
}

class Streams : public test::FakeWorkerTest {
public:
    // The base class goes first, so its setup is done before load_model starts a worker. This load
    // is also why a test's journal opens with hello and load.
    void SetUp() override {
        FakeWorkerTest::SetUp();
        sup.emplace(EngineSupervisor::start());
        ASSERT_TRUE(sup->load_model({"/models/fake.bin", taleverk::BackendRequest::Auto, {}}));
    }
    // Takes things down in reverse: the supervisor goes before the fixture that its worker depends
    // on.
    void TearDown() override {
        sup.reset();
        FakeWorkerTest::TearDown();
    }
    // Takes a new id and the current cancel generation on each call, so a cancel made earlier does
    // not refuse the new stream.
    std::expected<StreamHandle, EngineError> begin(LiveCallback cb = [](const LiveUpdate&) {}) {
        return sup->begin_stream({}, {}, sup->next_stream_id(), sup->cancel_generation(), std::move(cb));
    }
    // The scripted worker reads its script when it starts.
    void restart_with(const std::string& text) {
        // The script must be written before the load. The worker from SetUp has already read its
        // own, and only the load replaces it with one that sees the new text.
        script(text);
        ASSERT_TRUE(sup->load_model({"/models/fake.bin", taleverk::BackendRequest::Auto, {}}));
    }
    // A round trip through the engine thread: everything sent before it has been served.
    void settle() { (void)sup->transcribe(sup->cancel_generation(), std::vector<float>(160), {}); }
    // The requests the workers received, in order, without starts.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        // Keeps the first word of each line. A line without a space is kept whole, because substr
        // then runs to the end.
        for (const auto& l : journal())
            if (!l.starts_with("start ")) out.push_back(l.substr(0, l.find(' ')));
        return out;
    }
    // 1600 samples are 100 ms at 16 kHz.
    static std::vector<float> block() { return std::vector<float>(1600, 0.1f); }
    // Optional so that SetUp and TearDown decide when the supervisor starts and ends, not the
    // fixture's constructor and destructor.
    std::optional<EngineSupervisor> sup;
};

TEST_F(Streams, FinalizeEndsTheStreamWithItsResult) {
    Seen seen;
    auto h = begin(seen.callback());
    ASSERT_TRUE(h);
    h->feed(block());
    // Feeding by id through the supervisor reaches the same stream as feeding through the handle,
    // so both blocks count below.
    sup->feed_stream(h->id(), block());
    auto fin = h->finalize(true);
    ASSERT_TRUE(fin && *fin);
    // The two blocks of 1600 samples make 3200, which is 200 ms at 16 kHz.
    EXPECT_EQ((*fin)->text.full, "final 200");
    EXPECT_EQ((*fin)->language, "no");
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.updates[1].text->full, "fed 200");
    EXPECT_EQ(requests(), (std::vector<std::string>{"hello", "load", "stream_begin", "feed", "feed", "finalize"}));
    // The stream is over: its id feeds nothing more.
    sup->feed_stream(h->id(), block());
    // feed_stream reports nothing back, so without this round trip the count could be read before
    // the late feed was handled.
    settle();
    EXPECT_EQ(count("feed"), 2);
}

TEST_F(Streams, EveryOtherEnding) {
    struct Case {
        const char* name;
        std::function<void(Streams&, StreamHandle&)> end;
        std::vector<std::string> after_begin;  // the requests from the stream's begin on
    } cases[] = {
        // The last run is settle()'s; after an unload it finds no model.
        {"dropping the handle", [](Streams&, StreamHandle& h) { StreamHandle gone = std::move(h); },
         {"stream_begin", "feed", "stream_reset", "run"}},
        {"the next stream (itself dropped at once)", [](Streams& t, StreamHandle&) { ASSERT_TRUE(t.begin()); },
         {"stream_begin", "feed", "stream_reset", "stream_begin", "stream_reset", "run"}},
        {"a run", [](Streams& t, StreamHandle&) { t.settle(); }, {"stream_begin", "feed", "stream_reset", "run", "run"}},
        {"a load (no reset: the worker is stopped)",
         [](Streams& t, StreamHandle&) { ASSERT_TRUE(t.sup->load_model({"/m", taleverk::BackendRequest::Auto, {}})); },
         {"stream_begin", "feed", "hello", "load", "run"}},
        {"an unload", [](Streams& t, StreamHandle&) { ASSERT_TRUE(t.sup->unload()->recv()); },
         {"stream_begin", "feed"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round compares the whole request list, so the requests of the round before must be
        // gone.
        std::filesystem::remove(dir.path() / "journal");
        ASSERT_TRUE(sup->load_model({"/models/fake.bin", taleverk::BackendRequest::Auto, {}}));
        auto h = begin();
        ASSERT_TRUE(h);
        h->feed(block());
        ASSERT_TRUE(wait_for("feed"));  // served before the stream ends
        c.end(*this, *h);
        // Whatever ended it, the stream's later feeds are dropped without a word.
        sup->feed_stream(h->id(), block());
        settle();
        std::vector<std::string> got = requests();
        // For the load case the journal holds hello, load, stream_begin, feed, hello, load, run.
        // Dropping the first two leaves the five expected; the second pair belongs to the load
        // that ended the stream.
        got.erase(got.begin(), got.begin() + 2);  // the hello and load of this round's model
        // An exact match also proves that the late feed never reached a worker, since a second
        // "feed" would show up here.
        EXPECT_EQ(got, c.after_begin);
    }
}

TEST_F(Streams, AFeedThatCrashesTheWorkerEndsTheStream) {
    restart_with("feed crash");
    auto h = begin();
    ASSERT_TRUE(h);
    h->feed(block());
    auto fin = h->finalize(false);
    ASSERT_TRUE(fin);
    EXPECT_FALSE(*fin) << "nothing, and no cancellation either";
    EXPECT_EQ(count("finalize"), 0);
    settle();
    // One start from SetUp, one from restart_with, and one for the run in settle() after the
    // crash.
    EXPECT_EQ(starts().size(), 3u) << "the next command starts a fresh worker";
}

TEST_F(Streams, ACancelEndsTheStreamWithAReset) {
    Seen seen;
    auto h = begin(seen.callback());
    ASSERT_TRUE(h);
    h->feed(block());
    // The feed is answered (a cancel while it is in flight would kill the worker instead).
    for (int i = 0; i < 5000 && seen.size() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(seen.size(), 1u);
    sup->cancel_current();
    h->feed(block());  // skipped: the stream began before the cancel
    auto fin = h->finalize(true);
    // A cancel arrives as the outer error, unlike the crash above, which gives an empty result.
    ASSERT_FALSE(fin);
    EXPECT_TRUE(fin.error().is_cancelled());
    std::vector<std::string> got = requests();
    // With the reset as the last request, neither the second feed nor the finalize was sent to the
    // worker.
    EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
              (std::vector<std::string>{"stream_begin", "feed", "stream_reset"}));
}

TEST_F(Streams, FailuresOfTheStreamsRequests) {
    // The number after # picks the nth request of that kind. Of the four feeds the first two fail,
    // and the third and fourth stream_begin belong to the last two begins of this test.
    restart_with(
        "feed#1 error no room\n"
        "feed#2 error no room\n"
        "finalize#1 error boom\n"
        "stream_begin#3 error not streaming\n"
        "stream_begin#4 reply Hello\n");
    int calls = 0;
    auto h = begin([&](const LiveUpdate&) {
        ++calls;
        // The exception must neither escape nor end the stream: the fourth feed still reaches the
        // callback after the third one threw.
        throw std::runtime_error("handler failure");
    });
    ASSERT_TRUE(h);
    for (int i = 0; i < 4; ++i) h->feed(block());
    auto fin = h->finalize(false);
    ASSERT_TRUE(fin);
    EXPECT_FALSE(*fin);
    EXPECT_EQ(log.count("Stream feed failed: no room"), 2) << "each failed feed is logged; the stream stays";
    // Four feeds minus the two that fail.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.count("Live transcription callback panicked"), 2);
    EXPECT_TRUE(log.has("Stream finalize failed: boom"));

    // A begin works again here although the finalize before it failed.
    auto ok = begin();
    ASSERT_TRUE(ok) << "the second begin is answered Ok";
    ok->finalize(false);
    auto refused = begin();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "not streaming");
    auto odd = begin();
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().to_string(), "unexpected transcription worker response: Hello { devices: None }");
}

TEST_F(Streams, AStreamNeedsAModel) {
    // Waiting on the acknowledgement makes sure that the unload is complete before the begin.
    ASSERT_TRUE(sup->unload()->recv());
    auto h = begin();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "no transcription model is loaded");
}

}  // namespace
