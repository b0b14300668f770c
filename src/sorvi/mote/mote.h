#pragma once
// Meetings: the application's side of the meeting store (its data folder and
// event channel), the meeting folders by id, the meeting list and the
// process-wide recording state.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace platform::shell {
class EventEmitter;
}

namespace sorvi::mote {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::mote";
inline constexpr std::string_view kEventChanged = "sorvi-mote";

namespace opptak {
struct RecorderOptions;
}
namespace jobb {
struct JobbHooks;
}

// The settings a meeting reads at its start and stop.
struct MoteStartSettings {
    bool behold_lyd = false;    // keep the audio after the minutes
    bool andre_talere = false;  // separate the other speakers
    std::string app_language;
    std::optional<std::string> selected_microphone;
};

// A calendar event as the start reads it.
struct Hendelse {
    std::string tittel;
    std::int64_t start = 0;  // Unix milliseconds
    std::int64_t slutt = 0;
    std::vector<std::string> deltakere;
    std::uint32_t antall_deltakere = 0;
};

// What the meetings need of the application. Every member may be empty:
// no data folder reads as "ingen_mappe", no emitter drops the events, no
// settings read as the defaults, no account as signed out.
struct MoteApp {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    std::shared_ptr<platform::shell::EventEmitter> emitter;
    std::shared_ptr<platform::Clock> clock;  // the process clock when null
    // The llama-server beside the executable (polish::sidecar::llama_server_path when empty).
    std::function<std::optional<std::filesystem::path>()> llama_server;

    std::function<MoteStartSettings()> settings;
    // The calendar's cached upcoming events; none before its first refresh.
    std::function<std::optional<std::vector<Hendelse>>()> upcoming_events;
    // The signed-in account's user id.
    std::function<std::optional<std::string>()> signed_in_owner;
    // Route inputs: a local meeting speech model exists; cloud work is
    // wanted and an account signed in.
    std::function<bool()> local_meeting_model_available;
    std::function<bool()> sky_in_use;
    // The recorder's devices (microphones, system audio).
    std::shared_ptr<opptak::RecorderOptions> recorder;
    // The pill and tray: a meeting records (on); a kept meeting was saved.
    std::function<void(bool on, bool saved)> meeting_pill;
    // Starts the speaker-model fetch into the folder.
    std::function<void(const std::filesystem::path&)> fetch_speaker_models;
    // What the meeting job needs besides (jobb/steg.h); defaults when null.
    std::shared_ptr<jobb::JobbHooks> jobb;

    platform::Clock& clock_ref() const;
};

// The data folder, or "ingen_mappe".
std::expected<std::filesystem::path, std::string> data_dir(const MoteApp& app);

// 10 to 40 ASCII letters, digits or '-'.
bool valid_meeting_id(std::string_view id);
// <data>/moter/<id>; none for an invalid id. Nothing is created.
std::optional<std::filesystem::path> meeting_dir(const std::filesystem::path& data, std::string_view id);
std::filesystem::path meetings_root(const std::filesystem::path& data);

// Every readable meeting of <data>/moter, newest start first (stable).
// Records whose id differs from their folder's name are skipped: a save of
// such a copy would land in the other meeting's folder.
std::vector<MoteMeta> list_meetings(const std::filesystem::path& data);

// The feil of a meeting whose "meta.json" cannot be read.
inline constexpr std::string_view kDamaged = "skadet";
// A meeting folder (a valid id as its name, holding a "meta.json" or a
// track) whose "meta.json" is missing, unreadable, not a valid record or
// names another meeting, as a record the
// user can see: id and title the folder's name, its start from that name
// (else the folder's time), the longer track's length, `feilet` "skadet".
// Why it is damaged is logged once per folder and run. None when the
// record can be read, or there is no such folder.
std::optional<MoteMeta> damaged_meeting(const std::filesystem::path& data, std::string_view id);
// Every damaged meeting of <data>/moter, newest start first.
std::vector<MoteMeta> damaged_meetings(const std::filesystem::path& data);

// Sends "sorvi-mote" with the record to every window.
void emit_changed(const MoteApp& app, const MoteMeta& meta);
inline constexpr std::string_view kEventView = "sorvi-mote-vis";
// Asks every window to show the meeting view, with the start's error code or null.
void emit_meeting_view(const MoteApp& app, const std::optional<std::string>& code);
// The status poll's level display forgets its last reading (the next poll
// shows the peaks as they are).
void forget_level_reading();

// The local model server's start description for minutes: the notes model
// in <data>/models/dizudiv and llama-server beside the program; none when
// either is missing.
std::optional<polish::sidecar::ServerSpec> local_minutes_server(const MoteApp& app);
// The same for a model file of the caller's.
std::optional<polish::sidecar::ServerSpec> minutes_server_for(const MoteApp& app, const std::filesystem::path& model);
inline constexpr std::string_view kMinutesModelFile = "gemma-4-E4B-it-Q4_K_M.gguf";

namespace opptak {
class MeetingRecorder;
}

// The running meeting: its recorder, folder, start instant and first record.
struct RunningMeeting {
    std::string id;
    std::shared_ptr<opptak::MeetingRecorder> recorder;
    std::filesystem::path dir{};
    platform::Clock::steady_time started{};
    bool systemlyd = false;
    MoteMeta meta{};
};

// Raised while a meeting start prepares a recording.
extern std::atomic<bool> STARTING;
// The running meeting, under RECORDING_SLOT_LOCK.
extern std::mutex RECORDING_SLOT_LOCK;
extern std::optional<RunningMeeting> RECORDING_SLOT;

// True while a start is under way or a meeting is being recorded.
bool is_recording();

// ---- start and stop ---------------------------------------------------------

inline constexpr double kShortestKept = 10.0;     // seconds
inline constexpr std::size_t kTitleChars = 120;
inline constexpr std::size_t kParticipantChars = 4000;
inline constexpr std::int64_t kEventLeadMs = 300'000;

// The first n characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);
// "%Y%m%d-%H%M%S-" and two random bytes in hex ("0000" when the source fails).
std::string new_meeting_id(std::time_t local_now);
// "Møte kl. 14.05" for Norwegian app languages ("nb", "no", "nn"), else "Meeting at 14:05".
std::string default_title(std::time_t local_now, std::string_view app_language);
// The event under way (from five minutes before its start to its end) that began last.
std::optional<Hendelse> event_under_way(const std::vector<Hendelse>& events, std::int64_t now_ms);

struct Routes {
    bool tale_sky = false;
    bool referat_sky = false;
};
// The cloud where it is wanted and this machine lacks the model.
Routes choose_routes(const MoteApp& app);

// Starts a meeting: its folder, first "meta.json" (`tar_opp`) and recorder.
// Errors: "tar_opp_allerede", "ingen_mappe", "lagring", "mikrofon".
std::expected<MoteMeta, std::string> start_meeting(const MoteApp& app, std::string tittel, std::string deltakere);
// Runs start_meeting with no title on a thread of its own; a failure other
// than "tar_opp_allerede" shows the main window (`show_main_window`) and
// then the meeting view with the code.
void start_thread(const MoteApp& app, std::function<void()> show_main_window);
// Stops the running meeting; a meeting under 10 s without notes is thrown
// away ("forkastet"), any other is saved `i_ko` and queued. "tar_ikke_opp"
// when none records.
std::expected<MoteMeta, std::string> stop_meeting(const MoteApp& app);

}  // namespace sorvi::mote
