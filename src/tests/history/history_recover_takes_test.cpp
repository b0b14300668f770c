// The start-up's recovery of takes without a history row, over the files a
// killed program leaves in the recordings folder.
#include "history_support.h"
#include "managers/history/recover_takes.h"
#include "sorvi/mote/spor.h"

namespace history_test {
namespace {

struct RecoverTakes : HistoryFixture {
    void SetUp() override { open(); }
    // A take file as the writer leaves it when killed: the samples on disk,
    // the header still saying `header_samples`.
    void write_cut_take(const std::string& name, std::size_t samples, std::uint64_t header_samples) {
        std::string bytes = sorvi::mote::jobb::wav_header(header_samples);
        bytes.append(samples * 2, '\x10');
        write_file(recordings / name, bytes);
    }
};

TEST_F(RecoverTakes, EveryTakeWithoutARowWaitsForARetryAndNothingElseIsTouched) {
    const std::int64_t t = kStart - 600;
    auto name = [](std::int64_t s) { return "orvik-" + std::to_string(s) + ".wav"; };
    auto placeholder = [](std::int64_t s) { return "orvik-" + std::to_string(s) + "-venter.wav"; };
    write_cut_take(name(t), 24000, 0);            // killed while recording: header behind
    write_wav(name(t + 1), 16000);                // killed while transcribing: a whole file
    write_wav(placeholder(t + 2), 8000);          // killed between keeping the audio and its row
    write_wav(name(t + 3), 16000);                // stored: has its row
    insert_row(name(t + 3), t + 3, "Lagret.");
    write_cut_take(name(t + 4), 0, 0);            // killed before any sample
    write_wav("orvik-file-1772711000000.wav");    // an import, not a take
    write_wav("notes.wav");

    auto made = recover_unstored_takes(*history);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, 3u);

    struct Want {
        std::string file;
        std::int64_t timestamp;
        std::int64_t audio_ms;
    };
    const Want wants[] = {{placeholder(t), t, 1500}, {placeholder(t + 1), t + 1, 1000}, {placeholder(t + 2), t + 2, 500}};
    for (const auto& w : wants) {
        SCOPED_TRACE(w.file);
        EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history WHERE file_name = '" + w.file +
                         "' AND transcription_text = '' AND timestamp = " + std::to_string(w.timestamp)),
                  1);
        EXPECT_EQ(int_of("SELECT audio_ms FROM transcription_history WHERE file_name = '" + w.file + "'"), w.audio_ms);
        auto info = audio_toolkit::audio::utils::read_wav_info(recordings / w.file);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->frames, w.audio_ms * 16);
    }
    EXPECT_FALSE(fs::exists(recordings / name(t)));
    EXPECT_FALSE(fs::exists(recordings / name(t + 4))) << "a take without audio goes";
    EXPECT_TRUE(fs::exists(recordings / name(t + 3)));
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 4);
    EXPECT_TRUE(fs::exists(recordings / "orvik-file-1772711000000.wav"));

    // The sweep leaves the placeholders and their rows alone, and a second
    // start finds nothing more to do.
    set_retention(HistoryRetention::Hours24, AudioRetention::Days3);
    advance(std::chrono::hours(24 * 10));
    ASSERT_TRUE(history->cleanup_old_entries());
    for (const auto& w : wants) EXPECT_TRUE(fs::exists(recordings / w.file)) << w.file;
    auto again = recover_unstored_takes(*history);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace history_test
