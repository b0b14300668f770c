// Background transcription jobs: the two queues, progress only on change,
// the runs of a cancelled piece, the cloud's 600 s pieces, the placeholder
// take removed when audio is not kept, and the file name and path checks.
#include <sndfile.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "audio_toolkit/audio/utils.h"
#include "managers/transcription/join.h"
#include "managers/transcription_jobs/jobs.h"
#include "manager_fixture.h"
#include "platform/testing/temp_dir.h"
#include "scripted_detector.h"

namespace test::transcription {
namespace {

namespace jobs = managers::transcription_jobs;
constexpr std::size_t kSecond = 16000;

// Keeps entries in memory and notes each stored text for the tests. The interface's methods are
// const, so the writing ones cast that away, which is allowed because the object itself is created
// non-const. There is no lock: a test that runs a job on another thread joins it before reading
// updates.
class FakeHistory final : public jobs::JobHistory {
public:
    std::filesystem::path dir;
    std::map<std::int64_t, jobs::HistoryEntry> entries;
    std::vector<std::tuple<std::int64_t, std::string, std::optional<std::string>>> updates;
    // Imported entries are numbered from 100, clear of the small ids that the tests store by hand.
    std::int64_t next = 100;
    std::filesystem::path recordings_dir() const override { return dir; }
    // An unknown id is a success holding an empty optional, not an error. The queue turns that
    // into its own "not found" text, which NamesAndPaths checks with id 8.
    std::expected<std::optional<jobs::HistoryEntry>, std::string> get_entry_by_id(std::int64_t id) const override {
        auto it = entries.find(id);
        if (it == entries.end()) return std::optional<jobs::HistoryEntry>();
        return it->second;
    }
    std::expected<jobs::HistoryEntry, std::string> save_import(const std::string& file_name, std::int64_t,
                                                               const std::string& source) const override {
        auto* self = const_cast<FakeHistory*>(this);
        jobs::HistoryEntry e;
        e.id = self->next++;
        e.file_name = file_name;
        e.source_name = source;
        self->entries[e.id] = e;
        return e;
    }
    // Notes the id, the text and the second text, and leaves the entry itself as it was. The last
    // argument is not recorded, so no test here can check it.
    std::expected<void, std::string> update_transcription(std::int64_t id, std::string text,
                                                          std::optional<std::string> post,
                                                          std::optional<std::string>) const override {
        const_cast<FakeHistory*>(this)->updates.emplace_back(id, std::move(text), std::move(post));
        return {};
    }
};

// Stands in for the cloud without a network. It notes the sample count of each piece and numbers
// its answers in the order sent, so a test can see both how a take was cut and whether the texts
// were joined in order.
class FakeCloud final : public jobs::JobCloud {
public:
    std::vector<std::size_t> sent;
    std::optional<std::string> answer;  // every piece's text when set
    void fresh_access_token() override {}
    std::expected<void, std::string> connect() override { return {}; }
    // Cuts at fixed steps, with std::min holding the last piece inside the take: 1300 s gives
    // starts at 0, 600 and 1200 s and lengths of 600, 600 and 100 s. An empty take gives no
    // pieces.
    std::vector<std::vector<float>> split_long_take(const std::vector<float>& s) override {
        std::vector<std::vector<float>> out;
        for (std::size_t at = 0; at < s.size(); at += 600 * kSecond)
            out.emplace_back(s.begin() + at, s.begin() + std::min(s.size(), at + 600 * kSecond));
        return out;
    }
    std::expected<jobs::CloudPiece, std::string> transcribe_piece(const std::vector<float>& p) override {
        // Noted before the answer is built, so the first piece is "del1" and not "del0".
        sent.push_back(p.size());
        if (answer) return jobs::CloudPiece{*answer, 0};
        return jobs::CloudPiece{"del" + std::to_string(sent.size()), 0};
    }
    // Hands the text back unchanged, so what reaches the history is the queue's own joining.
    std::string after_cloud(const std::string& text, int) override { return text; }
};

class JobsTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        detectors = vad.factory();
        settings.sorvi.engine.pair_marks = false;
        settings.selected_language = "en";
        history = std::make_shared<FakeHistory>();
        history->dir = dir.path();
        cloud = std::make_shared<FakeCloud>();
        make();
        // A fatal failure in SetUp keeps the test body from running, so no test meets the queue
        // pointer while it is still null.
        ASSERT_TRUE(manager->load_model(kWordsModel));
        jobs::JobWorld w;
        w.manager = manager;
        w.history = history;
        w.cloud = cloud;
        w.events = &events;
        // Read afresh at each call, which lets a test change the tray state while a job is waiting
        // on it.
        w.tray_state = [this] { return tray.load(); };
        queue = std::make_unique<jobs::TranscriptionJobQueue>(std::move(w));
    }
    void TearDown() override {
        // The queue goes first: it shares ownership of the manager, points at the fixture's events
        // and calls back into this object, so it must not outlive what the base TearDown takes
        // down.
        queue.reset();
        ManagerTest::TearDown();
    }
    // A stored take of n seconds under this name.
    std::int64_t stored(const std::string& name, std::size_t seconds, std::int64_t id) {
        return stored(name, std::vector<float>(seconds * kSecond, 0.25f), id);
    }
    // Writes the WAV file and files an entry under the given id, replacing one already there. No
    // event is sent and nothing is queued; a test does that itself or calls run_job directly.
    std::int64_t stored(const std::string& name, const std::vector<float>& audio, std::int64_t id) {
        EXPECT_TRUE(audio_toolkit::audio::utils::write_wav_file(dir.path() / name, audio));
        jobs::HistoryEntry e;
        e.id = id;
        e.file_name = name;
        history->entries[id] = e;
        return id;
    }
    // Flattens the job events, in the order sent, to strings such as "1:queued", "1:running:0" and
    // "1:finished". The percentage is added when the payload carries one, so whole sequences can
    // be compared at once.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& p : events.payloads("transcription-job")) {
            std::string s = std::to_string(p["entry_id"].get<std::int64_t>()) + ":" + p["status"]["state"].get<std::string>();
            if (p["status"].contains("percent")) s += ":" + std::to_string(p["status"]["percent"].get<int>());
            out.push_back(s);
        }
        return out;
    }
    // Declared first and so destroyed last: the folder is still there while the other members are
    // torn down.
    platform::testing::TempDir dir;
    Detectors vad;
    std::shared_ptr<FakeHistory> history;
    std::shared_ptr<FakeCloud> cloud;
    std::unique_ptr<jobs::TranscriptionJobQueue> queue;
    // Atomic because a job on another thread reads it while the test sets it. At 0 jobs go ahead;
    // at 1 they wait.
    std::atomic<std::uint8_t> tray{0};
};

// Piece texts are joined with one space, but not at a seam that touches a
// script written without spaces.
TEST(PieceJoin, ScriptsWithoutSpacesJoinTight) {
    namespace tx = managers::transcription;
    // Pieces are trimmed and blank ones skipped, so " hei ", "", "  ", "der " gives one space and
    // not three. One side of a seam is enough to join tight, as in "hei世界", and the full stop "。"
    // and full-width letters count as such a script as well.
    struct Case {
        std::vector<std::string> pieces;
        std::string joined;
    } cases[] = {
        {{"hei", "der"}, "hei der"},
        {{" hei ", "", "  ", "der "}, "hei der"},
        {{"你好", "世界"}, "你好世界"},
        {{"こんにちは", "カタカナ"}, "こんにちはカタカナ"},
        {{"hei", "世界"}, "hei世界"},
        {{"ok。", "next"}, "ok。next"},
        {{"สวัสดี", "ครับ"}, "สวัสดีครับ"},
        {{"Ｈｉ", "x"}, "Ｈｉx"},
    };
    for (const auto& c : cases) EXPECT_EQ(tx::join_texts(c.pieces), c.joined) << c.joined;
}

TEST_F(JobsTest, StoredAudioMustBeSixteenBitIntegers) {
    // Rate and channel count are the same in each round, so the sample format is the one thing
    // left to refuse. The subtype number doubles as entry id and part of the file name, which
    // keeps the rounds apart.
    for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32}) {
        const std::string name = "orvik-" + std::to_string(subtype) + ".wav";
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | subtype;
        SNDFILE* f = sf_open((dir.path() / name).c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(f);
        std::vector<float> audio(kSecond, 0.25f);
        sf_write_float(f, audio.data(), static_cast<sf_count_t>(audio.size()));
        // Closing completes the header on disk; the job must not read the file before that.
        sf_close(f);
        jobs::HistoryEntry e;
        e.id = subtype;
        e.file_name = name;
        history->entries[subtype] = e;
        // Called directly instead of through the queue, so that the error comes back as a value
        // and not as an event.
        auto r = queue->run_job(subtype, std::make_shared<std::atomic<bool>>(false));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Failed to load audio: not a 16-bit integer WAV file") << name;
    }
    EXPECT_TRUE(history->updates.empty());
}

TEST_F(JobsTest, NoSpeechOnEitherRoute) {
    // Silence: the model hears nothing in any chunk of the local route.
    vad.speech = [](std::size_t) { return 0.0f; };
    // This blank answer is a second guard: if a chunk were run after all, it would still give no
    // text, and the check on runs() below would show that it ran.
    words->script = [](const EngineRun&) -> std::expected<Transcript, EngineError> { return said("  "); };
    stored("orvik-stille.wav", 3, 1);
    EXPECT_EQ(queue->run_job(1, std::make_shared<std::atomic<bool>>(false)).error(), "Recording contains no speech");
    EXPECT_TRUE(words->runs().empty()) << "a chunk without speech is not run";
    // A cloud answer that is only a subtitle credit contributes nothing.
    set([](settings::AppSettings& s) { s.sorvi.sky.paa = true; });
    // The same take now goes by the cloud route. The piece does get an answer here, but nothing is
    // left of it after filtering, so the job ends with the same error as silence and stores
    // nothing.
    cloud->answer = "Takk for at du så på.";
    EXPECT_EQ(queue->run_job(1, std::make_shared<std::atomic<bool>>(false)).error(), "Recording contains no speech");
    EXPECT_TRUE(history->updates.empty());
}

// A stored take is heard up to a second past its last speech: a model
// writes words into the silence after it.
TEST_F(JobsTest, ATakeIsHeardToASecondPastItsLastSpeech) {
    vad.speech = [](std::size_t at) { return at > 0 ? 0.9f : 0.05f; };  // digital silence is no speech
    // Four seconds of sound followed by 26 s of zeros. The single run must be 5 s long, 80000
    // samples: the sound plus one second, with the other 25 s cut away.
    std::vector<float> audio(4 * kSecond, 0.25f);
    audio.resize(30 * kSecond, 0.0f);
    stored("orvik-slutt.wav", audio, 1);
    words->script = [](const EngineRun&) { return said("ferdig"); };
    ASSERT_TRUE(queue->run_job(1, std::make_shared<std::atomic<bool>>(false)));
    ASSERT_EQ(words->runs().size(), 1u);
    EXPECT_EQ(words->runs()[0].len, 5 * kSecond);
    ASSERT_EQ(history->updates.size(), 1u);
}

// A job that waits for a dictation to end and is cancelled there reports
// `finished` and leaves the entry as it was.
TEST_F(JobsTest, ACancelWhileWaitingForADictation) {
    set([](settings::AppSettings& s) { s.sorvi.sky.paa = true; });
    stored("orvik-a.wav", 3, 1);
    // Set before the worker starts, or the job could get past the wait and send its piece.
    tray = 1;
    queue->enqueue(1, jobs::JobKind::retry);
    // run_next() does not return while the job waits, so it needs its own thread while this one
    // moves the clock and cancels.
    std::thread worker([&] { EXPECT_TRUE(queue->run_next()); });
    // Seeing this state proves that the job has left its queue. A cancel before that would test a
    // queued job and not a waiting one.
    const auto running = [&] {
        const auto st = states();
        return std::find(st.begin(), st.end(), "1:running:0") != st.end();
    };
    while (!running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(std::chrono::milliseconds(600));  // still waiting
    queue->cancel(1);
    // The clock is moved again and again because the worker may begin another wait just after a
    // step; the short real sleep lets it run in between.
    while (!states().empty() && states().back() != "1:finished") {
        clock->advance(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joined before the fakes are read, since neither of them has a lock.
    worker.join();
    EXPECT_EQ(states().back(), "1:finished");
    EXPECT_TRUE(cloud->sent.empty());
    EXPECT_TRUE(history->updates.empty());
}

TEST_F(JobsTest, PriorityFirstNoDuplicatesAndProgressOnlyOnChange) {
    stored("orvik-a.wav", 3, 1);
    stored("orvik-b.wav", 3, 2);
    // Four calls make two jobs: an entry already waiting is not added again, not even under the
    // other kind, and sends no second event.
    queue->enqueue(1, jobs::JobKind::file);
    queue->enqueue(1, jobs::JobKind::file);
    queue->enqueue(2, jobs::JobKind::retry);
    queue->enqueue(2, jobs::JobKind::file);
    EXPECT_TRUE(queue->jobs_pending());
    EXPECT_EQ(states(), (std::vector<std::string>{"1:queued", "2:queued"}));
    events.clear();
    ASSERT_TRUE(queue->run_next());
    ASSERT_TRUE(queue->run_next());
    EXPECT_FALSE(queue->run_next());
    EXPECT_FALSE(queue->jobs_pending());
    // Entry 2 came later but was queued as a retry, so it runs before the file job. Each
    // percentage appears once: a 3 s take goes straight from 0 to 100.
    EXPECT_EQ(states(), (std::vector<std::string>{"2:running:0", "2:running:100", "2:finished", "1:running:0",
                                                  "1:running:100", "1:finished"}));
    ASSERT_EQ(history->updates.size(), 2u);
    EXPECT_EQ(std::get<0>(history->updates[0]), 2);
}

TEST_F(JobsTest, ACancelledPieceRunsAtMostThreeTimes) {
    stored("orvik-a.wav", 3, 1);
    int runs = 0;
    words->script = [&](const EngineRun&) -> std::expected<Transcript, EngineError> {
        // Runs 1 and 2 are cancelled and run 3 answers, which makes two log lines about trying
        // again and one stored text.
        if (++runs < 3) return std::unexpected(EngineError::cancelled());
        return said("ferdig");
    };
    queue->enqueue(1, jobs::JobKind::retry);
    ASSERT_TRUE(queue->run_next());
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(log.count("A background chunk was cancelled; trying it again"), 2);
    ASSERT_EQ(history->updates.size(), 1u);

    runs = 0;
    words->script = [&](const EngineRun&) -> std::expected<Transcript, EngineError> {
        ++runs;
        return std::unexpected(EngineError::cancelled());
    };
    events.clear();
    queue->enqueue(1, jobs::JobKind::retry);
    ASSERT_TRUE(queue->run_next());
    EXPECT_EQ(runs, 3);
    // A piece that keeps being cancelled ends the job as failed, with an error. That differs from
    // a job cancelled through the queue, which ends as finished.
    EXPECT_EQ(states().back(), "1:failed");
    EXPECT_EQ(events.payloads("transcription-job").back()["status"]["error"], "transcription was cancelled");
}

TEST_F(JobsTest, TheCloudSendsPiecesOf600SecondsJoinedWithSpaces) {
    set([](settings::AppSettings& s) { s.sorvi.sky.paa = true; });
    stored("orvik-lang.wav", 1300, 1);
    queue->enqueue(1, jobs::JobKind::retry);
    ASSERT_TRUE(queue->run_next());
    EXPECT_EQ(cloud->sent, (std::vector<std::size_t>{600 * kSecond, 600 * kSecond, 100 * kSecond}));
    ASSERT_EQ(history->updates.size(), 1u);
    EXPECT_EQ(std::get<1>(history->updates[0]), "del1 del2 del3");
    // The local model is loaded in SetUp, yet the cloud route must not touch it.
    EXPECT_TRUE(words->runs().empty());
}

TEST_F(JobsTest, APlaceholderTakeGoesWhenAudioIsNotKept) {
    // Both takes are transcribed the same way; the ending of the name decides which recording is
    // removed. The ending includes the extension, as the two direct checks at the end show.
    stored("orvik-1-venter.wav", 2, 1);
    stored("orvik-file-1.wav", 2, 2);
    queue->enqueue(1, jobs::JobKind::retry);
    queue->enqueue(2, jobs::JobKind::retry);
    ASSERT_TRUE(queue->run_next());
    ASSERT_TRUE(queue->run_next());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvik-1-venter.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "orvik-file-1.wav"));
    EXPECT_TRUE(jobs::is_waiting_recording("orvik-venter.wav"));
    EXPECT_FALSE(jobs::is_waiting_recording("orvik-venter"));
}

TEST_F(JobsTest, AFileThatCannotBeTakenInSaysWhyAndLeavesNothing) {
    using F = user_errors::ImportFailure;
    // Writes into a subfolder, because the temporary folder itself serves as the recordings
    // folder. The check further down counts any plain file at the top level as something an import
    // left behind.
    const auto file = [&](const char* name, std::string_view bytes) {
        const auto p = dir.path() / "chosen" / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    std::filesystem::create_directories(dir.path() / "chosen");
    const std::filesystem::path hidden = file("hidden.wav", "RIFF");
    std::filesystem::permissions(hidden, std::filesystem::perms::none);
    // The first path is never created. The other two open well but hold plain text, and the one
    // named .mp3 shows that an audio extension is not enough.
    const struct {
        std::filesystem::path path;
        F kind;
        std::string_view head;
    } cases[] = {
        {dir.path() / "chosen" / "gone.wav", F::NotOpened, "Failed to open "},
        {file("notater.txt", "Handleliste: melk, brød og kaffe.\n"), F::NotMedia, "Not a supported audio or video file: "},
        {file("tom.mp3", "not an mp3 at all, only text"), F::NotMedia, "Not a supported audio or video file: "},
    };
    for (const auto& c : cases) {
        auto r = queue->import_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
        // Just the start is compared, since the rest of the text may vary with the path or the
        // system.
        EXPECT_TRUE(r.error().text.starts_with(c.head)) << r.error().text;
    }
    // Root can read a file whatever its permissions, so this case has meaning for an ordinary user
    // alone.
    if (::geteuid() != 0) {
        auto r = queue->import_file(hidden);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, F::NotOpened) << r.error().text;
    }
    // A WAV file with a header and no samples.
    const std::filesystem::path empty = dir.path() / "chosen" / "tom.wav";
    ASSERT_TRUE(audio_toolkit::audio::utils::write_wav_file(empty, std::vector<float>{}));
    auto none = queue->import_file(empty);
    ASSERT_FALSE(none);
    // The file opens and is recognised as audio, so the reason must be the missing sound and not
    // NotMedia.
    EXPECT_EQ(none.error().kind, F::NoAudio) << none.error().text;
    // Nothing was kept in the recordings folder, and nothing was queued.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.is_directory()) << entry.path();
    EXPECT_TRUE(history->entries.empty());
    // The page's lines say why, in either language, never the decoder's text.
    for (F kind : {F::NoDecoder, F::NotOpened, F::NotMedia, F::NoAudio, F::Unsupported, F::Damaged, F::NotKept}) {
        const std::string nb = user_errors::import_error_text("nb", kind), en = user_errors::import_error_text("en", kind);
        EXPECT_NE(nb, en);
        // The internal error texts start with "Failed", as the cases above show; finding that word
        // in the Norwegian line would mean that one had leaked through.
        EXPECT_EQ(nb.find("Failed"), std::string::npos);
    }
}

TEST_F(JobsTest, NamesAndPaths) {
    // Only a plain name is joined to the recordings folder.
    for (const char* bad : {"../elsewhere.wav", "/etc/passwd", "..", ".", "a/b.wav"}) {
        jobs::HistoryEntry e;
        e.id = 7;
        e.file_name = bad;
        history->entries[7] = e;
        auto r = queue->run_job(7, std::make_shared<std::atomic<bool>>(false));
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("Failed to load audio: ")) << bad;
    }
    EXPECT_EQ(queue->run_job(8, std::make_shared<std::atomic<bool>>(false)).error(), "History entry 8 not found");

    // Two imports in one millisecond keep both recordings.
    const std::filesystem::path source = dir.path() / "kilde.wav";
    ASSERT_TRUE(audio_toolkit::audio::utils::write_wav_file(source, std::vector<float>(kSecond, 0.1f)));
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto e = queue->import_file(source);
        ASSERT_TRUE(e) << e.error().text;
        names.push_back(e->file_name);
        EXPECT_EQ(e->source_name, "kilde.wav");
    }
    // std::unique compares neighbours, so equal names must first be brought together: "a", "b",
    // "a" would pass unsorted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    for (const auto& n : names) EXPECT_TRUE(std::filesystem::exists(dir.path() / n)) << n;
    // A finished import must leave no .partial file beside the recordings.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".partial"));
}

}  // namespace
}  // namespace test::transcription
