// The captured-audio fan-out to the live worker, the live hearing and the
// cloud stream; the live-stream shutdown; and the auto-correction stop slot.
#include "managers/transcription/audio_feed.h"
#include "manager_fixture.h"

namespace test::transcription {
namespace {

// Only receivers are kept here, no senders. Once attach_all has returned, the feed holds the last
// sender of each channel, and that is what lets a test read closed() as "the feed let go".
struct Inboxes {
    platform::Receiver<LiveMessage> worker;
    platform::Receiver<LiveHearingMessage> hearing;
    platform::Receiver<SampleBlock> queue;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    // Blocks each inbox holds, as their lengths.
    static std::vector<std::size_t> drain(platform::Receiver<LiveMessage>& rx) {
        std::vector<std::size_t> out;
        // try_recv does not wait, so the loop ends when the channel is empty. Messages that are
        // not audio are taken out too and left uncounted, so a test that wants to see an Abort
        // must read it before draining.
        while (auto m = rx.try_recv())
            if (auto* a = std::get_if<LiveMessage::Audio>(&m->value)) out.push_back(a->samples.size());
        return out;
    }
    static std::vector<std::size_t> drain(platform::Receiver<LiveHearingMessage>& rx) {
        std::vector<std::size_t> out;
        while (auto m = rx.try_recv())
            if (auto* a = std::get_if<LiveHearingMessage::Audio>(&m->value)) out.push_back(a->samples.size());
        return out;
    }
    static std::vector<std::size_t> drain(platform::Receiver<SampleBlock>& rx) {
        std::vector<std::size_t> out;
        while (auto m = rx.try_recv()) out.push_back(m->size());
        return out;
    }
};

// Opens three channels and hands the feed a sender of each. The local senders die on return. The
// cancel flag is shared, so a stop that goes through the feed shows in the returned struct.
Inboxes attach_all(AudioFeed& feed, std::uint64_t recording = 7) {
    Inboxes in;
    auto [wtx, wrx] = platform::make_channel<LiveMessage>();
    auto [htx, hrx] = platform::make_channel<LiveHearingMessage>();
    auto [qtx, qrx] = platform::make_channel<SampleBlock>();
    in.worker = wrx;
    in.hearing = hrx;
    in.queue = qrx;
    feed.attach_worker({wtx, in.cancel});
    feed.set_hearing(htx);
    feed.attach_queue(recording, qtx);
    // This flag governs the worker and the hearing. The queue was already enabled by attach_queue,
    // under its own flag.
    feed.active = true;
    return in;
}

using Sizes = std::vector<std::size_t>;

TEST(AudioFeed, EveryAttachedInboxGetsItsOwnCopy) {
    AudioFeed feed;
    Inboxes in = attach_all(feed);
    const std::vector<float> block(160, 0.5f);
    feed.push_block(block);
    // An empty block is passed on as a message of length 0, hence the second entry in each list
    // below.
    feed.push_block({});
    EXPECT_EQ(Inboxes::drain(in.worker), (Sizes{160, 0}));
    EXPECT_EQ(Inboxes::drain(in.hearing), (Sizes{160, 0}));
    EXPECT_EQ(Inboxes::drain(in.queue), (Sizes{160, 0}));
    // The registered callbacks are push_block.
    auto shared = std::make_shared<AudioFeed>();
    // A second feed with fresh inboxes. One block through each of the two callbacks gives two
    // entries of 160.
    Inboxes other = attach_all(*shared);
    AudioFeed::callback(shared)(block);
    shared->borrowed_callback()(block);
    EXPECT_EQ(Inboxes::drain(other.worker), (Sizes{160, 160}));
}

TEST(AudioFeed, TheLiveInboxesListenOnlyWhileActive) {
    AudioFeed feed;
    Inboxes in = attach_all(feed);
    feed.active = false;
    feed.push_block(std::vector<float>(8));
    EXPECT_EQ(Inboxes::drain(in.queue), (Sizes{8})) << "the cloud inbox follows its own flag";
    EXPECT_EQ(Inboxes::drain(in.worker), Sizes{});
    EXPECT_EQ(Inboxes::drain(in.hearing), Sizes{});
    // Taking the worker out stops both live copies, the hearing still attached.
    feed.active = true;
    // Taking the worker also clears active, so the next block reaches neither live inbox. A second
    // take finds nothing.
    auto worker = feed.take_live_worker();
    ASSERT_TRUE(worker);
    EXPECT_FALSE(feed.active);
    feed.push_block(std::vector<float>(8));
    EXPECT_EQ(Inboxes::drain(in.hearing), Sizes{});
    EXPECT_FALSE(feed.take_live_worker()) << "the inbox was left empty";
}

TEST(AudioFeed, AGoneConsumerIsSkipped) {
    AudioFeed feed;
    Inboxes in = attach_all(feed);
    // The consumer closes its end while the feed still holds the sender. Two blocks follow, so
    // both the first send to a closed channel and a later one must leave the other inboxes served.
    in.worker.close();
    feed.push_block(std::vector<float>(4));
    feed.push_block(std::vector<float>(5));
    EXPECT_EQ(Inboxes::drain(in.hearing), (Sizes{4, 5}));
    EXPECT_EQ(Inboxes::drain(in.queue), (Sizes{4, 5}));
}

TEST(AudioFeed, TheCloudInboxIsReleasedOnlyByItsRecording) {
    AudioFeed feed;
    Inboxes in = attach_all(feed, 7);
    // Recording 7 holds the inbox, so a release for 6 answers false and changes nothing: the block
    // pushed next still arrives.
    EXPECT_FALSE(feed.release_session_hold(6));
    EXPECT_TRUE(feed.queue_enabled);
    feed.push_block(std::vector<float>(3));
    EXPECT_EQ(Inboxes::drain(in.queue), (Sizes{3}));
    EXPECT_FALSE(in.queue.closed());
    EXPECT_TRUE(feed.release_session_hold(7));
    EXPECT_FALSE(feed.queue_enabled);
    EXPECT_TRUE(in.queue.closed()) << "its last sender went: the consumer sees the end";
    EXPECT_FALSE(feed.release_session_hold(7));
    // A new recording's inbox replaces the old one, whose channel ends.
    auto [a, arx] = platform::make_channel<SampleBlock>();
    auto [b, brx] = platform::make_channel<SampleBlock>();
    feed.attach_queue(8, a);
    // The test drops its own sender, leaving the feed's as the last. Otherwise arx would stay open
    // after the replacement and closed() would be false.
    a.reset();
    feed.attach_queue(9, b);
    b.reset();
    EXPECT_TRUE(arx.closed());
    EXPECT_FALSE(brx.closed());
}

TEST_F(ManagerTest, StoppingTheLiveStreamTellsBothWorkers) {
    make();
    manager->stream_ready = true;
    manager->stop_live_stream();  // nothing attached: only the flag
    EXPECT_FALSE(manager->stream_ready);
    Inboxes in = attach_all(manager->audio_feed());
    manager->stream_ready = true;
    // Ending the session also stops the live stream: the cancel flag is raised, the worker is sent
    // Abort, the hearing is sent Stop, and both senders are dropped.
    manager->stop_current_session();
    EXPECT_TRUE(in.cancel->load());
    auto m = in.worker.try_recv();
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<LiveMessage::Abort>(m->value));
    EXPECT_TRUE(in.worker.closed()) << "the sender was dropped";
    auto h = in.hearing.try_recv();
    ASSERT_TRUE(h);
    EXPECT_TRUE(std::holds_alternative<LiveHearingMessage::Stop>(h->value));
    EXPECT_TRUE(in.hearing.closed());
    EXPECT_FALSE(manager->stream_ready);
    EXPECT_FALSE(manager->audio_feed().active);
    manager->stop_live_stream();  // twice is harmless
    EXPECT_TRUE(in.queue.try_recv() == std::nullopt && !in.queue.closed()) << "the cloud inbox is another's";
}

// Leaving the inner scope destroys the handle. Unfinished, it raises the stop flag and sends
// Abort; finished, it does neither. The channel closes in both cases.
TEST(LiveStreamHandle, AnUnfinishedHandleStopsItsWorker) {
    for (bool finished : {false, true}) {
        auto [tx, rx] = platform::make_channel<LiveMessage>();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        {
            LiveStreamHandle h({tx, stop}, 3);
            // The handle's sender is now the last one, so closed() below shows that the handle
            // released it.
            tx.reset();
            if (finished) h.set_finished();
        }
        auto m = rx.try_recv();
        EXPECT_EQ(stop->load(), !finished);
        EXPECT_EQ(m.has_value(), !finished);
        if (m) { EXPECT_TRUE(std::holds_alternative<LiveMessage::Abort>(m->value)); }
        EXPECT_TRUE(rx.closed());
    }
}

TEST(PendingWatch, StopTakesTheSignalOnce) {
    stop_pending_watch();  // empty: nothing
    auto s = std::make_shared<StopSignal>();
    store_pending_watch(s);
    stop_pending_watch();
    EXPECT_TRUE(s->stopped);
    // Lowering the flag by hand makes a second stop visible: a slot that still held the signal
    // would raise it again.
    s->stopped = false;
    stop_pending_watch();
    EXPECT_FALSE(s->stopped) << "the slot was emptied";
}

}  // namespace
}  // namespace test::transcription
