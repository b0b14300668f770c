#pragma once
// The meeting store: one folder per meeting under <data>/moter, named by the
// meeting id, holding "meta.json" (the `MoteMeta` below), the two WAV
// tracks, the transcript and the job's other files.
//
// "meta.json" is one pretty-printed object (two-space indentation, keys in
// the record's order, no line break after the last "}"); floats are
// written in their shortest round-trip form, a whole number keeping ".0".
// Reading is strict: a key given twice, a wrong type anywhere (inside
// `status` and `tider` too), an unknown `steg` or `Vei`, or a missing one of
// the five required keys makes the file unreadable. Unknown keys are
// skipped.
//
// Every save of a "meta.json" (jobb::update_meta, the meeting edit) and
// every removal of a meeting folder holds MEETING_FILE_LOCK; readers take no
// lock, since every private file is written whole and renamed into place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/referat/tekst.h"

namespace sorvi::mote {

// Where a step of the meeting job runs: on this machine or on the product's server.
enum class Vei : std::uint8_t { lokal, sky };
STRICT_JSON_ENUM(Vei, "lokal", "sky")

// Where a meeting is; a JSON object tagged by "steg".
enum class Steg : std::uint8_t { tar_opp, i_ko, skriver, lager_referat, ferdig, feilet, venter };
STRICT_JSON_ENUM(Steg, "tar_opp", "i_ko", "skriver", "lager_referat", "ferdig", "feilet", "venter")

struct Status {
    Steg steg = Steg::tar_opp;
    std::uint8_t prosent = 0;  // skriver: share of the audio done (0 to 99)
    std::string feil{};        // feilet: the page's code ("ingen_tale", "stille", ...)
    std::string grunn{};       // venter: "nett" or "konto"

    static Status tar_opp() { return {Steg::tar_opp}; }
    static Status i_ko() { return {Steg::i_ko}; }
    static Status skriver(std::uint8_t prosent) { return {Steg::skriver, prosent}; }
    static Status lager_referat() { return {Steg::lager_referat}; }
    static Status ferdig() { return {Steg::ferdig}; }
    static Status feilet(std::string feil) { return {Steg::feilet, 0, std::move(feil)}; }
    static Status venter(std::string grunn) { return {Steg::venter, 0, {}, std::move(grunn)}; }

    // Equal variants with equal fields; the fields of other variants do not count.
    bool operator==(const Status& o) const;
};

// The job's working times.
struct Tider {
    double tale_s = 0.0;
    double referat_s = 0.0;
    std::string modell;
    bool operator==(const Tider&) const = default;
};
STRICT_JSON_RECORD(Tider, SJ_FIELD(tale_s).required(), SJ_FIELD(referat_s).required(),
                   SJ_FIELD(modell).required())

// A meeting's metadata: "meta.json" and the payload of "sorvi-mote".
struct MoteMeta {
    std::string id;
    std::string tittel;
    std::int64_t startet = 0;  // Unix milliseconds
    double varighet_s = 0.0;
    Status status;
    std::string deltakere;  // one participant per line
    bool systemlyd = false;
    bool behold_lyd = false;
    bool lyd_slettet = false;
    std::optional<Tider> tider;
    std::optional<std::string> mappe;
    Vei tale_vei = Vei::lokal;
    Vei referat_vei = Vei::lokal;
    bool nytt_forsok = false;
    bool operator==(const MoteMeta&) const = default;
};

}  // namespace sorvi::mote

template <>
struct strict_json::Codec<sorvi::mote::Status> {
    static strict_json::Status read(const strict_json::Value& v, sorvi::mote::Status& out);
    static strict_json::Ordered write(const sorvi::mote::Status& s);
};

namespace sorvi::mote {
// A finite 64-bit float.
struct FiniteCodec {
    static strict_json::Status read(const strict_json::Value& v, double& out);
    static strict_json::Ordered write(double d) { return strict_json::Codec<double>::write(d); }
};
using VeiCodec = strict_json::NameOnly<Vei>;
STRICT_JSON_RECORD(MoteMeta, SJ_FIELD(id).required(), SJ_FIELD(tittel).required(), SJ_FIELD(startet).required(),
                   strict_json::field<FiniteCodec>("varighet_s", &R::varighet_s).required(),
                   SJ_FIELD(status).required(), SJ_FIELD(deltakere), SJ_FIELD(systemlyd), SJ_FIELD(behold_lyd),
                   SJ_FIELD(lyd_slettet), SJ_FIELD(tider), SJ_FIELD(mappe),
                   strict_json::field<VeiCodec>("tale_vei", &R::tale_vei),
                   strict_json::field<VeiCodec>("referat_vei", &R::referat_vei), SJ_FIELD(nytt_forsok))

// One line of "transkript.txt": "[S0001 ~00:00] text".
using TranskriptLinje = referat::TranscriptLine;

}  // namespace sorvi::mote

namespace sorvi::mote::lagring {

inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kMicTrack = "mikrofon.wav";
inline constexpr std::string_view kSystemTrack = "system.wav";
inline constexpr std::string_view kTranscriptFile = "transkript.txt";
inline constexpr std::string_view kPartsFile = "deler.json";
inline constexpr std::string_view kSpeakersFile = "talere.json";
inline constexpr std::string_view kNotesFile = "notater.txt";

// The one lock over every read-change-write of a "meta.json" and every
// removal of a meeting folder.
extern std::mutex MEETING_FILE_LOCK;

// The record as "meta.json" holds it (pretty) and as the event carries it (compact).
std::string meta_file_text(const MoteMeta& meta);
std::string meta_compact_text(const MoteMeta& meta);
// A "meta.json" text by the strict rules; none when it is unreadable.
std::optional<MoteMeta> parse_meta(std::string_view text);

std::optional<MoteMeta> read_meta(const std::filesystem::path& meeting_dir);
// Writes <meeting>/meta.json privately; the folder must exist.
std::expected<void, platform::FileError> write_meta(const std::filesystem::path& meeting_dir, const MoteMeta& meta);

// Removes the folder and everything in it under MEETING_FILE_LOCK; a missing
// folder succeeds.
std::expected<void, std::error_code> remove_meeting_dir(const std::filesystem::path& meeting_dir);

// "notater.txt" as UTF-8 text; "" when missing or unreadable. Bytes that
// are no UTF-8 read as U+FFFD, once the file is kept aside as it was
// (platform::damaged::repair, told to the window).
std::string read_user_notes(const std::filesystem::path& meeting_dir);

// The transcript lines in text order; lines of another shape are dropped.
std::vector<TranskriptLinje> parse_transcript(std::string_view text);
// The lines joined with "\n", ending in one "\n".
std::string join_transcript_lines(const std::vector<TranskriptLinje>& lines);

// Open (created 0600, truncated), mode 0600, write, close: no temporary file
// and no sync, for text files made in one go.
std::expected<void, platform::FileError> write_owner_only(const std::filesystem::path& path, std::string_view bytes,
                                                          platform::FileLayer* layer = nullptr);

}  // namespace sorvi::mote::lagring
