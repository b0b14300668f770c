#pragma once
// The owner's meetings as they are handed to outsiders: assistants through
// the tool server, the back end through the minutes sync and the team
// refresh. Only reads; never fails loudly (a damaged file shrinks the
// answer), takes no lock and keeps nothing between calls.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvi/mote/lagring.h"
#include "sorvi/mote/referat/referat.h"

namespace sorvi::mcp::kilde {

inline constexpr std::size_t TRANSCRIPT_CHAR_LIMIT = 300'000;
inline constexpr std::string_view NOTES_CAUTION =
    "Draft notes made by Vokra from a recording on the user's Mac. Check before relying on them.";

struct Folder {
    std::string id;
    std::string name;
};

struct LoadedMeeting {
    mote::MoteMeta meta;
    std::optional<std::string> folder_id;
    std::optional<mote::referat::Referat> minutes;
};

struct MeetingSummary {
    std::string id;
    std::string title;
    std::string start;
    std::uint32_t duration_min = 0;
    std::vector<std::string> participants;
    std::optional<std::string> folder;
    std::string status;
    bool has_notes = false;
    std::string summary;

    nlohmann::json to_json() const;
};

struct NoteItem {
    std::string text;
    std::optional<std::string> owner, due, time, quote;
    nlohmann::json to_json() const;
};

struct MeetingNotes {
    MeetingSummary head;  // has_notes is not part of the notes
    std::vector<NoteItem> decisions, tasks, main_points;
    std::optional<std::string> transcript;
    bool transcript_truncated = false;
    std::string note;

    nlohmann::json to_json() const;
};

std::vector<LoadedMeeting> owner_meetings(const std::filesystem::path& data, const std::optional<std::string>& owner);
// "mapper.json" of "moter": an array of folders, or {"mapper": [...]}; empty on any fault.
std::vector<Folder> load_folders(const std::filesystem::path& data);
// The meeting's `mappe` as stored, when it is a string that is not blank.
std::optional<std::string> folder_of(const std::filesystem::path& meeting_dir);
// "transkript.txt" whole, when it reads as UTF-8.
std::optional<std::string> transcript_text(const std::filesystem::path& data, std::string_view meeting_id);
MeetingSummary summarize(const LoadedMeeting& m);
MeetingNotes meeting_notes(const LoadedMeeting& m, std::optional<std::string> transcript);
std::vector<NoteItem> note_items(const std::vector<mote::referat::Punkt>& points);
// The broken-down local time; none beyond any calendar date.
std::optional<std::tm> local_calendar_time(std::int64_t unix_ms);
// RFC 3339 in the process's zone with a numeric offset; "" beyond any date.
std::string local_time_text(std::int64_t unix_ms);
std::vector<std::string> split_participants(std::string_view text);
// "recording", "processing", "done" or "failed".
std::string_view status_text(const mote::Status& s);
std::uint32_t duration_minutes(double seconds);

}  // namespace sorvi::mcp::kilde
