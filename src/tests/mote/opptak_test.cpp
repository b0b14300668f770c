// The meeting recorder's writers and microphone sink, the free-space
// probe, a recorder killed mid-meeting and one that runs out of disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "mote/job_doubles.h"
#include "mote/mote_fixture.h"
#include "mote/recorder_child.h"
#include "sorvi/mote/opptak.h"

namespace fs = std::filesystem;
using namespace sorvi::mote;
using opptak::on_microphone_samples;

namespace {

// Sizes the result by the header's frame count and one channel, so an unfinished track yields what
// its header covers so far. A file that does not open gives an empty vector and leaves info_out
// untouched.
std::vector<short> read_all(const fs::path& p, SF_INFO* info_out = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<short> out(std::size_t(info.frames));
    sf_read_short(f, out.data(), info.frames);
    sf_close(f);
    if (info_out) *info_out = info;
    return out;
}

// A microphone sink on an open track. The shared generation and the sink's own both start at 0,
// and chunks are taken while the two agree.
struct Sink : ::testing::Test {
    test::TempDir tmp{"i34-opptak"};
    std::shared_ptr<opptak::WriterHolder> holder = std::make_shared<opptak::WriterHolder>();
    std::shared_ptr<opptak::RecorderStats> stats = std::make_shared<opptak::RecorderStats>();
    opptak::MicSink sink{holder, std::make_shared<std::atomic<std::uint64_t>>(0), 0, stats};
    fs::path track() const { return tmp.path() / "mikrofon.wav"; }
    void SetUp() override {
        auto w = opptak::create_wav(track());
        ASSERT_TRUE(w);
        holder->writer.emplace(std::move(*w));
    }
    // Sends whole chunks of 480 samples (30 ms at 16 kHz), so a count that is no multiple of 480
    // is rounded up: 500 would send 960.
    void feed(float value, std::size_t samples, bool muted = false) {
        std::vector<float> chunk(480, value);
        for (std::size_t done = 0; done < samples; done += 480) on_microphone_samples(sink, chunk, muted);
    }
};

}  // namespace

TEST_F(Sink, SamplesAreScaledTruncatedAndSaturated) {
    const std::vector<float> in{1.5f, -1.0f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f, -0.00001f, 1.0f};
    on_microphone_samples(sink, in, false);
    opptak::finish_track(*holder);
    // The scale is 32767 and the fraction is cut, not rounded: 0.5 gives 16383.5 and is stored as
    // 16383, and -0.00001 gives -0.33 and is stored as 0. 1.5 and -1.5 stop at the ends of the
    // 16-bit range, and NaN becomes 0.
    EXPECT_EQ(read_all(track()), (std::vector<short>{32767, -32767, -32768, 0, 16383, 0, 32767}));
    // The peak is taken before saturation and is not upset by the NaN.
    EXPECT_FLOAT_EQ(stats->mic_peak.load(), 1.5f);
    EXPECT_EQ(stats->mic_samples.load(), 7u);
    EXPECT_EQ(fs::status(track()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Sink, ZerosRaiseSilenceAndAnyOtherSampleOrAMuteClearsTheRun) {
    // Negative zero has to count as zero too.
    feed(-0.0f, 470'400);  // 980 chunks: just below 30 s
    EXPECT_FALSE(stats->mic_silent.load());
    EXPECT_EQ(stats->mic_zero_run.load(), 470'400u);
    // Twenty more chunks bring the run to exactly 480,000 samples, which is 30 s.
    feed(0.0f, 9'600);
    EXPECT_TRUE(stats->mic_silent.load());
    std::vector<float> one(480, 0.0f);
    // One sample this small is stored as 0 in the file, yet it ends the run: silence is judged on
    // the incoming floats.
    one[17] = 0.00001f;
    on_microphone_samples(sink, one, false);
    EXPECT_FALSE(stats->mic_silent.load());
    EXPECT_EQ(stats->mic_zero_run.load(), 0u);
    // The chunk counts as sound in full, though 479 of its samples are zero.
    EXPECT_EQ(stats->mic_sound_samples.load(), 480u);
    // Muted chunks count, are written as zeros and neither raise silence nor peaks.
    feed(0.0f, 4800);
    // Thirty seconds of muted input would be enough to raise the silence flag if it counted, and
    // 0.9 would show in the peak. The 4,800 zeros before it leave a run for the mute to clear.
    feed(0.9f, 480'000, true);
    EXPECT_EQ(stats->mic_zero_run.load(), 0u);
    EXPECT_FALSE(stats->mic_silent.load());
    EXPECT_LT(stats->mic_peak.load(), 0.001f);
    EXPECT_EQ(stats->mic_samples.load(), 470'400u + 9'600 + 480 + 4800 + 480'000);
    opptak::finish_track(*holder);
    auto data = read_all(track());
    ASSERT_EQ(data.size(), stats->mic_samples.load());
    EXPECT_TRUE(std::all_of(data.end() - 480'000, data.end(), [](short s) { return s == 0; }));
}

TEST_F(Sink, ALostSinksChunksAreDroppedAndAFinishedTrackStillCounts) {
    // The copy shares the generation counter but keeps its own number, 0. Once the counter is 1
    // the copy is out of date, while the fixture's sink is moved along with it.
    opptak::MicSink lost = sink;
    sink.generation->store(1);
    sink.own_generation = 1;
    feed(0.2f, 480);
    std::vector<float> chunk(480, 0.7f);
    on_microphone_samples(lost, chunk, false);
    EXPECT_EQ(stats->mic_samples.load(), 480u);
    opptak::finish_track(*holder);
    // With the track finished there is no file to write to: the samples are counted, the file
    // stays at 480, and this is not a write failure.
    feed(0.2f, 480);
    EXPECT_EQ(stats->mic_samples.load(), 960u);
    EXPECT_FALSE(stats->write_failed.load());
    EXPECT_EQ(read_all(track()).size(), 480u);
}

TEST_F(Sink, TheHeaderIsUpToDateEveryTenSeconds) {
    // 334 chunks: 333 make 159,840 samples, just short of ten seconds, so the last chunk is the
    // one that crosses the mark and brings the header update.
    feed(0.1f, 160'320);
    SF_INFO info{};
    // Not finished: the header holds the 160,320 samples of the last update
    // (the buffered rest is still in memory).
    auto data = read_all(track(), &info);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(data.size(), 160'320u);
    // Far less than another ten seconds, so the header must stay as it was until the track is
    // finished.
    feed(0.1f, 4800);
    EXPECT_EQ(read_all(track()).size(), 160'320u);
    opptak::finish_track(*holder);
    EXPECT_EQ(read_all(track()).size(), 165'120u);
}

TEST_F(Sink, AFullDiskStopsTheWritingOnceAndWarnsOnceForBothTracks) {
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    auto w = opptak::create_wav(tmp.path() / "system.wav", faulty.get());
    ASSERT_TRUE(w);
    faulty->fail(platform::FaultyFileLayer::Step::write, 1, ENOSPC);
    std::vector<float> block(8192, 0.1f);
    // The block must be big enough to get past the writer's buffer within this call, or the
    // injected error would not show here.
    EXPECT_FALSE(opptak::write_samples(*w, block));
    opptak::note_write_failure(*stats);
    EXPECT_TRUE(w->failed());
    faulty->clear();
    // The disk works again, but a writer that has failed stays failed, so no later audio is joined
    // on after a gap.
    EXPECT_FALSE(opptak::write_samples(*w, block));
    EXPECT_TRUE(stats->write_failed.load());
    opptak::finish_wav(*w);
    // The microphone's writer on the same recording fails too; the flag is
    // already up (the warning came once) and the samples are still counted.
    auto mic_faulty = std::make_shared<platform::FaultyFileLayer>();
    auto mw = opptak::create_wav(tmp.path() / "m2.wav", mic_faulty.get());
    ASSERT_TRUE(mw);
    holder->writer.reset();
    holder->writer.emplace(std::move(*mw));
    mic_faulty->fail(platform::FaultyFileLayer::Step::write, 1, ENOSPC);
    feed(0.3f, 9600);
    EXPECT_EQ(stats->mic_samples.load(), 9600u);
    // The holder belongs to the fixture and outlives mic_faulty, which the writer was given as a
    // bare pointer. The track is therefore finished while that layer still exists.
    opptak::finish_track(*holder);
}

TEST(FreeDiskSpace, AnswersForTheNearestExistingFolderAndNotForANulPath) {
    test::TempDir tmp{"i34-free"};
    auto here = opptak::free_disk_space(tmp.path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    auto deeper = opptak::free_disk_space(tmp.path() / "moter" / "ny" / "x");
    ASSERT_TRUE(deeper);
    // Other programs may use the disk between the two calls, so the answers may differ by up to 64
    // MiB.
    EXPECT_NEAR(double(*deeper), double(*here), 64.0 * 1024 * 1024);
    // The explicit length 8 keeps the NUL and the b in the string; without it the path would be
    // plain /tmp/a.
    EXPECT_FALSE(opptak::free_disk_space(fs::path(std::string("/tmp/a\0b", 8))));
    EXPECT_TRUE(opptak::free_disk_space("relative/that/does/not/exist"));
}

namespace {

// The test program in its recorder role, with pipes on its standard input and output.
struct RecorderChild {
    pid_t pid = -1;
    int to_child = -1, from_child = -1;
    RecorderChild(const fs::path& dir, double seconds, std::optional<std::uint64_t> limit = {}) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write
        // end of its own input, closing to_child would not end its wait. The copies made on
        // descriptors 0 and 1 stay open across the exec.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args{"/proc/self/exe", mote_test::kRecorderChildRole, dir.string(),
                                      std::to_string(seconds)};
        if (limit) args.push_back(std::to_string(*limit));
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change from here until the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string exe = fs::read_symlink("/proc/self/exe");
        EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // With the child's ends closed above, a child that dies early ends the read in
        // wait_recorded instead of leaving the test hanging.
        to_child = in[1];
        from_child = out[0];
    }
    // The child's line once it has recorded (log lines come before it).
    std::string wait_recorded() {
        for (;;) {
            std::string line;
            char c;
            // Tells the end of the output from an empty line: an empty line is skipped, while the
            // end returns an empty string and fails the caller's comparison.
            bool got = false;
            while (::read(from_child, &c, 1) == 1 && (got = true) && c != '\n') line += c;
            if (!got || line.starts_with("recorded")) return line;
        }
    }
    // Ends and reaps the child and gives the raw wait status. Call it once, as it closes both
    // pipes. The kill comes before the input is closed, or the child could wake and finish its
    // tracks properly.
    int end(bool kill) {
        if (kill) ::kill(pid, SIGKILL);
        ::close(to_child);
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        ::close(from_child);
        return ws;
    }
};

}  // namespace

using KilledRecorder = mote_test::MeetingFolder;

// After the restart the job takes the meeting on: under a minute it is too
// short (and keeps its audio), a longer one runs to its minutes.
TEST_F(KilledRecorder, TheNextStartUpFindsBothTracksWholeUpToTheWriteBuffers) {
    struct Case {
        double seconds;
        Status after_job;
    };
    // One length on each side of the minute.
    const std::vector<Case> cases = {{25.0, Status::feilet("for_kort")}, {61.0, Status::ferdig()}};
    mote_test::JobDoubles doubles;
    doubles.install(app, tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        jobb::reset_queue();
        const std::string id = "20261214-163533-" + std::to_string(int(c.seconds));
        fs::create_directories(dir(id));
        RecorderChild child(dir(id), c.seconds);
        // The child now waits on its input with both tracks unfinished, which is the state the
        // kill has to leave behind.
        EXPECT_EQ(child.wait_recorded(), "recorded 0");
        const int ws = child.end(true);
        ASSERT_TRUE(WIFSIGNALED(ws));
        EXPECT_EQ(WTERMSIG(ws), SIGKILL);

        jobb::startup_pass(app, false);
        EXPECT_EQ(jobb::queued(), (std::vector<std::string>{id}));
        auto m = lagring::read_meta(dir(id));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, Status::i_ko());
        // Header updates come every ten seconds, so at 25 s the last one lies near 20 s. Allowing
        // a loss of 0.3 s (4,800 samples) demands that the audio after that update is found too.
        EXPECT_GE(m->varighet_s, c.seconds - 0.3);
        EXPECT_LE(m->varighet_s, c.seconds);
        std::size_t frames = 0;
        for (auto name : {"mikrofon.wav", "system.wav"}) {
            SF_INFO info{};
            auto data = read_all(dir(id) / name, &info);
            EXPECT_EQ(info.samplerate, 16000) << name;
            EXPECT_GE(data.size(), std::size_t((c.seconds - 0.3) * 16000)) << name;
            // The longer track sets the length that the worker must mix.
            frames = std::max(frames, data.size());
        }

        doubles.mixed = 0;
        ASSERT_EQ(jobb::take_next(), std::optional<std::string>(id));
        jobb::run_one(app, id);
        auto done = lagring::read_meta(dir(id));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, c.after_job);
        EXPECT_EQ(doubles.total, frames);
        EXPECT_EQ(doubles.mixed, frames) << "the worker reads the whole of both tracks";
        // A meeting too short to transcribe keeps its audio; a finished one's goes.
        const bool gone = c.after_job == Status::ferdig();
        EXPECT_EQ(done->lyd_slettet, gone);
        EXPECT_EQ(fs::exists(dir(id) / "mikrofon.wav"), !gone);
        EXPECT_EQ(fs::exists(dir(id) / "system.wav"), !gone);
        EXPECT_TRUE(fs::exists(dir(id) / lagring::kTranscriptFile));
        EXPECT_EQ(fs::exists(dir(id) / jobb::kMinutesFile), c.after_job == Status::ferdig());
        if (c.after_job == Status::ferdig()) {
            EXPECT_TRUE(fs::exists(dir(id) / lagring::kSpeakersFile));
            ASSERT_TRUE(done->tider);
            EXPECT_EQ(done->tider->modell, "nb-whisper-medium-q5_0");
        }
    }
    // Across both rounds, the 61 s meeting alone reaches the minutes.
    EXPECT_EQ(doubles.minutes_calls, 1);
    jobb::reset_queue();
}

TEST_F(KilledRecorder, ARecorderOutOfDiskKeepsAValidFileAndGoesOn) {
    const std::string id = "20261214-163533-full";
    fs::create_directories(dir(id));
    // Room for about 2 s of one track.
    RecorderChild child(dir(id), 5.0, 64'000);
    EXPECT_EQ(child.wait_recorded(), "recorded 1");
    // Closing the input without a kill lets the child finish both tracks and exit by itself.
    const int ws = child.end(false);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0);
    for (auto name : {"mikrofon.wav", "system.wav"}) {
        SF_INFO info{};
        // The limit holds for each file by itself, so both tracks stop at the same size: 64,000
        // bytes less the 44-byte header leave 63,956, or 31,978 samples of two bytes.
        auto data = read_all(dir(id) / name, &info);
        EXPECT_EQ(info.samplerate, 16000) << name;
        // The header covers every whole sample that reached the disk.
        EXPECT_EQ(data.size(), (64'000u - 44) / 2) << name;
    }
}
