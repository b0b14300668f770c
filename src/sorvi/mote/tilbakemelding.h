#pragma once
// Thumbs up and down on a meeting's minutes: the meeting's own
// "tilbakemelding.json" and the tallies over all meetings in
// <data>/moter/tilbakemelding-teller.json.
//
// The feedback command runs on the dispatcher's thread, one call at a time,
// so the tallies' read-change-write takes no lock.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "command_frame/services.h"
#include "json/strict.h"
#include "sorvi/mote/mote.h"

namespace sorvi::mote::tilbakemelding {

using sorvi::mote::Verdi;

inline constexpr std::string_view kFile = "tilbakemelding.json";
inline constexpr std::string_view kTallyFile = "tilbakemelding-teller.json";
inline constexpr std::array<std::string_view, 4> GRUNNER = {"mangler_noe", "feil_fakta", "feil_navn", "for_langt"};

struct Tilbakemelding {
    Verdi verdi = Verdi::opp;
    std::optional<std::string> grunn;
    std::string motor;  // "lokal" or "claude"
    bool operator==(const Tilbakemelding&) const = default;
    std::string serialize() const;
};

struct Teller {
    std::uint64_t opp = 0;
    std::uint64_t ned = 0;
    std::map<std::string, std::uint64_t> grunner;
    std::map<std::string, std::uint64_t> per_motor;
    bool operator==(const Teller&) const = default;

    // Counts one feedback in, or out (a counter at 0 stays 0).
    void count(const Tilbakemelding& f, bool add);
};

// The meeting's feedback; none when missing or not a valid record.
std::optional<Tilbakemelding> read_feedback(const std::filesystem::path& meeting_dir);
// The tallies; all zero when missing. An unreadable file is an error.
std::expected<Teller, std::string> read_tally(const std::filesystem::path& data);

// The feedback command: the stored record, or "ingen_mappe", "ugyldig",
// "ingen_referat", "lagre". `visible` says whether a meeting id belongs to
// the signed-in owner's list (every id when unset).
std::expected<Tilbakemelding, std::string> sorvi_mote_tilbakemelding(
    const MoteApp& app, std::string_view id, Verdi verdi, const std::optional<std::string>& grunn,
    const std::function<bool(std::string_view)>& visible = {});

}  // namespace sorvi::mote::tilbakemelding

namespace sorvi::mote::tilbakemelding {
STRICT_JSON_RECORD(Tilbakemelding, SJ_FIELD(verdi).required(), SJ_FIELD(grunn), SJ_FIELD(motor))
STRICT_JSON_RECORD(Teller, SJ_FIELD(opp), SJ_FIELD(ned), SJ_FIELD(grunner), SJ_FIELD(per_motor))
}  // namespace sorvi::mote::tilbakemelding
