#pragma once
// Readers of a meeting folder's transcript and speaker files:
// "transkript.txt" with "talere.json" as transcript lines with speaker ids,
// "talernavn.json" as the names the user gave the speakers, and the
// meeting's speaker list built from both. A missing file yields less, never
// an error; a damaged speaker or names file is kept aside, what of it still
// reads written in its place, and the window told.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "sorvi/mote/referat/referat.h"

namespace sorvi::mote {

// One transcript line as the meeting page and the chat see it.
struct Replikk {
    std::string tid;    // "mm:ss", or empty
    std::string tekst;  // the text after the bracketed head
    std::string sid;    // "S0001"
    std::string taler;  // "deg", "andre", "andre-N", or empty
    bool operator==(const Replikk&) const = default;
};
STRICT_JSON_RECORD(Replikk, SJ_FIELD(tid), SJ_FIELD(tekst), SJ_FIELD(sid), SJ_FIELD(taler))

inline constexpr std::string_view kSpeakerNamesFile = "talernavn.json";

// A speaker id: "deg", "andre", or "andre-N" with one to three digits.
bool valid_speaker_id(std::string_view taler);

// One speaker per distinct non-empty `taler`: "deg" first when it occurs,
// the others in the order of their first line; `navn` from the map (empty
// when it has none); `farge` in that order, 0 to 5 and round again.
std::vector<Taler> speakers_of_lines(const std::vector<Replikk>& lines, const std::map<std::string, std::string>& names);

}  // namespace sorvi::mote

namespace sorvi::mote::lagring {

// The lines of "transkript.txt" in file order, each with the speaker id
// that "talere.json" gives its line id. Empty when the transcript is
// missing or has no transcript line; a missing speaker file leaves every
// `taler` empty. Of a speaker file that does not read whole, each line's
// speaker that still reads is kept (and written back once the damaged file
// is kept aside).
std::vector<Replikk> read_transcript(const std::filesystem::path& meeting_dir);

// "transkript.txt" as text; none when missing or unreadable. One that does
// not read whole (a byte that is no UTF-8, a line of another shape, its last
// line not ended) gives the lines that still read, once the file is kept
// aside (platform::damaged::repair, told to the window).
std::optional<std::string> read_transcript_text(const std::filesystem::path& meeting_dir);

// The speaker map of a "talere.json" text: its "segmenter" object. None
// when the text is malformed: not one object, a top-level key given twice,
// "versjon" or "andre" not an unsigned 32-bit integer, "segmenter" not an
// object of strings. Inside "segmenter" a repeated key keeps its last value.
std::optional<std::map<std::string, std::string>> parse_speaker_map(std::string_view text);

// "talernavn.json": speaker id to the name the user gave; empty when the
// file is missing, unreadable, not an object of strings or followed by
// anything but white space.
std::map<std::string, std::string> read_speaker_names(const std::filesystem::path& meeting_dir);

}  // namespace sorvi::mote::lagring
