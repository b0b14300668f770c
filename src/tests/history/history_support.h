#pragma once
// Shared set-up of the history tests: a data folder of its own with a
// settings store, a recording event emitter, a scriptable owner, a clock in
// simulated time, and helpers to look into history.db.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/utils.h"
#include "managers/history/database.h"
#include "managers/history/latest_recording.h"
#include "managers/history/manager.h"
#include "managers/history/startup.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recording_events.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/time_zone.h"
#include "../settings_support.h"

namespace history_test {

namespace fs = std::filesystem;
using namespace managers::history;
using sorvi::settings::AudioRetention;
using sorvi::settings::HistoryRetention;

// An eleven-digit identity number that passes the check: birth date, an
// individual number, and the two mod-11 check digits. The individual number
// moves on until both check digits exist.
inline std::string valid_national_id(int day, int month, int year2, int individual = 100) {
    for (;; ++individual) {
        char base[16];
        std::snprintf(base, sizeof base, "%02d%02d%02d%03d", day, month, year2, individual % 1000);
        int d[11];
        for (int i = 0; i < 9; ++i) d[i] = base[i] - '0';
        const int w1[9] = {3, 7, 6, 1, 8, 9, 4, 5, 2};
        const int w2[10] = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
        int s = 0;
        for (int i = 0; i < 9; ++i) s += d[i] * w1[i];
        int k1 = 11 - s % 11;
        if (k1 == 11) k1 = 0;
        if (k1 == 10) continue;
        d[9] = k1;
        s = 0;
        for (int i = 0; i < 10; ++i) s += d[i] * w2[i];
        int k2 = 11 - s % 11;
        if (k2 == 11) k2 = 0;
        if (k2 == 10) continue;
        return std::string(base) + char('0' + k1) + char('0' + k2);
    }
}

// The same number with its last digit changed: it fails the check.
inline std::string invalid_national_id(int day, int month, int year2) {
    std::string id = valid_national_id(day, month, year2);
    id.back() = id.back() == '9' ? '0' : static_cast<char>(id.back() + 1);
    return id;
}

inline const std::string kBullets = "•••••••••••";

// The application's emitter as the tests see it.
class HistoryEvents {
public:
    std::shared_ptr<platform::testing::RecordingEmitter> emitter = std::make_shared<platform::testing::RecordingEmitter>();

    std::vector<platform::testing::EmittedEvent> all() const { return emitter->events(); }
    std::vector<HistoryUpdatePayload> payloads() const {
        std::vector<HistoryUpdatePayload> out;
        for (const auto& j : emitter->payloads(kHistoryUpdateEvent)) out.push_back(j.get<HistoryUpdatePayload>());
        return out;
    }
    // The history events, each as "added:<id>", "updated:<id>", "deleted:<id>" or "toggled:<id>".
    std::vector<std::string> history_actions() const {
        std::vector<std::string> out;
        for (const auto& p : payloads()) out.push_back(action_of(p));
        return out;
    }
    static std::string action_of(const HistoryUpdatePayload& p) {
        return std::visit(
            [](const auto& c) -> std::string {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, HistoryUpdatePayload::Added>)
                    return "added:" + std::to_string(c.entry.id);
                else if constexpr (std::is_same_v<C, HistoryUpdatePayload::Updated>)
                    return "updated:" + std::to_string(c.entry.id);
                else if constexpr (std::is_same_v<C, HistoryUpdatePayload::Deleted>)
                    return "deleted:" + std::to_string(c.id);
                else
                    return "toggled:" + std::to_string(c.id);
            },
            p.change);
    }
    void clear() { emitter->clear(); }
};

// Waits (in real time, bounded) until `done` holds, for work on another thread.
using platform::testing::eventually;

// Every commit of a database syncs the disk; in memory that costs nothing.
// The history tests keep their folders there when the machine has one.
inline fs::path scratch_base() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

// 2026-03-05 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1'772'712'000;

struct HistoryFixture : testing::Test {
    platform::testing::TempDir scratch{"history", scratch_base()};
    fs::path dir = scratch.path();
    fs::path recordings = dir / "recordings";
    fs::path db = dir / "history.db";
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Clock::system_time{std::chrono::seconds(kStart)});
    settings_test::LanguagesScope languages{{"nb-NO"}};
    std::shared_ptr<platform::credentials::MemoryCredentialStore> creds =
        std::make_shared<platform::credentials::MemoryCredentialStore>();
    settings_test::ProgramRun run{dir, clock, creds};
    HistoryEvents events;
    std::shared_ptr<std::optional<std::string>> signed_in = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<HistoryManager> history;

    ~HistoryFixture() override {
        if (history) history->wait_for_background();
        // The settings' backup copy is written on a thread of its own.
        if (run.host.run->backup_written) run.host.run->wait_backups(1, std::chrono::seconds(30));
        LatestRecording::process().clear();
    }

    HistoryApp app() {
        HistoryApp a;
        a.settings = &run.host;
        a.events = events.emitter.get();
        a.owner = [who = signed_in] { return *who; };
        a.clock = clock;
        return a;
    }

    // Starts history in the data folder and waits for its background work.
    void open() {
        auto h = start_history(app(), dir);
        ASSERT_TRUE(h) << h.error().cause.message;
        history = *h;
        history->wait_for_background();
    }

    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count();
    }
    void advance(std::chrono::seconds s) { clock->advance(s); }

    void set_retention(HistoryRetention text, AudioRetention audio) {
        auto r = settings::update_settings(run.host, [&](settings::AppSettings& s) {
            s.sorvi.privacy.history_retention = text;
            s.sorvi.privacy.audio_retention = audio;
        });
        ASSERT_TRUE(r);
    }
    void set_learning(bool on) {
        ASSERT_TRUE(settings::update_settings(
            run.host, [&](settings::AppSettings& s) { s.sorvi.privacy.learn_from_corrections = on; }));
    }

    Connection conn() {
        auto c = get_connection(db);
        EXPECT_TRUE(c) << c.error().message;
        return std::move(*c);
    }
    void sql(const std::string& text) {
        auto c = conn();
        auto r = c.exec(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
    }
    std::int64_t int_of(const std::string& query) {
        auto c = conn();
        auto v = query_int(c, query);
        EXPECT_TRUE(v) << query << ": " << (v ? "" : v.error().message);
        return v && *v ? **v : -1;
    }
    std::optional<std::string> text_of(const std::string& query) {
        auto c = conn();
        auto st = c.prepare(query);
        EXPECT_TRUE(st) << query;
        auto r = st->step();
        if (!r || !*r) return std::nullopt;
        return st->row().text_at(0);
    }
    void set_sweep_floor(std::int64_t floor) {
        sql("UPDATE sorvi_stats_meta SET value = " + std::to_string(floor) + " WHERE key = 'wav_rydd_fra'");
    }

    // A one-second-per-16000-samples WAV in the recordings folder.
    void write_wav(const std::string& name, std::size_t samples = 16000) {
        std::vector<float> pcm(samples, 0.1f);
        ASSERT_TRUE(audio_toolkit::audio::utils::write_wav_file(recordings / name, pcm));
    }
    void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

    // Stores a row directly (as an older version or another owner would).
    std::int64_t insert_row(const std::string& file_name, std::int64_t timestamp, const std::string& text,
                            const std::optional<std::string>& owner = std::nullopt,
                            const std::string& extra_columns = "", const std::string& extra_values = "") {
        auto c = conn();
        auto r = c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, eier" +
                               extra_columns + ") VALUES (?1, ?2, 'row', ?3, ?4" + extra_values + ")",
                           file_name, timestamp, text, opt(owner));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return c.last_insert_rowid();
    }

    // The statistics of one owner: the sums over the day, hour and kind rows.
    struct Totals {
        std::int64_t day_words = 0, dictations = 0, timed_words = 0, hour_words = 0, kind_words = 0;
        bool operator==(const Totals&) const = default;
    };
    Totals totals(const std::string& owner = "") {
        const std::string w = " WHERE eier = '" + owner + "'";
        return Totals{int_of("SELECT COALESCE(SUM(words), 0) FROM sorvi_stats_day" + w),
                      int_of("SELECT COALESCE(SUM(dictations), 0) FROM sorvi_stats_day" + w),
                      int_of("SELECT COALESCE(SUM(timed_words), 0) FROM sorvi_stats_day" + w),
                      int_of("SELECT COALESCE(SUM(words), 0) FROM sorvi_stats_hour" + w),
                      int_of("SELECT COALESCE(SUM(words), 0) FROM sorvi_stats_kind" + w)};
    }
};

inline std::ostream& operator<<(std::ostream& o, const HistoryFixture::Totals& t) {
    return o << "{day " << t.day_words << ", dictations " << t.dictations << ", timed " << t.timed_words << ", hour "
             << t.hour_words << ", kind " << t.kind_words << "}";
}

}  // namespace history_test
