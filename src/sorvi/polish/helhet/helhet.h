#pragma once
// The whole-text polish chain: the whole dictation goes once to the larger
// model together with the second hearing, and the guards decide what of the
// rewrite stands. It never fails: every problem becomes a reason code and
// the dictated text comes back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/polish/helhet/guard.h"
#include "sorvi/polish/hearing.h"
#include "sorvi/polish/sidecar/sidecar.h"
#include "sorvi/polish/text/prompts.h"

namespace polish::helhet {

using PromptTerm = VocabularyEntry;

struct HelhetOutcome {
    std::string text;
    std::optional<double> hearing_ms;
    std::optional<double> model_ms;
    std::optional<double> guard_ms;
    // None when the guarded model text was returned; else "ingen_hoering",
    // "hoering_sen", "hoering_feil", "sen", "modell_sen", "modell_feil",
    // "vakt_feil", ...
    std::optional<std::string> reason;
    double waited_ms = 0;
    std::uint64_t sentences_total = 0, sentences_kept = 0, salvaged = 0, heard = 0, etter = 0;
};
using Outcome = HelhetOutcome;

// The user message: the dictated text in <tekst> and each non-empty
// alternative in <hørt_også>.
std::string format_lines(std::string_view dictated, const std::vector<std::string>& alternatives);
// The hearing as the model is shown it: words only, sentence-start capitals
// lowered (not in words like "iPhone" or "NRK").
std::string hearing_alternative(std::string_view hearing);
// 100 + max(characters / 2, 28).
std::uint32_t answer_limit(std::string_view dictated);

HelhetOutcome run(std::string_view dictated, const std::vector<PromptTerm>& terms, bool keep_spoken_forms,
                  std::optional<HearingReceiver> hearing, sidecar::Sidecar& server,
                  std::chrono::steady_clock::time_point deadline);

// The guard step of run, replaceable so that a failing or slow guard can be
// shown: guard_text unless given.
using GuardDriver = std::function<GuardVerdict(std::string_view dictated, std::string_view polished,
                                               const GuardContext& ctx, const std::vector<std::string>& names,
                                               std::string_view hearing, bool has_hearing)>;
HelhetOutcome run_with_guard(std::string_view dictated, const std::vector<PromptTerm>& terms, bool keep_spoken_forms,
                  std::optional<HearingReceiver> hearing, sidecar::Sidecar& server,
                  std::chrono::steady_clock::time_point deadline, const GuardDriver& guard);

}  // namespace polish::helhet
