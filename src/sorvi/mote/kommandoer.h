#pragma once
// The meeting commands of the page: start, stop, list, question, retry,
// delete, the capability card, the meeting record, the feedback and the
// folders, and the command service that routes the handler's rows to them.
//
// Every per-meeting command acts only on a meeting of the signed-in owner's
// list: any other id is treated as absent.
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <variant>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_frame/services.h"
#include "json/strict.h"
#include "managers/model/model_info.h"
#include "sorvi/mote/eier_moter.h"
#include "sorvi/mote/mapper.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/side.h"

namespace sorvi::mote {

// Runs the body on a worker thread of its own and waits for it; a body that
// ends by throwing gives `code`.
template <class T>
std::expected<T, std::string> on_worker(std::function<std::expected<T, std::string>()> body, std::string_view code) {
    try {
        return std::async(std::launch::async, std::move(body)).get();
    } catch (...) {
        return std::unexpected(std::string(code));
    }
}

inline std::expected<void, std::string> on_worker(std::function<std::expected<void, std::string>()> body,
                                                 std::string_view code) {
    try {
        return std::async(std::launch::async, std::move(body)).get();
    } catch (...) {
        return std::unexpected(std::string(code));
    }
}

// "What this Mac can do, for the page."
struct MoteInfo {
    bool systemlyd = false;
    bool modell = false;
    bool behold_lyd = false;
    bool referat_claude = false;
    bool andre_talere = false;
    bool claude_nokkel = false;
    bool claude_tillatt = false;
    std::uint64_t modell_bytes = 0;
    bool modell_laster = false;
    bool sky = false;
    bool talermodeller = false;  // the speaker models are on disk
    bool operator==(const MoteInfo&) const = default;
};
STRICT_JSON_RECORD(MoteInfo, SJ_FIELD(systemlyd), SJ_FIELD(modell), SJ_FIELD(behold_lyd), SJ_FIELD(referat_claude),
                   SJ_FIELD(andre_talere), SJ_FIELD(claude_nokkel), SJ_FIELD(claude_tillatt), SJ_FIELD(modell_bytes),
                   SJ_FIELD(modell_laster), SJ_FIELD(sky), SJ_FIELD(talermodeller))

// The recording in progress, for the page's timer and level meters.
struct OpptakStatus {
    std::string id;
    std::string tittel;
    double sekunder = 0;
    float mikrofon = 0;
    float system = 0;
    bool systemlyd = false;
    bool system_stille = false;
    bool dempet = false;
    bool skrivefeil = false;
    bool system_borte = false;
    bool mikrofon_stille = false;
    bool operator==(const OpptakStatus&) const = default;
};
STRICT_JSON_RECORD(OpptakStatus, SJ_FIELD(id), SJ_FIELD(tittel), SJ_FIELD(sekunder), SJ_FIELD(mikrofon),
                   SJ_FIELD(system), SJ_FIELD(systemlyd), SJ_FIELD(system_stille), SJ_FIELD(dempet),
                   SJ_FIELD(skrivefeil), SJ_FIELD(system_borte), SJ_FIELD(mikrofon_stille))

// Seconds of digital silence on the system track after which the page is
// told the permission is probably missing.
inline constexpr double SYSTEM_STILLE_ETTER_S = 30.0;
// Levels fall to half in this many seconds between polls.
inline constexpr double kLevelHalfLife = 0.18;
inline constexpr std::size_t kSpeakerNameChars = 60;

inline constexpr std::uint64_t kMinutesModelBytes = 5'075'824'832ULL;
inline constexpr std::string_view kSmallSpeechModel = "nb-whisper-small-q5_0";

// What the meeting commands reach beyond the meetings' application handle.
// Every member may be empty.
struct MeetingHooks {
    // The signed-in owner's user id (the account loaded first); none when signed out.
    std::function<std::optional<std::string>()> owner;
    // Wakes the meeting synchronisation.
    std::function<void()> nudge_sync;
    std::function<void()> sync_tray;
    PageSources page;
    // The capability card's inputs: the system-audio tap (the platform's
    // answer when unset); the model catalogue (none: no model manager); the
    // minutes-model download (running, total bytes; the polish record when unset).
    std::function<int()> sysaudio_supported;
    std::function<std::optional<managers::model::ModelInfo>(std::string_view id)> model_info;
    std::function<std::pair<bool, std::uint64_t>()> minutes_download;
    // The page's change of a meeting (title, participants, notes, folder):
    // the new record or its code; unset, the command is not offered.
    std::function<std::expected<MoteMeta, std::string>(std::string_view id, const nlohmann::json& change)> update;
    // Brings the main window up (before "sorvi-mote-vis").
    std::function<void()> show_main_window;
};

struct MeetingCommandsContext {
    MoteApp app;
    MeetingHooks hooks;
    // Whether the id is one of the signed-in owner's meetings.
    bool visible(const std::filesystem::path& data, std::string_view id) const;
};

std::string sorvi_mote_list(const MeetingCommandsContext& c);
std::expected<void, std::string> sorvi_mote_retry(const MeetingCommandsContext& c, std::string_view id);
std::expected<void, std::string> sorvi_mote_delete(const MeetingCommandsContext& c, std::string_view id);
MoteInfo build_mote_info(const MeetingCommandsContext& c);
// The page record's JSON text, or "null". With `lines`, the record's first
// transcript lines only, and no Markdown copy (gather_meeting).
std::string sorvi_mote_get(const MeetingCommandsContext& c, std::string_view id,
                           std::optional<std::size_t> lines = std::nullopt);
// One page of the transcript (transcript_page) as JSON, or "null".
std::string sorvi_mote_transkript(const MeetingCommandsContext& c, std::string_view id, std::size_t from,
                                  std::size_t count, std::string_view sid);
// The «Kopier som Markdown» text as JSON, or "null".
std::string sorvi_mote_markdown(const MeetingCommandsContext& c, std::string_view id);

// The running meeting's status; none when no meeting records. Each poll
// takes the recorder's peaks and holds the levels falling from the last poll.
std::optional<OpptakStatus> sorvi_mote_status(const MoteApp& app);
// Names one speaker ("deg", "andre", "andre-N" with one to three digits) of
// a meeting; an empty name (after white space is tidied) takes it away.
std::expected<void, std::string> sorvi_mote_taler_navn(const MeetingCommandsContext& c, std::string_view id,
                                                       std::string_view taler, std::string_view navn);
// The user's mute, as it reads after the store.
bool sorvi_mote_demp(bool dempet);
// Asks the running recorder to start its system-audio tap again.
void sorvi_mote_systemlyd_igjen();
// White space runs become one space, the ends go, at most 60 characters stay.
std::string tidy_speaker_name(std::string_view navn);

// The handler's meeting rows over one context.
class MeetingCommands final : public MeetingService {
public:
    explicit MeetingCommands(MeetingCommandsContext context) : c_(std::move(context)) {}
    command_frame::Answer run(std::string_view command, const command_frame::Json& args, const std::string& window) override;
    const MeetingCommandsContext& context() const { return c_; }

private:
    MeetingCommandsContext c_;
};

}  // namespace sorvi::mote
