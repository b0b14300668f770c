#pragma once
// The local minutes builder: the local language model answers five kinds of
// small schema-bound requests (per transcript block, per decision window,
// one fix, one topic and one summary request), and every item it proposes is
// checked against the transcript before it reaches the minutes. It never
// fails: a failed request is counted in `kall_feil` and its stage goes on.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/referat/regler.h"
#include "sorvi/mote/referat/tekst.h"

namespace polish::sidecar {
class Sidecar;
}

namespace sorvi::mote::referat {

// How the builder reaches the model: `chat` sends one request and gives the
// parsed answer or an error text; `before_call` sees every request first
// and stops it by returning false ("stopped"). `clock` gives monotonic
// seconds for the run log (the steady clock when empty).
struct MinutesModel {
    using Chat = std::function<std::expected<nlohmann::json, std::string>(
        std::string_view system, std::string_view user, std::string_view schema, std::uint32_t max_tokens)>;
    using BeforeCall = std::function<bool(std::string_view system, std::string_view user, std::string_view schema)>;
    Chat chat;
    BeforeCall before_call;
    std::function<double()> clock;
};

// The model on the local model server's minutes instance.
MinutesModel minutes_model(polish::sidecar::Sidecar& server, MinutesModel::BeforeCall before_call);

Referat build_local_minutes(const MinutesModel& model, std::vector<TranscriptLine> lines,
                            const MinutesContext& context);

namespace lokal {

using Window = std::pair<std::size_t, std::size_t>;

// A block closes once it holds this many words; the next repeats its last
// two lines.
inline constexpr std::size_t kBlockWords = 1400;

std::vector<std::vector<std::size_t>> cut_blocks(const std::vector<TranscriptLine>& lines);
// Excerpts two lines around every line with a decision word, merged when
// they overlap or touch.
std::vector<Window> decision_windows(const std::vector<TranscriptLine>& lines);

std::string block_message(std::string_view context_text, std::size_t number, std::size_t count,
                          std::string_view excerpt);
std::string window_message(std::string_view context_text, std::string_view excerpt);

struct FixEntry {
    std::size_t nr;
    std::string tekst;
    std::string feil;
    std::string utdrag;
};
std::string fix_message(std::string_view context_text, const std::vector<FixEntry>& entries);
std::string topic_message(std::string_view context_text, const std::vector<std::string>& points);

// "Møtet tok opp «A» og «B».": the fallback of an empty «Kort fortalt».
std::string topics_sentence(const std::vector<Seksjon>& sections);

}  // namespace lokal
}  // namespace sorvi::mote::referat
