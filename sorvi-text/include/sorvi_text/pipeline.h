// The main clean pass: recognised Norwegian text to written text, with the
// counters and signals the callers keep, and the runner around it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sorvi_text/dict.h"
#include "sorvi_text/pattern.h"

namespace sorvi_text::pipeline {

// The fourteen one-byte clean-up options for the kind of app that receives
// the text, in byte order.
struct CleanOptions {
    std::uint8_t nynorsk = 0;
    std::uint8_t percent_as_word = 0;
    std::uint8_t time_colon = 0;
    std::uint8_t phone_three_two_three = 0;
    std::uint8_t group_four_digits = 0;
    std::uint8_t small_numbers_as_words = 0;
    std::uint8_t forget_command = 0;
    std::uint8_t chat_lowercase = 0;
    std::uint8_t message_layout = 0;
    std::uint8_t money_style = 0;  // 0 kroner, 1 kr after, 2 kr before
    std::uint8_t spoken_bokmal_forms = 0;
    std::uint8_t style = 1;        // 0 formell, 1 noytral, 2 uformell
    std::uint8_t level = 2;        // 0 nesten ordrett .. 3 polert
    std::uint8_t layout_kind = 0;  // 0 plain, 1 e-mail, 2 chat, 3 and 4 letter layout
};

struct PauseMark {
    std::uint64_t offset = 0;  // characters into the text
    std::uint32_t pause_ms = 0;
};

struct CleanCounters {
    std::uint32_t fillers_removed = 0;
    std::uint32_t restarts_fixed = 0;
    std::uint32_t dictionary_hits = 0;
    std::uint32_t line_breaks = 0;
};

// Signals: 0, 1, 2 a spoken style request (formal, neutral, informal); 3 the
// spoken clean stage resolved a correction; 5 a mode-2 result was redone in
// mode 1; 6 the input had no punctuation and began in lower case.
using CleanSignal = std::vector<std::uint8_t>;

struct CleanResult {
    std::string text;
    std::optional<std::string> fallback;  // mode 2 asks for a mode-1 rerun
};

// A rule of the user's dictionary applied last: every match becomes
// `replacement` followed by the match's group 1 (a kept suffix).
struct FinalRule {
    std::shared_ptr<const Pattern> pattern;
    std::string replacement;
};

struct ProcessResult {
    std::string text;
    CleanCounters counters;
};

// The engine state the pass reads.
struct Pipeline {
    std::vector<dict::ExactEntry> exact_entries;
    dict::Dictionary dictionary;
    std::vector<std::string> extra_names;  // lower-case words treated as names
    std::vector<FinalRule> final_rules;
    std::unordered_set<std::string> user_words;  // lower-cased words the dictionary writes
    bool use_vocabulary = false;

    // The state of a compiled word list: the exact step replaces the spoken
    // forms of its snippets, the final rules write its names that begin in
    // lower case ("iPhone"), and its user words are left alone.
    static Pipeline from_dictionary(dict::Dictionary dictionary, bool use_vocabulary = false);

    // Clears `small_numbers_as_words` for plain text, runs `run` and drops
    // the signals.
    ProcessResult process(std::string_view text, std::span<const PauseMark> pauses, const CleanOptions& options) const;
};

// The process-wide engine state, made on first use (an empty dictionary,
// the built-in vocabulary on): readers hold it shared while they run the
// pass; the word lists replace it when they change.
class SharedPipeline {
 public:
  SharedPipeline();
  struct Reader {
    std::shared_lock<std::shared_mutex> lock;
    const Pipeline& state;
  };
  Reader read() const;
  void replace(Pipeline next);

 private:
  mutable std::shared_mutex mu_;
  Pipeline state_;
};
SharedPipeline& shared_pipeline();

// The main clean pass. `mode` 0, 1 or 2 (3 behaves as above 2).
CleanResult clean(const Pipeline& state, std::string_view text, std::span<const PauseMark> pauses,
                  const CleanOptions& options, int mode, CleanSignal& signals, CleanCounters& counters, bool meeting);

struct RunResult {
    std::string text;
    CleanSignal signals;
    CleanCounters counters;
};

// The runner: the mode from `level`, the mode-1 fallback, the
// connectives-only and restart-command rules and the edge line-break commands.
RunResult run(const Pipeline& state, std::string_view raw, std::span<const PauseMark> pauses,
              const CleanOptions& options);

// Counts of the 19 small meaning-bearing words (jo, vel, da, nå, nok, bare,
// egentlig, faktisk, visst, kanskje, litt, ganske, ikke, aldri, ingen, må,
// skal, kan, bør) in the lower-cased text, "ikke sant" not counted.
std::array<std::uint64_t, 19> protected_counts(std::string_view text);

}  // namespace sorvi_text::pipeline
