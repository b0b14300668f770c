#pragma once
// The meeting path headlessly, for measuring it on a fixed recording or
// transcript: the meeting engine (or a segment file), the name fix, the
// local minutes, one line of numbers on standard output and, on request,
// PREFIX.txt, PREFIX.json and PREFIX.md.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json/strict.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/referat/referat.h"

namespace sorvi::mote::cli {

struct Options {
    std::optional<std::filesystem::path> notes;  // a WAV file; wins over `text`
    std::optional<std::filesystem::path> text;   // a segment file
    std::optional<std::filesystem::path> names;
    std::optional<std::filesystem::path> out;    // PREFIX
};

struct NavnDeltaker {
    std::string navn;
    std::optional<std::string> rolle;
    bool operator==(const NavnDeltaker&) const = default;
};
STRICT_JSON_RECORD(NavnDeltaker, SJ_FIELD(navn).required(), SJ_FIELD(rolle))

// The bench's name list.
struct Navneliste {
    std::string mote;
    std::vector<NavnDeltaker> deltakere;
    std::vector<std::string> steder, organisasjoner, saker, rettenavn;
    bool operator==(const Navneliste&) const = default;
};
STRICT_JSON_RECORD(Navneliste, SJ_FIELD(mote), SJ_FIELD(deltakere), SJ_FIELD(steder), SJ_FIELD(organisasjoner),
                   SJ_FIELD(saker), SJ_FIELD(rettenavn))

// The environment variable naming the minutes model file.
inline constexpr const char* kModelVariable = "SORVI_DIZUDIV_HELHET_MODEL";

// The minutes as Markdown.
std::string minutes_markdown(const referat::Referat& r, std::string_view source);

// 0 after the numbers line; 1 when the transcription or the minutes model
// fails; 2 when an input cannot be read.
int run(const MoteApp& app, const Options& options, std::ostream& out, std::ostream& err);

}  // namespace sorvi::mote::cli
