/*
 * Turns dictated text into written text by passing one string through a fixed series of stages,
 * where a stage works on what the earlier ones left. Pipeline::process calls run(), which derives
 * a mode from the level and calls clean(); clean() does the staging and reports through the
 * signals and counters it is handed. In mode 2 clean() also compares counts of protected words
 * around its later stages, and a loss makes run() start again from the raw input in mode 1. Stage
 * order matters, since pause markers and flags set early are read much later. SharedPipeline holds
 * one Pipeline behind a reader-writer lock so that it can be swapped between readers.
 */
#include <algorithm>
#include <unordered_map>

#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/clean.h"
#include "sorvi_text/commands.h"
#include "sorvi_text/grammar.h"
#include "sorvi_text/innebygd.h"
#include "sorvi_text/layout/message.h"
#include "sorvi_text/moderat.h"
#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/pipeline/rules.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/spoken_symbols.h"
#include "sorvi_text/text_services.h"
#include "sorvi_text/token_tests.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/typo.h"
#include "sorvi_text/typography.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::pipeline {
namespace {

// A private-use code point, so it cannot be confused with a letter or a punctuation mark.
// closing_stop tests for the same value, so the two must change together.
constexpr char32_t kPauseMarker = 0xE000;
constexpr std::uint32_t kLongPauseMs = 1200;

const LazyPattern kWhiteRun(R"([\s\x{a0}\x{202f}]+)");

// Offsets count code points of `text`, not bytes: in "å ja" offset 2 is byte 3, just before the
// "j". Marks may come unsorted, hence the sort, and two marks at one offset give two markers. An
// offset equal to the length of the text adds nothing, because the loop stops at the last
// character.
std::string insert_pause_markers(std::string_view text, std::span<const PauseMark> pauses) {
    std::vector<std::uint64_t> offsets;
    for (const auto& p : pauses)
        if (p.pause_ms >= kLongPauseMs) offsets.push_back(p.offset);
    if (offsets.empty()) return std::string(text);
    std::sort(offsets.begin(), offsets.end());
    std::string out;
    // Each mark adds five bytes: two spaces and the three UTF-8 bytes of the marker.
    out.reserve(text.size() + offsets.size() * 5);
    std::size_t next = 0;
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < text.size(); ++index) {
        while (next < offsets.size() && offsets[next] == index) {
            out += ' ';
            append_utf8(out, kPauseMarker);
            out += ' ';
            ++next;
        }
        while (next < offsets.size() && offsets[next] < index) ++next;
        const auto len = decode_at(text, i).len;
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// Line feeds that start a run of line feeds.
std::int64_t line_break_runs(std::string_view text) {
    // A blank line counts once: "a\n\nb\nc" gives 2.
    std::int64_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\n')) ++n;
    return n;
}

// Words of `after` that find no equal word left among the words of `before`.
std::uint32_t new_words(std::string_view before, std::string_view after) {
    // Works as a multiset whose keys are views into `before`. With "ja ja" before and "ja nei ja
    // ja" after, two of the "ja" are paired off, and "nei" and the third "ja" give 2.
    std::unordered_map<std::string_view, int> pool;
    for (const auto w : split_whitespace(before))
        if (const auto core = trim_non_alphanumeric(w); !core.empty()) ++pool[core];
    std::uint32_t added = 0;
    for (const auto w : split_whitespace(after)) {
        const auto core = trim_non_alphanumeric(w);
        if (core.empty()) continue;
        if (auto it = pool.find(core); it != pool.end() && it->second > 0)
            --it->second;
        else
            ++added;
    }
    return added;
}

// The operands are unsigned, so the test keeps a text that grew from wrapping round to a huge
// count.
void add_drop(std::uint32_t& counter, std::size_t before, std::size_t after) {
    if (before > after) counter += static_cast<std::uint32_t>(before - after);
}

// Cuts the first style request out of the text, keeping only its group 1, and records the wanted
// style as a signal: 2 for words starting with "uformel", 0 for the four formal or polite words, 1
// for whatever else the pattern lets through. Without a request the text comes back untouched and
// no signal is added.
std::string spoken_style_command(std::string_view text, CleanSignal& signals) {
    const auto m = builtin::REWRITE_REQUEST->find(text);
    if (!m) return std::string(text);
    const std::string joined =
        std::string(text.substr(0, m->start())) + std::string((*m)[1]) + std::string(text.substr(m->end()));
    const std::string word = to_lower((*m)[2]);
    if (word.starts_with("uformel"))
        signals.push_back(2);
    else if (word == "formell" || word == "formelt" || word == "høflig" || word == "høfligere")
        signals.push_back(0);
    else
        signals.push_back(1);
    return std::string(trim(joined));
}

// Removes the marker alone; spaces that stood round it stay, which is why clean() runs
// normalize_typography straight afterwards.
std::string remove_pause_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (d.cp != kPauseMarker) out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// For layout kind 0, which gets ordinary characters: both no-break spaces become a plain space and
// the single ellipsis character becomes three dots.
std::string plain_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (d.cp == 0xA0 || d.cp == 0x202F)
            out += ' ';
        else if (d.cp == U'…')
            out += "...";
        else
            out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// `stage` on each paragraph (split at "\n\n") of an e-mail, else on the whole text.
template <class Stage>
std::string by_paragraph(std::string_view text, bool email, Stage stage) {
    if (!email) return stage(text);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto sep = text.find("\n\n", start);
        const auto piece = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        out += stage(piece);
        // The last piece has no separator after it, so it is staged before returning. Empty text
        // therefore still reaches `stage` once, and separators are put back exactly as they were
        // found.
        if (sep == std::string_view::npos) return out;
        out += "\n\n";
        start = sep + 2;
    }
}

// Capitalises the start of the text unless its first word is a technical token, whose spelling
// would be damaged by a capital, or the chat options ask for lower case. Text that is empty or
// starts with something other than a lower-case letter is returned as it is.
std::string first_letter(std::string_view text, const CleanOptions& o) {
    const auto c = first_char(text);
    if (!c || !is_lowercase(*c)) return std::string(text);
    const std::string_view word = first_whitespace_word(text);
    if (word.empty() || tokens::is_technical_token(word) || tokens::is_technical_before_marks(word))
        return std::string(text);
    if (o.level >= 2 && o.chat_lowercase && o.style == 2) return std::string(text);
    return tokens::capitalize_first(text);
}

// Rules run in list order, and a later rule sees what an earlier one wrote. Each pattern needs a
// group 1: that text is put back after the replacement, so it survives while the rest of the match
// is replaced. A rule with a null pattern is skipped.
std::string final_rules(std::string_view text, const std::vector<FinalRule>& rules) {
    std::string t(text);
    for (const auto& rule : rules) {
        if (!rule.pattern || !rule.pattern->is_match(t)) continue;
        t = rule.pattern->replace_all(t, [&](const Captures& m) { return rule.replacement + std::string(m[1]); });
    }
    return t;
}

}  // namespace

// Counts whole words, with result positions matching kWords, so two results can be compared index
// by index.
std::array<std::uint64_t, 19> protected_counts(std::string_view text) {
    static constexpr std::array<std::string_view, 19> kWords = {
        "jo",    "vel",   "da",   "nå",    "nok",   "bare", "egentlig", "faktisk", "visst", "kanskje",
        "litt",  "ganske", "ikke", "aldri", "ingen", "må",   "skal",     "kan",     "bør"};
    std::string lower = to_lower(text);
    // "ikke sant" is a tag question, not a negation, so its nine bytes go before counting. "ikke
    // sant, ikke nå" becomes ", ikke nå" and gives one "ikke" and one "nå".
    for (std::size_t at; (at = lower.find("ikke sant")) != std::string::npos;) lower.erase(at, 9);
    std::array<std::uint64_t, 19> counts{};
    for (const auto& run : builtin::WORD_RUN->find_all(lower))
        for (std::size_t i = 0; i < kWords.size(); ++i)
            if (run[0] == kWords[i]) ++counts[i];
    return counts;
}

// Runs the stages in order for one mode: 0 leaves out the filler and restart stages, 1 treats
// fillers lightly, 2 does everything. `meeting` turns off the stages that obey spoken commands,
// together with the exact dictionary entries. An empty result means that nothing worth writing was
// left.
CleanResult clean(const Pipeline& state, std::string_view input, std::span<const PauseMark> pauses,
                  const CleanOptions& o, int mode, CleanSignal& signals, CleanCounters& counters, bool meeting) {
    const NumberStyle style{o.layout_kind == 0 ? U' ' : U'\u00A0', o.group_four_digits != 0, o.percent_as_word != 0,
                            o.time_colon != 0, o.phone_three_two_three != 0, 0, o.money_style};
    std::string t(input);
    // The offsets refer to `input` as received, so markers must go in before any stage changes its
    // length.
    if (mode >= 2) t = insert_pause_markers(t, pauses);  // 0
    if (!detail::lone_spaces_only(t)) t = kWhiteRun->replace_all(t, " ");  // 1
    t = std::string(trim(t));
    // Besides ending early, this guards the dereference of first_char just below, which needs a
    // character to exist.
    if (t.empty()) return {};

    // Decided once here, because later stages add the very marks it looks for. One comma, or a
    // capital first letter, is enough to make it false. closing_stop and line_stops act on it near
    // the end.
    bool unpunctuated = false;  // 2
    if (t.find_first_of("!,.?") == std::string::npos && is_lowercase(*first_char(t))) {
        signals.push_back(6);
        unpunctuated = true;
    }
    if (!meeting) t = spoken_style_command(t, signals);  // 3
    t = commands::resolve_ellipses(t);                   // 4
    if (!meeting) t = commands::apply_sentence_edits(t, o.forget_command != 0);  // 5
    // 18, before the stages that read spoken numbers and punctuation: a
    // hesitation between two number words would split the number, and one
    // before "komma" would take the comma with it.
    if ((mode == 1 || mode == 2) && (!unpunctuated || clean::has_hesitation(t))) {
        // The counter takes the drop in words over both rules together. If only hesitations were
        // said, the text has no letter or digit left and the result is empty.
        const std::size_t before = whitespace_word_count(t);
        if (unpunctuated) t = unpunctuated_filler_rule(t);
        t = clean::remove_hesitations_before_numbers(t);
        add_drop(counters.fillers_removed, before, whitespace_word_count(t));
        if (!tokens::has_alphanumeric(t)) return {};
    }
    t = numbers::render::render_numbers(t, style);                                // 6
    if (!meeting) {  // 7
        // Only breaks added by structure words are counted; a fall in the number of runs is
        // ignored because the counter is unsigned.
        const std::int64_t before = line_break_runs(t);
        t = commands::apply_structure_words(t, o.layout_kind == 0, o.style == 2);
        const std::int64_t added = line_break_runs(t) - before;
        if (added > 0) counters.line_breaks += static_cast<std::uint32_t>(added);
    }
    if (!meeting) {  // 8
        auto exact = dict::Dictionary::replace_exact(state.exact_entries, t);
        t = std::move(exact.text);
        counters.dictionary_hits += exact.count;
    }
    if (std::string near = state.dictionary.apply(t); near != t) {  // 9
        // Must run before the move, while `t` still holds the text as it was. apply() returns only
        // text, so the hits are worked out from words that are new in it.
        counters.dictionary_hits += new_words(t, near);
        t = std::move(near);
    }
    t = decades(t);                                       // 10
    t = numbers::render::render_units(t, style);          // 11
    t = dates(t);                                         // 12
    if (!o.nynorsk) t = dialect_words(t);                 // 13
    if (state.use_vocabulary) t = innebygd::apply_vocabulary(t, state.user_words, o.layout_kind == 0);  // 14
    if (!o.nynorsk && !o.spoken_bokmal_forms) t = moderat::apply(t, moderat::protected_words(state, t));  // 15

    RestartTally tally;
    std::string snapshot;
    if (mode == 1 || mode == 2) {                                  // 16
        if (mode == 2) t = restart::fix_reformulations(t);        // 17
        // The baseline for the check at stage 41. It is taken after fix_reformulations, so words
        // dropped by that stage do not count as losses, while words lost in any later stage do.
        snapshot = t;
        if (mode == 2) {  // 19
            t = clean::clean_spoken(t, tally);
            counters.restarts_fixed += tally.count;
            if (tally.changed) signals.push_back(3);
            t = grammar::fix_phrases(t);
            t = grammar::stress_en(t);
        } else if (clean::has_hesitation(t)) {
            t = filler_commas(t);
        }
    }
    t = typo::capitalize_names(t, state.extra_names, state.user_words);  // 20
    t = layout::apply_layout(t, o.layout_kind == 1);                      // 21
    t = quotes_and_dashes(t, o.layout_kind);                              // 22
    t = letter_pair_abbreviations(t);                                     // 23
    t = single_abbreviations(t);                                          // 24
    t = calendar_words_lower(t);                                          // 25
    t = typo::normalize_typography(t);                                    // 26
    if (mode >= 1 && !tokens::has_alphanumeric(t)) return {};             // 27
    // Runs while the pause markers are still present, so a text ending in a marker gets no stop.
    // line_stops then covers the other lines, as closing_stop looks only at the end of the text.
    t = closing_stop(t, o.layout_kind, unpunctuated);
    if (unpunctuated) t = line_stops(t);  // 28
    t = grammar::mark_questions(t);       // 29
    if (mode >= 2 && o.layout_kind != 0 && o.small_numbers_as_words) t = numbers::render::render_structures(t);  // 30
    const bool email = o.layout_kind == 1;
    if (mode >= 2) t = by_paragraph(t, email, layout::apply_lists);  // 31
    // The markers stay until paragraph_long_text has had the text that contains them, and go right
    // after. From here on no stage may rely on them.
    t = remove_pause_markers(by_paragraph(t, email, layout::paragraph_long_text));  // 32
    t = typo::normalize_typography(t);  // 33
    if (o.layout_kind != 0) {           // 34, 35
        bool letter_layout = email;
        // E-mail (kind 1) gets the sign-off layout unconditionally; kinds 3 and 4 get it, and a
        // finished greeting, only when message_layout is set.
        if ((o.layout_kind == 3 || o.layout_kind == 4) && o.message_layout) {
            t = layout::finish_greeting(t);
            letter_layout = true;
        }
        if (o.layout_kind <= 4 && t.find('\n') != std::string::npos) t = line_commas(t);
        if (letter_layout) t = signoff_layout(t);
    }
    if (o.level == 2 || o.level == 3) t = layout::apply_style(t, o);  // 36
    if (o.layout_kind == 0) t = plain_characters(t);                  // 37
    t = first_letter(t, o);                                           // 38
    // Comes after first_letter so that the spelling a rule writes at the start of the text is not
    // capitalised afterwards.
    t = final_rules(t, state.final_rules);                            // 39
    if (state.use_vocabulary) t = innebygd::apply_builtin_names(t, state.user_words);  // 40

    CleanResult result{t, std::nullopt};
    // A changed tally means a restart was repaired, and the repair may rightly drop protected
    // words, so the check is skipped. Otherwise one lost word is enough: "ikke" once in the
    // snapshot and nowhere in `t` sets the fallback. Extra occurrences are accepted.
    if (mode >= 2 && !tally.changed) {  // 41
        const auto before = protected_counts(snapshot);
        const auto after = protected_counts(t);
        for (std::size_t i = 0; i < before.size(); ++i)
            if (after[i] < before[i]) result.fallback = t;
    }
    return result;
}

RunResult run(const Pipeline& state, std::string_view raw, std::span<const PauseMark> pauses,
              const CleanOptions& options) {
    // Levels above 2 share mode 2, but clean() still gets the real level in the options, where
    // apply_style and first_letter read it.
    const int mode = options.level >= 2 ? 2 : options.level;
    RunResult r;
    CleanResult first = clean(state, raw, pauses, options, mode, r.signals, r.counters, false);
    if (mode == 2 && first.fallback) {
        // The second pass gets its own signals and counters. Its counters replace those of the
        // rejected pass, so nothing is counted twice, while the signals returned are those of the
        // first pass plus 5. Mode 1 never sets a fallback, so this cannot repeat.
        CleanSignal signals;
        CleanCounters counters;
        CleanResult light = clean(state, raw, pauses, options, 1, signals, counters, false);
        r.signals.push_back(5);
        return {std::move(light.text), std::move(r.signals), counters};
    }
    if (mode == 2 && (commands::is_only_connectives(first.text) || commands::is_restart_command(first.text)))
        first.text.clear();
    r.text = commands::apply_voice_commands(first.text, raw, options.layout_kind != 0);
    return r;
}

ProcessResult Pipeline::process(std::string_view text, std::span<const PauseMark> pauses,
                                const CleanOptions& options) const {
    // Works on a copy, since layout kind 0 overrides the caller's choice and keeps small numbers
    // as digits.
    CleanOptions o = options;
    if (o.layout_kind == 0) o.small_numbers_as_words = 0;
    RunResult r = run(*this, commands::sanitize_input(text), pauses, o);
    return {std::move(r.text), r.counters};
}

// Lets the built-in vocabulary stages run even before the first replace().
SharedPipeline::SharedPipeline() { state_.use_vocabulary = true; }

// The shared lock moves into the Reader, so replace() waits until every Reader is gone. A thread
// must not call replace() while it still holds one, or it waits for itself.
SharedPipeline::Reader SharedPipeline::read() const { return {std::shared_lock(mu_), state_}; }

// The caller builds `next` beforehand, so the exclusive lock covers only the move.
void SharedPipeline::replace(Pipeline next) {
    std::unique_lock lk(mu_);
    state_ = std::move(next);
}

SharedPipeline& shared_pipeline() {
    static auto* shared = new SharedPipeline;  // never destroyed: readers may run while the process exits
    return *shared;
}

}  // namespace sorvi_text::pipeline
