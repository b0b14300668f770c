#pragma once
// The polish step ("dizudiv"): the optional last pass over a dictated text
// before it is pasted. It decides whether polish runs, picks the chain,
// starts the model server when needed (never waiting for it), gives the
// chain its deadline and always returns a text: the input, unchanged,
// whenever polish is off, not applicable, not ready, late or broken.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi/app_context/app_kind.h"
#include "sorvi/polish/helhet/helhet.h"
#include "sorvi_text/pipeline.h"

namespace polish {

using CleanOptions = sorvi_text::pipeline::CleanOptions;
using sorvi::app_context::AppKind;

// Why a text polish was meant for went out as dictated, in whole or in part:
// the chain ran out of time, its server or model was not there yet, or it
// failed. Polish that is off or not for this text is no skip.
enum class Skip : std::uint8_t { TooSlow, NotReady, Failed };

struct Polished {
    std::string text;
    std::optional<Skip> skipped;
    // Some of the text was polished before the skip.
    bool partly = false;
};

// The skip as the history keeps it: "too_slow", "not_ready", "failed", with
// "_partly" when some of the text was polished; none when nothing was skipped.
std::optional<std::string> skip_code(const Polished& p);

// Runs on the caller's thread; blocks at most as long as the chain's deadline.
// `app` is the kind of the application that receives the text.
Polished polish(std::string text, const CleanOptions& options, AppKind app);
std::string polish_text(std::string text, const CleanOptions& options, AppKind app);

// A run with no user waiting at a text field (a file given on the command
// line): the chains wait for the model as long as it needs, up to `bound`
// after the text is handed to them, instead of a dictation's deadline.
// None gives the dictation's deadlines back.
void wait_without_user(std::optional<std::chrono::seconds> bound);

// Whether a text looks like code or a command line (backticks, braces, "::",
// "&&", flags, paths, source file names, a leading shell command).
bool looks_like_code(std::string_view text);

// Why a text is not polished, or none.
std::optional<std::string> not_for_this_text(std::string_view text, const CleanOptions& options, AppKind app);

// The whole-text chain's time-out in seconds for audio of `audio_s` seconds.
double helhet_timeout_s(std::optional<double> audio_s);
// The piece-by-piece chain's deadline: `budget_ms` after `t0`, and at most
// 1.47 s after the key-up when that is known.
std::chrono::steady_clock::time_point stykkevis_deadline(std::chrono::steady_clock::time_point t0,
                                                         std::uint32_t budget_ms,
                                                         std::optional<std::chrono::steady_clock::time_point> key_up);

// "dizudiv helhet: ..." at info: the outcome, the words handed to the
// chain, the run's times and counts, and the milliseconds from `base`.
void log_helhet_summary(std::string_view outcome, std::size_t words, const helhet::HelhetOutcome& run,
                        std::chrono::steady_clock::time_point base, std::chrono::steady_clock::time_point now);

// The whole-text chain in use (helhet::run unless a test installed another).
using WholeTextChain = std::function<helhet::HelhetOutcome(
    std::string_view, const std::vector<helhet::PromptTerm>&, bool, std::optional<HearingReceiver>, sidecar::Sidecar&,
    std::chrono::steady_clock::time_point)>;
void set_whole_text_chain(WholeTextChain chain);

}  // namespace polish
