#pragma once
// The minutes of one meeting (`Referat`) and its file "referat.json" in the
// meeting's folder.
//
// A `Referat` holds two halves that are both always filled: the item lists
// (`beslutninger`, `oppgaver`, `poeng`), which search and synchronisation
// read, and the layout (`kort`, `seksjoner`, `besluttet`, `neste_steg`,
// `apne`), which the meeting page shows. `oppsett` is the layout's version.
//
// The file is one JSON object indented by two spaces, keys in declaration
// order, every stored field always written, no line feed after the last
// brace. Reading is strict: duplicate keys, wrong types, negative,
// fractional or out-of-range counts, null and unknown enumeration spellings
// refuse the whole file; unknown keys are skipped.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/strict.h"
#include "platform/base/private_file.h"

namespace sorvi::mote::referat {

enum class Typ { Beslutning, Oppgave, Poeng };
STRICT_JSON_ENUM(Typ, "beslutning", "oppgave", "poeng")

enum class QuoteStatus { Eksakt, Delvis, IkkeFunnet, Kort };
STRICT_JSON_ENUM(QuoteStatus, "eksakt", "delvis", "ikke_funnet", "kort")

enum class Motor { Lokal, Claude };
STRICT_JSON_ENUM(Motor, "lokal", "claude")

// "Lokal" or "Claude": log lines only; files and pages use the stored names.
std::string_view display(Motor m);

struct Punkt {
    Typ type = Typ::Poeng;
    std::string tekst;
    std::string hvem;
    std::string frist;
    std::string sitat;
    QuoteStatus sitat_status = QuoteStatus::Kort;
    std::string kilde_segment;
    std::string tid;
    std::vector<std::string> flagg;
    // In memory only, never stored: the transcript line the item rests on,
    // and the first and last line of the decision excerpt it came from.
    std::optional<std::size_t> seg;
    std::optional<std::pair<std::size_t, std::size_t>> vindu;

    bool operator==(const Punkt&) const = default;
};

struct Linje {
    std::string tekst;
    bool beslutning = false;
    std::string tidligere{};
    std::vector<std::string> under{};
    std::string kilde_segment{};
    std::string tid{};
    std::string sitat{};
    std::vector<std::string> flagg{};
    bool operator==(const Linje&) const = default;
};

struct Seksjon {
    std::string tittel;
    std::vector<Linje> punkter;
    bool operator==(const Seksjon&) const = default;
};

struct Steg {
    std::string hvem{};
    std::string tekst;
    std::string frist{};
    std::string kilde_segment{};
    std::string tid{};
    std::string sitat{};
    bool operator==(const Steg&) const = default;
};

// Counts and times of one run; never words of the meeting.
struct Logg {
    std::uint64_t blokker = 0;
    std::uint64_t vedtak_vinduer = 0;
    std::uint64_t map_punkter = 0;
    std::uint64_t poeng_inn = 0;
    std::uint64_t poeng_ut = 0;
    std::uint64_t omtypet = 0;
    std::uint64_t fjernet = 0;
    std::uint64_t omskrevet = 0;
    std::uint64_t hvem_tomt = 0;
    std::uint64_t kall = 0;
    std::uint64_t kall_feil = 0;
    double map_s = 0.0;
    double vedtak_s = 0.0;
    double omskriving_s = 0.0;
    double sammendrag_s = 0.0;
    double total_s = 0.0;
    std::uint64_t sky_fjernet = 0;
    std::uint64_t sky_inn_tokens = 0;
    std::uint64_t sky_ut_tokens = 0;
    std::string prompt;
    std::uint64_t tema = 0;
    std::uint64_t apne = 0;
    double tema_s = 0.0;
    std::uint64_t til_oppgave = 0;
    std::uint64_t dobbel = 0;
    std::uint64_t prat = 0;
    std::uint64_t tema_flettet = 0;
    std::uint64_t paastand = 0;
    bool operator==(const Logg&) const = default;
};

// The layout version every record built now carries.
inline constexpr std::uint32_t OPPSETT = 2;

struct Referat {
    std::string sammendrag;
    std::vector<Punkt> beslutninger;
    std::vector<Punkt> oppgaver;
    std::vector<Punkt> poeng;
    Logg logg;
    std::string tldr;
    std::string kort;
    std::vector<Seksjon> seksjoner;
    std::vector<Linje> besluttet;
    std::vector<Steg> neste_steg;
    std::vector<Linje> apne;
    std::uint32_t oppsett = 0;
    Motor motor = Motor::Lokal;
    bool operator==(const Referat&) const = default;
};

inline constexpr const char* kFileName = "referat.json";

// The stored text of a record (the form `save` writes).
std::string to_file_text(const Referat& r);
// Reads a stored text; none on any refusal.
std::optional<Referat> from_file_text(std::string_view text);

// Reads "referat.json" in the meeting's folder; none when it is missing or
// nothing of it reads. Of a file that does not read whole, each part that
// still reads is kept (a list element by element, the rest at its
// defaults): the damaged file is kept aside, what was read written in its
// place and the window told (platform::damaged::repair).
std::optional<Referat> load(const std::filesystem::path& meeting_dir);
// Writes "referat.json" in the meeting's folder as a private file, replacing
// an earlier one whole. On failure the earlier file stays as it was.
std::expected<void, platform::FileError> save(const std::filesystem::path& meeting_dir, const Referat& r,
                                              platform::FileLayer* layer = nullptr);

// The record as the meeting command line prints it (its "referat" member):
// the stored form with the members of every object sorted by name.
nlohmann::json cli_value(const Referat& r);

// ---- the page's form ----------------------------------------------------
// The stored JSON form, compact (no white space between tokens): each
// writer gives one member, `"key":value`, for the meeting page record.
std::string serialize_view(std::string_view key, const std::vector<Punkt>& items);
std::string serialize_view(std::string_view key, const std::vector<Linje>& bullets);
std::string serialize_view(const std::vector<Seksjon>& sections);  // "seksjoner"
std::string serialize_view(const std::vector<Steg>& rows);         // "neste_steg"
std::string serialize_view(Motor m);                               // "motor"
// The whole record as the page gets it: the layout filled up to the current
// version first (the stored file is not touched).
std::string view_text(Referat r);

// Writes a text file the user asked for in place: created or truncated,
// mode 0600 (also on an existing file; a failure there is only logged).
std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view content);

}  // namespace sorvi::mote::referat

namespace sorvi::mote {

// One speaker of a meeting as its page shows it: the id that the transcript
// lines name, a name the user gave (or empty), and the colour token 0 to 5.
struct Taler {
    std::string id;
    std::string navn;
    std::uint8_t farge = 0;
};
STRICT_JSON_RECORD(Taler, SJ_FIELD(id), SJ_FIELD(navn), SJ_FIELD(farge))

// "talere" and the speakers, compact, for the meeting page record.
std::string serialize_view(const std::vector<Taler>& speakers);

}  // namespace sorvi::mote
