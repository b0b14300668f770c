#pragma once
// The meeting job: the thread "sorvi-mote-jobb" takes meeting ids from the
// queue and runs each meeting from its recording to its minutes (owner
// check, cloud re-route, name words, silence check, transcript, speakers,
// minutes), recording every outcome in the meeting's `Status`. A job builds
// on what is on disk: an existing "transkript.txt" is not made again, an
// existing "talere.json" keeps the speakers.
//
// What the job needs of the rest of the application comes through
// `JobbHooks` (in `MoteApp::jobb`); each member has a harmless default.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict.h"
#include "managers/transcription/meeting/meeting.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/referat/regler.h"
#include "sorvi/mote/referat/sky/sky.h"
#include "sorvi/sky/klient.h"

namespace sorvi::mote::jobb {

namespace mw = managers::transcription::meeting;

// The minutes of a meeting as a builder gives them, or why not.
struct MinutesFailure {
    referat::sky::SkyError error;       // the provider's failure kind
    std::optional<std::string> cloud;   // the cloud client's last failure code (SkyFeil::kode), if any
};

struct JobbHooks {
    // The «Sky» switch as the user set it (none: not chosen).
    std::function<std::optional<bool>()> sky_switch;
    // This machine writes with its own speech model.
    std::function<bool()> local_engine_ready;
    // The settings' custom words.
    std::function<std::vector<std::string>()> custom_words;
    // The application settings (the meeting text clean-up reads them).
    std::function<std::optional<::settings::AppSettings>()> app_settings;
    // A dictation is being recorded or transcribed (the tray is not idle).
    std::function<bool()> dictating;
    // Runs the transcription manager's meeting worker; none when the
    // application has no manager.
    std::function<std::optional<mw::MeetingOutcome>(mw::MeetingAudio, std::uint64_t total, mw::MeetingHooks&)>
        run_worker;
    // The cloud client of the signed-in account, its session made fresh
    // first; `refresh` forces a new access token (after a 401).
    std::function<std::expected<sky::SkyKlient, sky::SkyFeil>(bool refresh)> sky_client;
    // The word-list value of the current word list.
    std::function<std::optional<std::string>()> sky_word_list;
    // One part upload (sky::klient::send_part_blocking when unset).
    std::function<std::expected<sky::TakeAnswer, sky::SkyFeil>(const sky::SkyKlient&, std::string wav,
                                                               sky::Duration timeout,
                                                               const std::optional<std::string>& ordliste)>
        send_part;
    // The cloud minutes over the client (the product's "/v1/referat" through
    // the cloud builder when unset).
    std::function<std::expected<referat::Referat, MinutesFailure>(
        const sky::SkyKlient&, const std::vector<TranskriptLinje>&, const referat::MinutesContext&)>
        sky_minutes;
    // The local minutes: starts the model server of `spec`, waits for it at
    // most 300 s, builds, stops it. None when the server did not become
    // ready. The real model server when unset.
    std::function<std::optional<referat::Referat>(const polish::sidecar::ServerSpec& spec,
                                                  const std::function<bool()>& proceed,
                                                  std::vector<TranskriptLinje> lines,
                                                  const referat::MinutesContext& context)>
        local_minutes;
    // Separates the speakers in place of jobb::label_speakers (tests).
    std::function<void(const std::filesystem::path& meeting_dir, const std::vector<TranskriptLinje>& lines)>
        label_speakers;
    // Tells the meeting synchronisation that a meeting is done.
    std::function<void()> nudge;
};

inline constexpr float kSilenceLevel = 3.5f / 32767.0f;
inline constexpr double kShortestMeeting = 60.0;
inline constexpr std::size_t kFewestWords = 100;
inline constexpr std::string_view kMinutesFile = "referat.json";

// The body of "sorvi-mote-jobb": takes ids until `stop` is cancelled (never,
// in the program).
void run_job(const MoteApp& app, const platform::CancellationToken& stop = {});
// One meeting inside the panic boundary, then finish_job.
void run_one(const MoteApp& app, const std::string& id);

// ---- name words ---------------------------------------------------------

// One participant line: the name and the rest after the first ",", ":" or "–".
struct Deltaker {
    std::string navn;
    std::string resten;
    bool operator==(const Deltaker&) const = default;
};
std::vector<Deltaker> parse_participants(std::string_view deltakere);
// Appends the word trimmed of non-alphanumerics at both ends, unless its
// name key has at most four characters, its lower case is a known word, or
// the list holds it already (exactly).
void add_name_candidate(std::vector<std::string>& list, std::string_view word);
// The participants' name words, then the custom words that start with an
// upper-case letter and hold no space.
std::vector<std::string> name_words(const std::vector<Deltaker>& deltakere, const std::vector<std::string>& custom);

// The application's job hooks (empty ones when it has none).
const JobbHooks& hooks_of(const MoteApp& app);

// ---- cloud steps ----------------------------------------------------------

// The cloud client of the signed-in account ("ingen_konto" without a hook).
std::expected<sky::SkyKlient, sky::SkyFeil> cloud_client(const MoteApp& app, bool refresh);

// Sky is wanted: the switch on, or not chosen while this machine has no own model.
bool sky_wanted(const MoteApp& app);
// Moves a meeting with a `sky` route back to this machine when Sky is no
// longer wanted; true when it did.
bool reroute_when_sky_off(const MoteApp& app, MoteMeta& meta);

struct CloudStop {
    enum class Kind { Venter, Feilet };
    Kind kind;
    std::string code;
    static CloudStop venter(std::string r) { return {Kind::Venter, std::move(r)}; }
    static CloudStop feilet(std::string c) { return {Kind::Feilet, std::move(c)}; }
    bool operator==(const CloudStop&) const = default;
};
void stop_for_cloud(const MoteApp& app, MoteMeta& meta, const CloudStop& stop);

// ---- the silence check ------------------------------------------------------

// The meeting's two tracks for the meeting worker's readers (a missing or
// unreadable one is absent).
mw::MeetingAudio meeting_audio(const std::filesystem::path& meeting_dir);
// One track for those readers, buffered; none when it does not open as a track.
std::unique_ptr<mw::TrackReader> buffered_track(const std::filesystem::path& path);

enum class Lyd { sound, silence, unknown };
// Reads the mixed tracks block by block up to the first sample that reaches
// the silence level; `unknown` when neither track opens or both are empty.
Lyd silence_check(const std::filesystem::path& meeting_dir);

// ---- transcription ---------------------------------------------------------

// One cloud part of "deler.json".
struct DelTekst {
    double start_s = 0.0;
    double slutt_s = 0.0;
    std::string tekst;
    bool operator==(const DelTekst&) const = default;
};
STRICT_JSON_RECORD(DelTekst, SJ_FIELD(start_s).required(), SJ_FIELD(slutt_s).required(), SJ_FIELD(tekst).required())

inline constexpr std::size_t kPartLimit = 1'920'000;  // 120 s
inline constexpr std::size_t kCutFirstFrame = 3000;
inline constexpr std::size_t kCutFrames = 1000;
inline constexpr std::size_t kCutWindow = 10;
inline constexpr std::size_t kSmallestPart = 4'800;

// "deler.json": none when missing or nothing of it reads. Of a file that
// does not read whole, each part that still reads is kept: the damaged file
// is kept aside, those parts written in its place and the window told.
std::optional<std::vector<DelTekst>> read_parts(const std::filesystem::path& meeting_dir);
std::string parts_text(const std::vector<DelTekst>& parts);
// Where a buffer of more than 120 s is cut: in the middle of its quietest
// 300 ms between 90 s and 120 s (the earlier of equal windows).
std::size_t cut_point(std::span<const float> buffer);

// The continue-locally answer of the cloud way.
struct ContinueLocally {};
using CloudResult = std::variant<std::optional<std::vector<TranskriptLinje>>, ContinueLocally>;

std::optional<std::vector<TranskriptLinje>> transcribe_local(const MoteApp& app, const std::string& id,
                                                             const std::filesystem::path& dir, MoteMeta& meta,
                                                             const std::vector<std::string>& names, Tider& tider);
CloudResult transcribe_cloud(const MoteApp& app, const std::string& id, const std::filesystem::path& dir,
                             MoteMeta& meta, const std::vector<std::string>& names, Tider& tider);

// The status a cloud failure of the transcript leads to.
CloudStop transcript_stop(const sky::SkyFeil& f);
// The status a cloud failure code of the minutes leads to; none for a 401
// while its one retry is left (refresh the sign-in and try again).
std::optional<CloudStop> minutes_stop(std::string_view code, bool retry_left);

// ---- minutes ---------------------------------------------------------------

// The minutes step: the final status, "referat.json", the audio.
void minutes_step(const MoteApp& app, const std::string& id, const std::filesystem::path& dir, MoteMeta& meta,
                  const std::vector<TranskriptLinje>& lines, const referat::MinutesContext& grunnlag, Tider& tider);
// The local minutes over the model server of `spec` (JobbHooks::local_minutes
// when set); none when the server did not become ready.
std::optional<referat::Referat> local_minutes(const MoteApp& app, const polish::sidecar::ServerSpec& spec,
                                              const std::function<bool()>& proceed,
                                              std::vector<TranskriptLinje> lines,
                                              const referat::MinutesContext& context);
// The provider failure's code in the warning line ("nett", "http_503", ...).
std::string minutes_failure_code(const referat::sky::SkyError& e);

}  // namespace sorvi::mote::jobb
