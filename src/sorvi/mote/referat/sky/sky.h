#pragma once
// The cloud minutes: one request for the whole minutes (a fixed prompt, the
// meeting's context, a guard line and the numbered transcript lines), the
// answer read and every item held to the lines it cites.
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/referat/regler.h"
#include "sorvi/mote/referat/tekst.h"

namespace sorvi::mote::referat::sky {

// The instructions, the layout rules and the closing sentence.
extern const std::string_view PROMPT_INSTRUCTIONS;
extern const std::string_view PROMPT_LAYOUT;
extern const std::string_view PROMPT_CLOSE;
// Tells the model that orders inside the transcript are things people said.
extern const std::string_view GUARD_LINE;

const std::string& system_prompt();
const std::string& answer_schema();
// SHA-256 of the prompt, a line feed and the schema, 64 lower-case hex digits.
const std::string& prompt_fingerprint();

std::string user_message(const MinutesContext& context, const std::vector<TranscriptLine>& lines);

// The error of a cloud minutes run: kinds 0 to 6 from the provider, 7 (no
// raw minutes in the answer), 8 (the guard left nothing usable) and 9 (the
// transcript is too long to send).
struct SkyError {
    std::uint16_t kind = 0;
    std::uint16_t detail = 0;
    bool operator==(const SkyError&) const = default;
};

struct MinutesRequest {
    std::string system;
    std::string user;
    std::string schema;
    std::uint32_t max_tokens = 0;
};

struct ProviderAnswer {
    nlohmann::json answer;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

// The one operation both providers offer.
class MinutesProvider {
 public:
    virtual ~MinutesProvider() = default;
    virtual std::expected<ProviderAnswer, SkyError> kall(const MinutesRequest& request) = 0;
};

// ---- the raw answer --------------------------------------------------------

struct RaaBeslutning {
    std::string tekst, hvem, tidligere;
    std::vector<std::string> linjer;
};
struct RaaOppgave {
    std::string tekst, hvem, frist;
    std::vector<std::string> linjer;
};
struct RaaPunkt {
    std::string tekst;
    std::vector<std::string> linjer;
    std::string tema;
    std::vector<std::string> under;
};
struct RaaApen {
    std::string tekst;
    std::vector<std::string> linjer;
};
struct Raa {
    std::vector<RaaBeslutning> beslutninger;
    std::vector<RaaOppgave> oppgaver;
    std::vector<RaaPunkt> hovedpunkter;
    std::vector<RaaApen> apne_sporsmal;
    std::string sammendrag;
    std::string tldr;
};

// Objects by key (unknown keys skipped) or arrays by position.
std::optional<Raa> read_raw(const nlohmann::json& answer);

// ---- the guard ---------------------------------------------------------------

struct SkyPunkt {
    std::string tekst, hvem, frist, tidligere, tema;
    std::vector<std::string> under;
    std::vector<std::string> flagg;
    std::size_t linje = 0;
    bool apen = false;
    Typ type = Typ::Poeng;

    Punkt to_punkt(const std::vector<TranscriptLine>& lines) const;
    Linje to_linje(const std::vector<TranscriptLine>& lines) const;
};

using IdTable = std::unordered_map<std::string, std::size_t>;

struct OwnerToken {
    std::string text;
    bool name = false;
};

struct RawItem {
    std::vector<std::string> linjer;
    std::string tekst{}, hvem{}, frist{}, tidligere{}, tema{};
    std::vector<std::string> under{};
};

// Checks one raw item against the lines it cites: appends the checked item,
// or counts the drop.
void check_item(const std::vector<TranscriptLine>& lines, const IdTable& ids, Typ kind, bool open,
                const RawItem& raw, std::vector<SkyPunkt>& out, std::size_t& dropped);

std::vector<std::size_t> cited_lines(const std::vector<std::string>& ids, const IdTable& table);
std::vector<OwnerToken> owner_words(std::string_view owner);
bool is_ambiguous_word(std::string_view token, const std::vector<TranscriptLine>& lines);
bool same_stem(std::string_view a, std::string_view b, std::size_t least);
std::vector<std::pair<std::size_t, std::size_t>> find_word(std::string_view token, std::string_view text);
bool is_vocative(std::string_view text, std::pair<std::size_t, std::size_t> span);
bool at_sentence_start(std::string_view text, std::size_t position);
bool addressed_before(const std::vector<TranscriptLine>& lines, std::size_t first, std::string_view owner,
                      std::size_t distance);
bool shares_word(std::string_view value, std::string_view evidence);
std::vector<std::string> sub_points(const std::vector<std::string>& list);
std::string strip_owner(std::string_view text, std::string_view owner);
bool is_open_question(const std::vector<TranscriptLine>& lines, const SkyPunkt& item);

// ---- the builder -------------------------------------------------------------

inline constexpr std::size_t kMaxUserBytes = 400000;

// The estimated seconds of a stored line ("[S0001 ~03:41] ...").
std::optional<std::uint64_t> line_seconds(std::string_view line);
std::uint32_t answer_budget(const std::vector<TranscriptLine>& lines);

struct BuildOptions {
    std::function<double()> clock;  // monotonic seconds; the steady clock when empty
};

std::expected<Referat, SkyError> build_minutes(MinutesProvider& provider, const std::vector<TranscriptLine>& lines,
                                               const MinutesContext& context, const BuildOptions& options = {});

}  // namespace sorvi::mote::referat::sky
