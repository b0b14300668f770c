#pragma once
// Meetings: the application's side of the meeting store (its data folder and
// event channel), the meeting folders by id, the meeting list and the
// process-wide recording state.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace platform::shell {
class EventEmitter;
}

namespace sorvi::mote {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::mote";
inline constexpr std::string_view kEventChanged = "sorvi-mote";

// What the meetings need of the application. Every member may be empty:
// no data folder reads as "ingen_mappe", no emitter drops the events.
struct MoteApp {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    std::shared_ptr<platform::shell::EventEmitter> emitter;
    std::shared_ptr<platform::Clock> clock;  // the process clock when null
    // The llama-server beside the executable (polish::sidecar::llama_server_path when empty).
    std::function<std::optional<std::filesystem::path>()> llama_server;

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

// Sends "sorvi-mote" with the record to every window.
void emit_changed(const MoteApp& app, const MoteMeta& meta);

// The local model server's start description for minutes: the notes model
// in <data>/models/dizudiv and llama-server beside the program; none when
// either is missing.
std::optional<polish::sidecar::ServerSpec> local_minutes_server(const MoteApp& app);
inline constexpr std::string_view kMinutesModelFile = "gemma-4-E4B-it-Q4_K_M.gguf";

namespace opptak {
class MeetingRecorder;
}

// The running meeting: its id and recorder.
struct RunningMeeting {
    std::string id;
    std::shared_ptr<opptak::MeetingRecorder> recorder;
};

// Raised while a meeting start prepares a recording.
extern std::atomic<bool> STARTING;
// The running meeting, under RECORDING_SLOT_LOCK.
extern std::mutex RECORDING_SLOT_LOCK;
extern std::optional<RunningMeeting> RECORDING_SLOT;

// True while a start is under way or a meeting is being recorded.
bool is_recording();

}  // namespace sorvi::mote
