// The meeting job from a queued recording to its final status: the outcome
// and audio tables, the silence check, the name words, the cloud steps, the
// transcript in cloud parts and the minutes step.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <deque>
#include <fstream>
#include <map>

#include "mote/mote_fixture.h"
#include "platform/base/damaged_file.h"
#include "platform/base/private_file.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/referat/sky/leverandor.h"
#include "sorvi/mote/steg.h"
#include "sorvi_text/credits.h"
#include "sorvi/polish/model/model.h"

namespace sorvi::mote {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Status. A failed comparison then shows the status as JSON text instead of raw bytes.
inline void PrintTo(const Status& s, std::ostream* os) {
    *os << strict_json::dump(strict_json::Codec<Status>::write(s));
}
}  // namespace sorvi::mote

namespace fs = std::filesystem;
using namespace sorvi::mote;
using mote_test::meeting;
namespace mw = managers::transcription::meeting;
namespace sky = sorvi::sky;

namespace {

// The real file layer, except that renames onto one file name fail with ENOSPC.
class FailRenameTo final : public platform::FileLayer {
public:
    explicit FailRenameTo(std::string_view name) : name_(name) {}
    int open_exclusive(const fs::path& p, unsigned mode, int* fd) override { return in_->open_exclusive(p, mode, fd); }
    int write(int fd, const char* d, size_t n, size_t* w) override { return in_->write(fd, d, n, w); }
    int fsync(int fd) override { return in_->fsync(fd); }
    int close(int fd) override { return in_->close(fd); }
    int rename(const fs::path& a, const fs::path& b) override {
        // The error number is the return value itself. A new file can still be opened, written and
        // synced under another name; only the step that would put it in place fails, so an older
        // file of that name stays as it was.
        return b.filename() == name_ ? ENOSPC : in_->rename(a, b);
    }
    int unlink(const fs::path& p) override { return in_->unlink(p); }
    int fsync_dir(const fs::path& d) override { return in_->fsync_dir(d); }
    int open_file(const fs::path& p, int f, unsigned m, int* fd) override { return in_->open_file(p, f, m, fd); }
    int pwrite(int fd, const char* d, size_t n, std::uint64_t o, size_t* w) override { return in_->pwrite(fd, d, n, o, w); }

private:
    std::string name_;
    std::shared_ptr<platform::FileLayer> in_ = platform::posix_file_layer();
};

// `n` samples of a steady tone, louder than the silence level.
std::vector<short> tone(std::size_t n, short level = 2000) {
    // A square wave with a period of 32 samples, 500 Hz at 16 kHz: by default samples 0 to 15 are
    // 2000 and 16 to 31 are -2000. Its strength is even throughout, so a stretch that a test sets
    // to zero is the only quiet spot.
    std::vector<short> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = short((i % 32) < 16 ? level : -level);
    return s;
}

// Gives exactly n words, and an empty string for 0; the tests rely on this at the limit of 100
// words. Every seventh word is "slutt.", so the text has sentence ends: n = 14 gives two
// sentences.
std::string words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string(i % 7 == 6 ? "slutt." : "ord");
    return s;
}

referat::Referat minutes(std::uint64_t kall, std::uint64_t feil, referat::Motor motor = referat::Motor::Lokal) {
    referat::Referat r;
    r.sammendrag = "Kort møte.";
    r.logg.kall = kall;
    r.logg.kall_feil = feil;
    r.motor = motor;
    return r;
}

// Runs the real job over files in a temporary folder, with the engines swapped for hooks. The
// hooks read the fixture's fields when called, so a test can change a field right up to the run.
// `app.jobb` and `hooks` share one object, which is why a hook replaced after SetUp reaches the
// job too.
struct MeetingJob : mote_test::MeetingFolder {
    std::shared_ptr<jobb::JobbHooks> hooks = std::make_shared<jobb::JobbHooks>();
    std::string worker_text = words(150);
    int worker_calls = 0;
    int local_minute_calls = 0;
    int speaker_calls = 0;
    std::optional<std::string> owner;
    bool local_model = false;
    // Three states: on, off, and none for a switch without an answer. The job's hook gets the
    // value as it is, while sky_in_use turns none into false.
    std::optional<bool> sky_switch = true;

    void SetUp() override {
        MeetingFolder::SetUp();
        jobb::reset_queue();
        app.jobb = hooks;
        app.signed_in_owner = [this] { return owner; };
        app.llama_server = [] { return std::optional<fs::path>("/bin/true"); };
        app.sky_in_use = [this] { return sky_switch.value_or(false); };
        hooks->sky_switch = [this] { return sky_switch; };
        hooks->local_engine_ready = [] { return true; };
        // Takes the place of the speech engine: it reports half of the work done, then returns
        // `worker_text` as the transcript. `worker_calls` lets a test show that the engine was not
        // started at all.
        hooks->run_worker = [this](mw::MeetingAudio, std::uint64_t, mw::MeetingHooks& h)
            -> std::optional<mw::MeetingOutcome> {
            ++worker_calls;
            h.progress(30, 60);
            mw::MeetingTranscript t;
            t.text = worker_text;
            t.model = "nb-whisper-medium-q5_0";
            t.audio_s = 120;
            return mw::MeetingOutcome(t);
        };
        hooks->local_minutes = [this](const polish::sidecar::ServerSpec&, const std::function<bool()>& proceed,
                                      std::vector<TranskriptLinje>, const referat::MinutesContext&)
            -> std::optional<referat::Referat> {
            ++local_minute_calls;
            if (!proceed()) return minutes(0, 0);
            return minutes(2, 0);
        };
        hooks->label_speakers = [this](const fs::path&, const std::vector<TranskriptLinje>&) { ++speaker_calls; };
    }
    void TearDown() override { jobb::reset_queue(); }

    // The file only has to exist at this path, since the local_minutes hook makes the minutes.
    // Without it the local route ends in "ingen_modell".
    void with_local_minutes_model() {
        auto p = polish::model::dizudiv_model_path(tmp.path(), kMinutesModelFile);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "gguf";
    }
    // A queued meeting of two sounding tracks.
    fs::path put_recorded(MoteMeta m, std::size_t samples = 32000) {
        auto d = put(m);
        mote_test::write_samples(d / lagring::kMicTrack, tone(samples));
        mote_test::write_samples(d / lagring::kSystemTrack, std::vector<short>(samples, 0));
        return d;
    }
    // Runs the job on the calling thread and returns what it left on disk. If the meta cannot be
    // read, the test fails but goes on with an empty one instead of dereferencing nothing.
    MoteMeta run(const std::string& id) {
        jobb::run_one(app, id);
        auto m = lagring::read_meta(dir(id));
        EXPECT_TRUE(m);
        return m.value_or(MoteMeta{});
    }
    bool has_audio(const std::string& id) const {
        return fs::exists(dir(id) / lagring::kMicTrack) || fs::exists(dir(id) / lagring::kSystemTrack);
    }
};

MoteMeta long_meeting(std::string id) {
    auto m = meeting(std::move(id));
    m.varighet_s = 600;
    return m;
}

}  // namespace

// Each row runs the whole job on a meeting that would end as ferdig but for what `prepare`
// changes. The audio goes when the meeting is done, or when a retry too finds no speech. The other
// endings here keep it for a new try, and behold_lyd keeps it in both of those cases as well.
TEST_F(MeetingJob, EachOutcomeSetsItsStatusAndKeepsOrLetsGoOfTheAudio) {
    struct Case {
        std::string name;
        std::function<void(MoteMeta&, MeetingJob&)> prepare;
        Status status;
        bool audio_kept;
    };
    // Both limits include their own value: 59.9 s or 99 words is too short, 60.0 s with 100 words
    // is done. An error returned by the worker ends in "tale_feil", while an exception ends in
    // "referat_feil" even when thrown in the speech step.
    const std::vector<Case> cases = {
        {"owner marker, nobody signed in",
         [](MoteMeta&, MeetingJob& j) { j.owner.reset(); }, Status::venter("konto"), true},
        {"no line", [](MoteMeta&, MeetingJob& j) { j.worker_text = ""; }, Status::feilet("ingen_tale"), true},
        {"no line after a retry",
         [](MoteMeta& m, MeetingJob& j) {
             j.worker_text = "";
             m.nytt_forsok = true;
         },
         Status::feilet("ingen_tale"), false},
        {"no line after a retry, audio kept",
         [](MoteMeta& m, MeetingJob& j) {
             j.worker_text = "";
             m.nytt_forsok = true;
             m.behold_lyd = true;
         },
         Status::feilet("ingen_tale"), true},
        {"59.9 s", [](MoteMeta& m, MeetingJob&) { m.varighet_s = 59.9; }, Status::feilet("for_kort"), true},
        {"99 words", [](MoteMeta&, MeetingJob& j) { j.worker_text = words(99); }, Status::feilet("for_kort"), true},
        {"99 words, audio kept",
         [](MoteMeta& m, MeetingJob& j) {
             j.worker_text = words(99);
             m.behold_lyd = true;
         },
         Status::feilet("for_kort"), true},
        {"60.0 s and 100 words",
         [](MoteMeta& m, MeetingJob& j) {
             m.varighet_s = 60.0;
             j.worker_text = words(100);
         },
         Status::ferdig(), false},
        {"done, audio kept", [](MoteMeta& m, MeetingJob&) { m.behold_lyd = true; }, Status::ferdig(), true},
        {"worker error", [](MoteMeta&, MeetingJob& j) {
             j.hooks->run_worker = [](mw::MeetingAudio, std::uint64_t, mw::MeetingHooks&) {
                 return std::optional<mw::MeetingOutcome>(std::unexpected(mw::MeetingStop{false, "engine"}));
             };
         },
         Status::feilet("tale_feil"), true},
        {"a panic", [](MoteMeta&, MeetingJob& j) {
             j.hooks->run_worker = [](mw::MeetingAudio, std::uint64_t, mw::MeetingHooks&)
                 -> std::optional<mw::MeetingOutcome> { throw std::runtime_error("boom"); };
         },
         Status::feilet("referat_feil"), true},
    };
    with_local_minutes_model();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `prepare` may have changed the owner, the text or the worker in the row before. Queue,
        // owner and text are therefore set back first, and the worker at the end of each row.
        MeetingJob::TearDown();
        owner = "user-1";
        worker_text = words(150);
        auto saved_worker = hooks->run_worker;
        std::string id = "20261216-1200" + std::to_string(10 + n++);
        auto m = long_meeting(id);
        c.prepare(m, *this);
        auto d = put_recorded(m);
        // The marker ties the folder to "user-1". With that user signed in the job goes on; with
        // nobody signed in it has to wait and leave the audio alone.
        ASSERT_TRUE(sorvi::eier::write_owner_file(d, "user-1"));
        auto after = run(id);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(has_audio(id), c.audio_kept);
        // Flag and files have to agree: delete_audio does nothing once lyd_slettet is set, so a
        // flag set too early would leave a track behind.
        EXPECT_EQ(after.lyd_slettet, !c.audio_kept);
        EXPECT_FALSE(jobb::working_on());
        if (c.status == Status::ferdig()) {
            EXPECT_TRUE(fs::exists(d / jobb::kMinutesFile));
            ASSERT_TRUE(after.tider);
            EXPECT_EQ(after.tider->modell, "nb-whisper-medium-q5_0");
        }
        hooks->run_worker = saved_worker;
    }
}

// Without a marker there is no owner to compare with, so the missing sign-in does not hold the
// meeting back.
TEST_F(MeetingJob, AMeetingWithoutAnOwnerMarkerIsProcessedWhileNobodyIsSignedIn) {
    with_local_minutes_model();
    put_recorded(long_meeting("20261216-120000-aaaa"));
    EXPECT_EQ(run("20261216-120000-aaaa").status, Status::ferdig());
}

TEST_F(MeetingJob, APanicDoesNotStopTheThreadFromTheNextMeeting) {
    with_local_minutes_model();
    put_recorded(long_meeting("20261216-120000-aaaa"));
    put_recorded(long_meeting("20261216-120000-bbbb"));
    auto real = hooks->run_worker;
    // `real` is a copy taken before the hook is replaced; calling hooks->run_worker from in here
    // would enter this wrapper again. The counter is 0 only for the first meeting, so the second
    // gets the working engine.
    hooks->run_worker = [&](mw::MeetingAudio a, std::uint64_t t, mw::MeetingHooks& h) {
        if (worker_calls++ == 0) throw std::runtime_error("boom");
        return real(std::move(a), t, h);
    };
    jobb::enqueue("20261216-120000-aaaa");
    jobb::enqueue("20261216-120000-bbbb");
    platform::CancellationToken stop;
    std::thread t([&] { jobb::run_job(app, stop); });
    // An empty queue alone is not enough, as the second meeting may have been taken and still be
    // running. The wait also asks for no running job and the final status. It gives up after 2000
    // sleeps of 2 ms, and the expectations then report the failure.
    for (int i = 0; i < 2000 && !(jobb::queued().empty() && !jobb::working_on() &&
                                   lagring::read_meta(dir("20261216-120000-bbbb"))->status == Status::ferdig());
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.cancel();
    t.join();
    EXPECT_EQ(lagring::read_meta(dir("20261216-120000-aaaa"))->status, Status::feilet("referat_feil"));
    EXPECT_EQ(lagring::read_meta(dir("20261216-120000-bbbb"))->status, Status::ferdig());
}

// The two tracks are added sample by sample: 2 + 2 = 4 is sound and 2 + 1 = 3 is silence, with
// negative sums judged by their size. One sample at the limit is enough, however long the rest is
// quiet.
TEST_F(MeetingJob, TheSilenceCheckHearsAMixedMagnitudeOfFourAndNotThree) {
    struct Case {
        std::vector<short> mic, sys;
        jobb::Lyd expected;
    };
    std::vector<short> zeros(50'000, 0);
    auto at = [&](std::vector<short> v, std::size_t i, short s) {
        v[i] = s;
        return v;
    };
    const std::vector<Case> cases = {
        {zeros, zeros, jobb::Lyd::silence},
        {at(zeros, 40'000, 2), at(zeros, 40'000, 2), jobb::Lyd::sound},
        {at(zeros, 40'000, -2), at(zeros, 40'000, -2), jobb::Lyd::sound},
        {at(zeros, 40'000, 2), at(zeros, 40'000, 1), jobb::Lyd::silence},
        {at(zeros, 40'000, 3), at(zeros, 40'000, 3), jobb::Lyd::sound},
        // Sound past the end of the shorter track still counts.
        {std::vector<short>(10, 0), at(std::vector<short>(980'000, 0), 970'000, 9), jobb::Lyd::sound},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto d = put(meeting("20261216-1200" + std::to_string(10 + i)));
        mote_test::write_samples(d / lagring::kMicTrack, cases[i].mic);
        mote_test::write_samples(d / lagring::kSystemTrack, cases[i].sys);
        EXPECT_EQ(jobb::silence_check(d), cases[i].expected);
    }
    // With no track at all the answer is `unknown`, so that such a meeting can fail as "ingen_lyd"
    // and not as "stille".
    EXPECT_EQ(jobb::silence_check(put(meeting("20261216-120099-none"))), jobb::Lyd::unknown);
}

// The silence is found before the speech engine starts, so worker_calls stays 0. Unlike most
// failures this one lets go of the audio at once, as there is nothing in it to try again; the
// timings are still written.
TEST_F(MeetingJob, SilentTracksFailStilleAndLoseTheirAudioWithoutATranscription) {
    auto m = long_meeting("20261216-120000-aaaa");
    auto d = put(m);
    mote_test::write_samples(d / lagring::kMicTrack, std::vector<short>(40'000, 0));
    mote_test::write_samples(d / lagring::kSystemTrack, std::vector<short>(40'000, 0));
    auto after = run(m.id);
    EXPECT_EQ(after.status, Status::feilet("stille"));
    EXPECT_TRUE(after.lyd_slettet);
    EXPECT_FALSE(has_audio(m.id));
    EXPECT_EQ(worker_calls, 0);
    ASSERT_TRUE(after.tider);
}

// A meeting with its transcript on disk goes straight to the minutes: no silence check and no
// speech engine. As the speaker file is there too, the labelling is not repeated either.
TEST_F(MeetingJob, MissingTracksFailIngenLydAndAnExistingTranscriptSkipsBothChecks) {
    auto none = long_meeting("20261216-120000-none");
    put(none);
    EXPECT_EQ(run(none.id).status, Status::feilet("ingen_lyd"));

    with_local_minutes_model();
    auto m = long_meeting("20261216-120000-aaaa");
    auto d = put(m);
    mote_test::write_samples(d / lagring::kMicTrack, std::vector<short>(40'000, 0));  // silent, yet not checked
    std::vector<TranskriptLinje> lines = referat::tekst::build_lines(words(120), {}, 60);
    ASSERT_TRUE(platform::write_private_file(d / lagring::kTranscriptFile, lagring::join_transcript_lines(lines)));
    std::ofstream(d / lagring::kSpeakersFile) << "{}";
    std::vector<TranskriptLinje> seen;
    hooks->local_minutes = [&](const polish::sidecar::ServerSpec&, const std::function<bool()>&,
                               std::vector<TranskriptLinje> l, const referat::MinutesContext&) {
        seen = l;
        return std::optional(minutes(1, 0));
    };
    EXPECT_EQ(run(m.id).status, Status::ferdig());
    EXPECT_EQ(worker_calls, 0);
    EXPECT_EQ(speaker_calls, 0);
    EXPECT_EQ(seen, lines);
}

// The stop comes while the minutes are being made. The hook still returns usable minutes, and the
// job has to throw them away: the status stays at the step it had reached, no minutes file appears
// and the tracks are left alone.
TEST_F(MeetingJob, ADeletedMeetingEndsWithoutWritingAnythingMore) {
    with_local_minutes_model();
    auto m = long_meeting("20261216-120000-aaaa");
    put_recorded(m);
    hooks->local_minutes = [&](const polish::sidecar::ServerSpec&, const std::function<bool()>& proceed,
                               std::vector<TranskriptLinje>, const referat::MinutesContext&) {
        jobb::cancel(m.id);
        EXPECT_FALSE(proceed());
        return std::optional(minutes(1, 0));
    };
    jobb::enqueue(m.id);
    // Taking the id makes it the running one, the state in which a cancel marks a job to stop
    // instead of removing it from the queue.
    ASSERT_TRUE(jobb::take_next());
    auto after = run(m.id);
    EXPECT_EQ(after.status, Status::lager_referat());
    EXPECT_FALSE(fs::exists(dir(m.id) / jobb::kMinutesFile));
    EXPECT_TRUE(has_audio(m.id));
}

// The minutes are made from the lines in memory, so the meeting can finish without its transcript
// file. The audio is then the only source for making the transcript again, and it must stay
// although behold_lyd is not set.
TEST_F(MeetingJob, TheAudioStaysWhenTheTranscriptCouldNotBeWritten) {
    with_local_minutes_model();
    auto m = long_meeting("20261216-120000-aaaa");
    put_recorded(m);
    // The layer is set for the whole process, so it has to be put back right after the run, before
    // a later test writes a file.
    privat::set_file_layer(std::make_shared<FailRenameTo>(lagring::kTranscriptFile));
    auto after = run(m.id);
    privat::set_file_layer(nullptr);
    EXPECT_EQ(after.status, Status::ferdig());
    EXPECT_TRUE(has_audio(m.id));
    EXPECT_FALSE(after.lyd_slettet);
}

// ---- name words -----------------------------------------------------------

TEST(MeetingNames, ParticipantLinesSplitAtTheFirstSeparator) {
    const auto got = jobb::parse_participants(
        "* Gunnvor Haugland: leder\r\n• Ivar Solheim – referent\n-\n  Kari Fjeldstad, økonomi, styret\nBrekkhus\n\n");
    const std::vector<jobb::Deltaker> expected = {
        {"Gunnvor Haugland", "leder"}, {"Ivar Solheim", "referent"}, {"Kari Fjeldstad", "økonomi, styret"},
        {"Brekkhus", ""}};
    EXPECT_EQ(got, expected);
    // Short names ("Ivar", "Kari") are not offered.
    EXPECT_EQ(jobb::name_words(got, {}),
              (std::vector<std::string>{"Haugland", "Solheim", "Fjeldstad", "Brekkhus"}));
}

// Marks around a word are trimmed before its length is judged, so a four-letter name with a comma
// is still too short and a lone dash leaves nothing. A hyphen inside stays. Repeats are compared
// exactly here, so the spelling in capitals counts as new, and an ordinary word such as "Møtet" is
// refused.
TEST(MeetingNames, ACandidateIsTrimmedLongEnoughUnknownAndNew) {
    struct Case {
        std::vector<std::string> offered;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {{"«Fjeldstad,"}, {"Fjeldstad"}},
        {{"Kari,"}, {}},
        {{"Åse-Marit"}, {"Åse-Marit"}},
        {{"—"}, {}},
        {{"Fjeldstad", "Fjeldstad", "FJELDSTAD"}, {"Fjeldstad", "FJELDSTAD"}},
        {{"Møtet"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> list;
        for (const auto& w : c.offered) jobb::add_name_candidate(list, w);
        EXPECT_EQ(list, c.kept) << c.offered.front();
    }
    // name_words is stricter about repeats: of three spellings that differ only in case or a
    // space, the first is kept.
    EXPECT_EQ(jobb::name_words({}, {"Vokraplan", "vokraplan", "Vokra Plan", "Ødegården"}),
              (std::vector<std::string>{"Vokraplan", "Ødegården"}));
}

// ---- cloud steps ------------------------------------------------------------

TEST_F(MeetingJob, TheRerouteMovesASkyMeetingToThisMachineOnlyWhenSkyIsOff) {
    struct Case {
        std::optional<bool> paa;
        bool local_engine;
        Vei tale, referat;
        bool moved;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, Vei::sky, Vei::lokal, true},
        {std::nullopt, false, Vei::sky, Vei::sky, false},
        {true, true, Vei::sky, Vei::sky, false},
        {false, true, Vei::lokal, Vei::lokal, false},
        {false, false, Vei::lokal, Vei::sky, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        sky_switch = c.paa;
        hooks->local_engine_ready = [&] { return c.local_engine; };
        auto m = meeting("20261216-1200" + std::to_string(10 + i));
        m.tale_vei = c.tale;
        m.referat_vei = c.referat;
        put(m);
        const auto before = events->named("sorvi-mote").size();
        EXPECT_EQ(jobb::reroute_when_sky_off(app, m), c.moved);
        EXPECT_EQ(events->named("sorvi-mote").size() - before, c.moved ? 1u : 0u);
        // Both steps end up local even if only one was set to sky, and the change has to be on
        // disk so that a restart keeps it.
        if (c.moved) {
            auto disk = lagring::read_meta(dir(m.id));
            EXPECT_EQ(disk->tale_vei, Vei::lokal);
            EXPECT_EQ(disk->referat_vei, Vei::lokal);
        }
    }
    auto m = meeting("20261216-120099-stop");
    put(m);
    jobb::stop_for_cloud(app, m, jobb::CloudStop::feilet("referat_feil"));
    EXPECT_EQ(lagring::read_meta(dir(m.id))->status, Status::feilet("referat_feil"));
}

// ---- the transcript in cloud parts -----------------------------------------

namespace {

// Adds a client and an upload that never touch the network. Each upload is recorded, then answered
// from the front of `script`; an empty script means success with 60 words. A refresh hands out the
// token "new", by which an upload shows that it was sent after one.
struct MeetingCloud : MeetingJob {
    struct Upload {
        std::size_t samples;
        bool refreshed;
    };
    std::vector<Upload> uploads;
    std::deque<std::expected<sky::TakeAnswer, sky::SkyFeil>> script;  // by upload, then successes
    int refreshes = 0;
    std::optional<sky::SkyFeil> client_error;

    void SetUp() override {
        MeetingJob::SetUp();
        hooks->sky_client = [this](bool refresh) -> std::expected<sky::SkyKlient, sky::SkyFeil> {
            if (refresh) ++refreshes;
            if (client_error) return std::unexpected(*client_error);
            return sky::SkyKlient{"http://127.0.0.1:9/v1/diktat", refresh ? "new" : "old"};
        };
        hooks->send_part = [this](const sky::SkyKlient& k, std::string wav, sky::Duration,
                                  const std::optional<std::string>&) -> std::expected<sky::TakeAnswer, sky::SkyFeil> {
            // The WAV header takes 44 bytes and a sample two, so 160044 bytes count as 80000
            // samples.
            uploads.push_back({(wav.size() - 44) / 2, k.token == "new"});
            if (script.empty()) return sky::TakeAnswer{words(60)};
            auto a = script.front();
            script.pop_front();
            return a;
        };
    }
    fs::path put_cloud(std::string id, std::vector<short> mic) {
        auto m = long_meeting(std::move(id));
        m.tale_vei = Vei::sky;
        auto d = put(m);
        mote_test::write_samples(d / lagring::kMicTrack, mic);
        return d;
    }
    // The meta is read afresh, as a new run would do. The result's first alternative is an
    // optional: lines when the transcript was made, nothing when the run stopped with its status
    // already on disk. `t` comes from the caller, so timings can carry over between runs.
    jobb::CloudResult transcribe(const std::string& id, MoteMeta& m, Tider& t) {
        m = *lagring::read_meta(dir(id));
        return jobb::transcribe_cloud(app, id, dir(id), m, {}, t);
    }
};

std::vector<short> with_quiet(std::size_t n, std::size_t quiet_at, std::size_t quiet_len) {
    auto s = tone(n);
    for (std::size_t i = quiet_at; i < quiet_at + quiet_len && i < n; ++i) s[i] = 0;
    return s;
}

}  // namespace

// A window is ten frames of 480 samples (300 ms), and the cut falls in its middle, 2400 samples
// in. Frame 3333 starts at 1,599,840 and has 160 loud samples; the next window would have 320
// after the quiet, so the cut is 1,602,240. In the flat buffer the first window searched wins:
// frame 3000, at 90 s, gives 1,442,400.
TEST(MeetingCut, TheCutLandsInTheQuietestWindowAndTheEarlierOfTwoEqualOnes) {
    std::vector<float> buf(1'920'001, 0.5f);
    for (std::size_t i = 1'600'000; i < 1'604'800; ++i) buf[i] = 0;  // 300 ms at 100 s
    // The quietest window starts at frame 3333 (160 loud samples left in it).
    EXPECT_EQ(jobb::cut_point(buf), 3333u * 480u + 2'400u);
    std::vector<float> flat(1'920'001, 0.5f);
    EXPECT_EQ(jobb::cut_point(flat), 3000u * 480u + 2'400u);
}

// 120 s are 1,920,000 samples, and audio of up to that length goes as one part. Longer audio is
// cut, and a remainder under 4,800 samples (0.3 s) is dropped: 4,799 gives one upload, 4,800 gives
// two. After success the saved parts are gone, as nothing is left to resume.
TEST_F(MeetingCloud, PartsAreCutAtTwoMinutesAndATinyRemainderIsNotSent) {
    struct Case {
        std::size_t samples;
        std::vector<std::size_t> parts;
        std::size_t quiet_at;
    };
    const std::vector<Case> cases = {
        {1'600'000, {1'600'000}, 1'600'000},
        {1'920'000, {1'920'000}, 1'600'000},
        {2'080'000, {1'602'240, 477'760}, 1'600'000},  // 130 s, cut in the quiet at 100 s
        // The latest possible cut, at 119.85 s, leaves a remainder of 4,799 or 4,800 samples.
        {1'917'600 + 4'799, {1'917'600}, 1'915'200},
        {1'917'600 + 4'800, {1'917'600, 4'800}, 1'915'200},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        uploads.clear();
        std::string id = "20261216-1200" + std::to_string(10 + i);
        put_cloud(id, with_quiet(cases[i].samples, cases[i].quiet_at, 4'800));
        MoteMeta m;
        Tider t;
        auto r = transcribe(id, m, t);
        ASSERT_TRUE(std::holds_alternative<std::optional<std::vector<TranskriptLinje>>>(r));
        EXPECT_TRUE(std::get<0>(r).has_value());
        std::vector<std::size_t> sizes;
        for (auto& u : uploads) sizes.push_back(u.samples);
        EXPECT_EQ(sizes, cases[i].parts);
        EXPECT_EQ(t.modell, "sky");
        EXPECT_TRUE(fs::exists(dir(id) / lagring::kTranscriptFile));
        EXPECT_FALSE(fs::exists(dir(id) / lagring::kPartsFile));
    }
}

// A 401 is tried once more with a refreshed client, and a second one waits for the account.
// Failures that may pass by themselves wait for the net, the others end in "tale_feil". Among the
// server errors 500 and 503 wait, but 501 does not.
TEST_F(MeetingCloud, EachCloudFailureEndsInItsStatus) {
    using F = sky::SkyFeil;
    using K = F::Kind;
    struct Case {
        std::vector<std::expected<sky::TakeAnswer, F>> answers;
        std::optional<Status> status;  // none: the transcript was made
        int refreshes;
    };
    const auto ok = sky::TakeAnswer{words(60)};
    const std::vector<Case> cases = {
        {{std::unexpected(F::http(401)), ok}, std::nullopt, 1},
        {{std::unexpected(F::http(401)), std::unexpected(F::http(401))}, Status::venter("konto"), 1},
        {{std::unexpected(F::http(429))}, Status::venter("nett"), 0},
        {{std::unexpected(F::http(500))}, Status::venter("nett"), 0},
        {{std::unexpected(F::http(503))}, Status::venter("nett"), 0},
        {{std::unexpected(F::http(501))}, Status::feilet("tale_feil"), 0},
        {{std::unexpected(F::http(404))}, Status::feilet("tale_feil"), 0},
        {{std::unexpected(F::of(K::Nett))}, Status::venter("nett"), 0},
        {{std::unexpected(F::of(K::Tidsavbrudd))}, Status::venter("nett"), 0},
        {{std::unexpected(F::of(K::Format))}, Status::feilet("tale_feil"), 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        uploads.clear();
        refreshes = 0;
        script.assign(cases[i].answers.begin(), cases[i].answers.end());
        std::string id = "20261216-1200" + std::to_string(10 + i);
        put_cloud(id, tone(80'000));
        MoteMeta m;
        Tider t;
        auto r = transcribe(id, m, t);
        auto& lines = std::get<0>(r);
        EXPECT_EQ(refreshes, cases[i].refreshes);
        if (cases[i].status) {
            EXPECT_FALSE(lines);
            EXPECT_EQ(lagring::read_meta(dir(id))->status, *cases[i].status);
            EXPECT_TRUE(has_audio(id));
        } else {
            EXPECT_TRUE(lines && !lines->empty());
            // The last upload has to carry the new token; a retry with the old client would not
            // show that the refresh was used.
            EXPECT_TRUE(uploads.back().refreshed);
        }
    }
    client_error = F::of(K::IngenKonto);
    put_cloud("20261216-120099-none", tone(80'000));
    MoteMeta m;
    Tider t;
    transcribe("20261216-120099-none", m, t);
    EXPECT_EQ(lagring::read_meta(dir("20261216-120099-none"))->status, Status::venter("konto"));
}

// 6,000,000 samples are 375 s, more than three parts of at most 120 s can hold. The third upload
// gets a 503, and the two parts before it are already saved and must not be sent again.
TEST_F(MeetingCloud, ARunStoppedAtPartThreeResumesFromTheSavedParts) {
    const std::string id = "20261216-120000-aaaa";
    // Four parts: quiet spots at 100 s, 220 s and 340 s.
    auto mic = tone(6'000'000);
    for (std::size_t at : {1'600'000ul, 3'520'000ul, 5'440'000ul})
        for (std::size_t i = at; i < at + 4'800; ++i) mic[i] = 0;
    put_cloud(id, mic);
    const auto ok = sky::TakeAnswer{words(60)};
    script = {ok, ok, std::unexpected(sky::SkyFeil::http(503))};
    MoteMeta m;
    Tider t;
    transcribe(id, m, t);
    EXPECT_EQ(lagring::read_meta(dir(id))->status, Status::venter("nett"));
    auto saved = jobb::read_parts(dir(id));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 2u);
    // A part begins where the one before it ended; a saved part that does not is taken as not
    // fitting, as the end of this test shows.
    EXPECT_DOUBLE_EQ((*saved)[1].start_s, (*saved)[0].slutt_s);

    uploads.clear();
    script.clear();
    std::vector<std::uint8_t> progress;
    events->sent.clear();
    t.tale_s = 5.0;
    auto r = transcribe(id, m, t);
    ASSERT_TRUE(std::get<0>(r));
    // Parts 1 and 2 come from the file; the progress starts at part 2's end.
    ASSERT_EQ(uploads.size(), 2u);
    // The first event already counts the saved parts. If part 2 ended at 220 s, 3,520,000 of
    // 6,000,000 samples would be 58.67 percent, told as 58.
    auto first = events->named("sorvi-mote").front().payload;
    EXPECT_EQ(first["status"]["steg"], "skriver");
    EXPECT_EQ(first["status"]["prosent"], int(std::floor((*saved)[1].slutt_s * 16000 / 6'000'000 * 100)));
    EXPECT_GE(t.tale_s, 5.0);
    EXPECT_FALSE(fs::exists(dir(id) / lagring::kPartsFile));

    // A saved part 2 that starts 0.02 s off is dropped with what follows.
    std::vector<jobb::DelTekst> shifted = {*saved->begin(), (*saved)[1]};
    // 0.02 s are 320 samples, too far off for rounding. Only part 1 is then used, and parts 2, 3
    // and 4 are sent: three uploads.
    shifted[1].start_s += 0.02;
    ASSERT_TRUE(platform::write_private_file(dir(id) / lagring::kPartsFile, jobb::parts_text(shifted)));
    fs::remove(dir(id) / lagring::kTranscriptFile);
    uploads.clear();
    transcribe(id, m, t);
    EXPECT_EQ(uploads.size(), 3u);
}

// A damaged "deler.json" (cut inside its third part, its second garbled, a
// byte of its second that is no UTF-8): each part that still reads is not
// uploaded again, the file is kept aside byte for byte before it is written
// anew, and the damage is told.
TEST_F(MeetingCloud, ADamagedPartsFileKeepsEachPartThatStillReads) {
    const std::string id = "20261216-120000-aaaa";
    auto mic = tone(6'000'000);
    for (std::size_t at : {1'600'000ul, 3'520'000ul, 5'440'000ul})
        for (std::size_t i = at; i < at + 4'800; ++i) mic[i] = 0;
    // Three parts are saved before the damage. `kept` counts those that still read, and `uploaded`
    // the rest of the four: the cut loses the third, the garbling the second, the single byte
    // none. A hole does not cost the part after it, so "Tre" stays in its place while "Fire" fills
    // the gap.
    struct Case {
        const char* damage;
        std::size_t kept, uploaded;
        std::string said;  // the transcript's lines
    } cases[] = {
        {"cut", 2, 2, "En. To. Fire. Fire.|"},
        {"garbled", 2, 2, "En. Fire. Tre. Fire.|"},
        {"one_byte", 3, 1, "En. T\xEF\xBF\xBD. Tre. Fire.|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // The damage reports are kept for the whole process; without this reset the single report
        // expected below would be joined by those of earlier rows.
        platform::damaged::reset_for_tests();
        fs::remove_all(dir(id));
        put_cloud(id, mic);
        script = {sky::TakeAnswer{"en"}, sky::TakeAnswer{"to"}, sky::TakeAnswer{"tre"},
                  std::unexpected(sky::SkyFeil::http(503))};
        MoteMeta m;
        Tider t;
        transcribe(id, m, t);
        const fs::path file = dir(id) / lagring::kPartsFile;
        std::string text = *platform::read_file(file);
        const std::string_view d = c.damage;
        // Leaves the opening quote and first letter of "tre", so the file ends inside a string.
        if (d == "cut") text.resize(text.find("\"tre\"") + 2);
        if (d == "garbled")
            for (std::size_t i = text.find("{", text.find("\"en\"")); i < text.find("\"to\"") + 3; ++i) text[i] = "\x01#}]\"{x"[i % 7];
        // Overwrites the o of "to" with a byte that UTF-8 text cannot hold. The part is still
        // used, with U+FFFD in place of that letter.
        if (d == "one_byte") text[text.find("\"to\"") + 2] = '\xFF';
        ASSERT_TRUE(platform::write_private_file(file, text));

        uploads.clear();
        script = {sky::TakeAnswer{"fire"}, sky::TakeAnswer{"fire"}};
        auto r = transcribe(id, m, t);
        ASSERT_TRUE(std::get<0>(r));
        EXPECT_EQ(uploads.size(), c.uploaded);
        std::string said;
        for (const auto& l : *std::get<0>(r)) said += l.text + "|";
        EXPECT_EQ(said, c.said);
        const auto told = platform::damaged::reports();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].store, "deler");
        EXPECT_EQ(told[0].kept, c.kept);
        EXPECT_EQ(platform::read_file(told[0].kept_as).value_or("<none>"), text) << "kept aside byte for byte";
    }
}

// The second answer is a subtitle credit. Its text is emptied, but the part stays with its times;
// left out, the saved parts would end at the cut and a resumed run would send that stretch again.
// Its end is 2,080,000 / 16000 = 130 s.
TEST_F(MeetingCloud, ASubtitleCreditKeepsItsPlaceWithEmptyText) {
    const std::string id = "20261216-120000-aaaa";
    put_cloud(id, with_quiet(2'080'000, 1'600'000, 4'800));
    script = {sky::TakeAnswer{words(60)}, sky::TakeAnswer{"Teksting av Nicolai Winther"}};
    hooks->sky_word_list = [] { return std::optional<std::string>("W10="); };
    MoteMeta m;
    Tider t;
    // Keep "deler.json" by failing the transcript write.
    privat::set_file_layer(std::make_shared<FailRenameTo>(lagring::kTranscriptFile));
    auto r = transcribe(id, m, t);
    privat::set_file_layer(nullptr);
    ASSERT_TRUE(std::get<0>(r));
    auto saved = jobb::read_parts(dir(id));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 2u);
    ASSERT_TRUE(sorvi_text::is_subtitle_credit("Teksting av Nicolai Winther"));
    EXPECT_EQ((*saved)[1].tekst, "");
    EXPECT_DOUBLE_EQ((*saved)[1].slutt_s, 2'080'000 / 16000.0);
}

// The order of the keys is free, but a part needs all three, and the whole has to be an array. A
// file from which no part can be read gives nothing, while damage that leaves a part readable
// still gives a value.
TEST(MeetingParts, ThePartsFileIsReadStrictly) {
    test::TempDir tmp{"i34-deler"};
    struct Case {
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {R"([{"start_s":0.0,"slutt_s":100.15,"tekst":"hei"}])", true},
        {R"([{"tekst":"hei","slutt_s":1.5,"start_s":0.0}])", true},
        {R"([{"start_s":0.0,"slutt_s":1.5}])", false},
        // A key given twice does not read whole; the part is kept as the
        // damaged file is kept aside.
        {R"([{"start_s":0.0,"start_s":0.0,"slutt_s":1.5,"tekst":""}])", true},
        {R"({"start_s":0.0})", false},
        {"[", false},
    };
    for (const auto& c : cases) {
        std::ofstream(tmp.path() / "deler.json") << c.text;
        EXPECT_EQ(jobb::read_parts(tmp.path()).has_value(), c.readable) << c.text;
    }
    EXPECT_EQ(jobb::parts_text({{0.0, 100.15, "hei"}}), R"([{"start_s":0.0,"slutt_s":100.15,"tekst":"hei"}])");
}

// ---- minutes ------------------------------------------------------------------

namespace {

// Adds sky minutes to the job. A call takes the next entry of `sky_answers`; when there are none
// left it succeeds, so a row needs to list only its failures. `refreshes` counts how often a
// renewed client was asked for.
struct MeetingMinutes : MeetingJob {
    std::vector<std::expected<referat::Referat, jobb::MinutesFailure>> sky_answers;
    int sky_calls = 0;
    int refreshes = 0;
    std::vector<Status> seen;

    void SetUp() override {
        MeetingJob::SetUp();
        hooks->sky_client = [this](bool refresh) -> std::expected<sky::SkyKlient, sky::SkyFeil> {
            if (refresh) ++refreshes;
            return sky::SkyKlient{"http://127.0.0.1:9/v1/diktat", "t"};
        };
        hooks->sky_minutes = [this](const sky::SkyKlient&, const std::vector<TranskriptLinje>&,
                                    const referat::MinutesContext&) -> std::expected<referat::Referat, jobb::MinutesFailure> {
            auto a = sky_answers.empty() ? std::expected<referat::Referat, jobb::MinutesFailure>(
                                               minutes(1, 0, referat::Motor::Claude))
                                         : sky_answers.front();
            if (!sky_answers.empty()) sky_answers.erase(sky_answers.begin());
            ++sky_calls;
            return a;
        };
    }
    // A failure carries the provider's error and the cloud code it came from. The code is left
    // empty when the cloud call worked but the content was at fault, as in the schema row below.
    static std::unexpected<jobb::MinutesFailure> cloud_fail(std::string code) {
        return std::unexpected(jobb::MinutesFailure{referat::sky::leverandor::error_of(code), code});
    }
};

}  // namespace

// A net failure goes over to the local model if there is one; without it the meeting waits. A 401
// gets one refresh, as with the speech parts, but a 500, which waits there, fails the minutes at
// once.
TEST_F(MeetingMinutes, EachMinutesOutcomeFollowsTheTable) {
    struct Case {
        std::string name;
        Vei route;
        bool local_model;
        std::vector<std::expected<referat::Referat, jobb::MinutesFailure>> sky;
        std::optional<referat::Referat> local;
        Status status;
        int refreshes;
        std::optional<referat::Motor> motor;
    };
    const std::vector<Case> cases = {
        {"local without a model", Vei::lokal, false, {}, minutes(2, 0), Status::feilet("ingen_modell"), 0, {}},
        {"local", Vei::lokal, true, {}, minutes(2, 0), Status::ferdig(), 0, referat::Motor::Lokal},
        {"every local call failed", Vei::lokal, true, {}, minutes(3, 3), Status::feilet("referat_feil"), 0, {}},
        {"local server not ready", Vei::lokal, true, {}, std::nullopt, Status::feilet("referat_feil"), 0, {}},
        {"sky", Vei::sky, false, {}, std::nullopt, Status::ferdig(), 0, referat::Motor::Claude},
        {"sky down, local model", Vei::sky, true, {cloud_fail("nett")}, minutes(2, 0), Status::ferdig(), 0,
         referat::Motor::Lokal},
        {"sky down, no local model", Vei::sky, false, {cloud_fail("nett")}, {}, Status::venter("nett"), 0, {}},
        {"sky time-out", Vei::sky, false, {cloud_fail("tidsavbrudd")}, {}, Status::venter("nett"), 0, {}},
        {"sky 401 then fine", Vei::sky, false, {cloud_fail("http_401")}, {}, Status::ferdig(), 1,
         referat::Motor::Claude},
        {"sky 401 twice", Vei::sky, false, {cloud_fail("http_401"), cloud_fail("http_401")}, {},
         Status::venter("konto"), 1, {}},
        {"sky 429", Vei::sky, false, {cloud_fail("http_429")}, {}, Status::venter("nett"), 0, {}},
        {"sky 503", Vei::sky, false, {cloud_fail("http_503")}, {}, Status::venter("nett"), 0, {}},
        {"sky 500", Vei::sky, false, {cloud_fail("http_500")}, {}, Status::feilet("referat_feil"), 0, {}},
        {"sky signed out", Vei::sky, false, {cloud_fail("ingen_konto")}, {}, Status::venter("konto"), 0, {}},
        {"sky bad address", Vei::sky, false, {cloud_fail("adresse")}, {}, Status::feilet("referat_feil"), 0, {}},
        {"sky too long", Vei::sky, false, {cloud_fail("for_lang")}, {}, Status::feilet("referat_feil"), 0, {}},
        {"sky bad answer", Vei::sky, false, {cloud_fail("format")}, {}, Status::feilet("referat_feil"), 0, {}},
        {"sky schema, no cloud failure", Vei::sky, false,
         {std::unexpected(jobb::MinutesFailure{{7, 0}, std::nullopt})}, {}, Status::feilet("referat_feil"), 0, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        refreshes = 0;
        sky_answers = c.sky;
        std::error_code ec;
        // Takes away the model of the row before, so that a row has one only when it asks for it.
        fs::remove_all(tmp.path() / "models", ec);
        if (c.local_model) with_local_minutes_model();
        hooks->local_minutes = [&](const polish::sidecar::ServerSpec&, const std::function<bool()>&,
                                   std::vector<TranskriptLinje>, const referat::MinutesContext&) { return c.local; };
        std::string id = "20261216-1200" + std::to_string(10 + i);
        auto m = long_meeting(id);
        m.referat_vei = c.route;
        auto d = put_recorded(m);
        // With a transcript in place the run starts at the minutes, and 120 words over 600 s pass
        // both limits for a meeting that is too short.
        std::vector<TranskriptLinje> lines = referat::tekst::build_lines(words(120), {}, 600);
        ASSERT_TRUE(platform::write_private_file(d / lagring::kTranscriptFile, lagring::join_transcript_lines(lines)));
        events->sent.clear();
        auto after = run(id);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(refreshes, c.refreshes);
        const bool done = c.status == Status::ferdig();
        EXPECT_EQ(has_audio(id), !done);
        EXPECT_EQ(fs::exists(d / jobb::kMinutesFile), done);
        if (c.status == Status::feilet("ingen_modell")) {
            // The missing model has to be found before the step is announced, or listeners would
            // be told of minutes that cannot be made.
            for (auto& e : events->named("sorvi-mote")) EXPECT_NE(e.payload["status"]["steg"], "lager_referat");
        }
        if (c.motor) {
            auto text = platform::read_file(d / jobb::kMinutesFile);
            ASSERT_TRUE(text);
            // The file itself names the engine behind the minutes, which shows whether a sky
            // meeting fell back to the local model.
            EXPECT_NE(text->find(c.motor == referat::Motor::Lokal ? "\"lokal\"" : "\"claude\""), std::string::npos);
            EXPECT_EQ(fs::status(d / jobb::kMinutesFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

// The switch goes off during the cloud call, which then fails on the net. On its own that failure
// means a wait for "nett", but the switch is looked at again: the meeting moves to the local
// route, where the missing model ends it.
TEST_F(MeetingMinutes, SkyTurnedOffDuringTheCloudMinutesFailsThemInsteadOfWaiting) {
    auto m = long_meeting("20261216-120000-aaaa");
    m.referat_vei = Vei::sky;
    auto d = put_recorded(m);
    ASSERT_TRUE(platform::write_private_file(
        d / lagring::kTranscriptFile,
        lagring::join_transcript_lines(referat::tekst::build_lines(words(120), {}, 600))));
    hooks->sky_minutes = [this](const sky::SkyKlient&, const std::vector<TranskriptLinje>&,
                                const referat::MinutesContext&) -> std::expected<referat::Referat, jobb::MinutesFailure> {
        sky_switch = false;
        return cloud_fail("nett");
    };
    auto after = run(m.id);
    // No local minutes model: "ingen_modell" rather than a wait for the cloud.
    EXPECT_EQ(after.status, Status::feilet("ingen_modell"));
    EXPECT_EQ(after.referat_vei, Vei::lokal);
    EXPECT_TRUE(has_audio(m.id));
}

// The second number matters for kind 3, where it is the HTTP status and becomes part of the code:
// {3, 503} gives "http_503". The other kinds here carry 0 and have a fixed word.
TEST(MeetingMinutesCodes, EachProviderFailureHasItsLogCode) {
    const std::vector<std::pair<referat::sky::SkyError, std::string>> cases = {
        {{0, 0}, "ingen_nokkel"}, {{1, 0}, "tidsavbrudd"}, {{2, 0}, "nett"}, {{3, 503}, "http_503"},
        {{4, 0}, "avslag"},       {{5, 0}, "avkuttet"},    {{6, 0}, "format"}, {{7, 0}, "skjema"},
        {{8, 0}, "vakt"},         {{9, 0}, "for_lang"},
    };
    for (const auto& [e, code] : cases) EXPECT_EQ(jobb::minutes_failure_code(e), code);
}
