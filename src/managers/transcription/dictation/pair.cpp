/*
 * Decodes one dictation piece on the main engine and, when a partner generation is set, on the
 * marks engine too, then repairs the words where the two texts or the speech length point to a
 * loss. decode_piece_pair drives it: both sides pass through decode_guarded, and the partner's
 * text then serves as the yardstick for a second decode in halves and a third with the lead audio
 * in front. A failure of the main engine ends the piece with an error, while a failure of the
 * partner only leaves the marks unset. The text helpers work on whitespace words, and comparisons
 * between texts use their normalized forms.
 */
#include "managers/transcription/dictation/pair.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <variant>

#include "managers/transcription/join.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "sorvi_text/edit_distance.h"
#include "sorvi_text/unicode.h"
#include "utils/env_flag.h"

namespace managers::transcription::dictation {

namespace {

using Words = std::vector<std::string>;

Words whitespace_words(std::string_view text) {
    Words out;
    for (auto w : sorvi_text::split_whitespace(text)) out.emplace_back(w);
    return out;
}

std::string joined(const Words& words, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// Runs that failed for any reason but a cancellation may mean the model is gone.
void report_engine_error(const PairEngines& e, const EngineError& error) {
    if (!error.is_cancelled()) e.manager->forget_lost_model(e.model_id, error.message);
}

// The partner's side of a pair decode.
struct Aborted {};
using PartnerResult = std::variant<std::monostate, Aborted, EngineError, GuardedDecode>;

}  // namespace

// An unset variable matches no value, so a guard that is switched off by "0" stays on by default.
bool env_is(const char* name, std::string_view value) {
    const auto v = utils::env_text(name);
    return v && *v == value;
}

// Reads the tokens between <| and |> and counts one window for the first number and one for each
// number smaller than the one before it. For "<|0.00|> a <|2.00|><|0.00|> b <|1.50|>" the step
// from 2.00 to 0.00 makes the count 2. An equal number opens no window.
std::uint64_t count_windows(std::string_view text) {
    std::uint64_t windows = 0;
    std::optional<double> previous;
    bool read_any = false;
    std::size_t at = text.find("<|");
    while (at != std::string_view::npos) {
        const std::size_t start = at + 2;
        const std::size_t next = text.find("<|", start);
        const std::string_view part = text.substr(start, next == std::string_view::npos ? text.npos : next - start);
        const std::string_view inner = part.substr(0, part.find("|>"));
        double v = 0;
        auto [end, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), v);
        // The whole token has to parse as a number, so a token such as <|en|> is skipped and
        // leaves the previous time as it was.
        if (!inner.empty() && ec == std::errc() && end == inner.data() + inner.size()) {
            if (!read_any || v < *previous) ++windows;
            read_any = true;
            previous = v;
        }
        at = next;
    }
    // Without any timestamp, a text with content counts as one window and a blank one as none.
    if (!read_any) return sorvi_text::trim(text).empty() ? 0 : 1;
    return windows;
}

std::pair<std::string, bool> collapse_repeats(std::string_view text) {
    Words w = whitespace_words(text);
    bool fired = false;
    // Each cut removes at least eight words, so the loop ends. The search starts again from the
    // first word after a cut, because the shortened text can hold another loop.
    while (w.size() >= 12) {
        bool cut = false;
        for (std::size_t i = 0; i + 8 <= w.size(); ++i) {
            std::size_t count = 1, j = i + 4;
            while (j + 4 <= w.size() && std::equal(w.begin() + i, w.begin() + i + 4, w.begin() + j)) {
                ++count;
                j += 4;
            }
            // A count of 3 means the block and two repeats: "a b c d" three times over is 12 words
            // and shrinks to 4. A block said only twice stays, and so does an incomplete repeat
            // after the last full one.
            if (count >= 3) {
                w.erase(w.begin() + static_cast<std::ptrdiff_t>(i + 4), w.begin() + static_cast<std::ptrdiff_t>(j));
                cut = fired = true;
                break;
            }
        }
        if (!cut) break;
    }
    // Text without a cut is returned unchanged, while a cut text is rebuilt with single spaces
    // between its words.
    if (!fired) return {std::string(text), false};
    return {joined(w), true};
}

std::vector<std::string> normalized_words(std::string_view text) {
    std::vector<std::string> out;
    for (auto w : sorvi_text::split_whitespace(text)) {
        const std::string_view core = sorvi_text::trim_non_alphanumeric(w);
        if (!core.empty()) out.push_back(sorvi_text::to_lower(core));
    }
    return out;
}

std::uint64_t word_edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return sorvi_text::edit_distance(a, b);
}

std::map<std::string, std::size_t> word_counts(const std::vector<std::string>& words) {
    std::map<std::string, std::size_t> out;
    for (const auto& w : words) ++out[w];
    return out;
}

// Accepts the candidate only if it has more words than the current text, is strictly closer to the
// marks in word edits, and loses no word that the current text and the marks agree on.
bool witness_prefers(std::string_view candidate, std::string_view current, std::string_view marks) {
    if (word_count(candidate) <= word_count(current)) return false;
    const auto cand = normalized_words(candidate), cur = normalized_words(current), mk = normalized_words(marks);
    if (word_edit_distance(cand, mk) >= word_edit_distance(cur, mk)) return false;
    if (env_is("SORVI_T20", "0")) return true;
    const auto cand_n = word_counts(cand), cur_n = word_counts(cur), mk_n = word_counts(mk);
    for (const auto& [w, c] : cur_n) {
        const auto in_marks = mk_n.find(w);
        // Agreement is counted per occurrence: with "to" twice in both the current text and the
        // marks, a candidate holding "to" once is refused even though it is longer and closer.
        const std::size_t agreed = std::min(c, in_marks == mk_n.end() ? 0 : in_marks->second);
        const auto in_cand = cand_n.find(w);
        if ((in_cand == cand_n.end() ? 0 : in_cand->second) < agreed) return false;
    }
    return true;
}

// The margin is four words: 9 marks words against 5 words pass, 8 do not.
bool marks_outnumber_words(std::string_view words, std::string_view marks) {
    return word_count(marks) >= word_count(words) + 4;
}

// Drops 0 to 10 words from the front and keeps the version nearest to the marks. With the lead
// text "so we go home now" and the marks "go home now", the distances are 2, 1 and 0, so two words
// go.
std::optional<std::string> trim_lead_words(std::string_view lead_text, std::string_view words, std::string_view marks) {
    const Words w = whitespace_words(lead_text);
    const auto mk = normalized_words(marks);
    std::optional<std::uint64_t> best_distance;
    std::string best;
    for (std::size_t c = 0; c <= std::min<std::size_t>(w.size(), 10); ++c) {
        std::string candidate = joined(w, c);
        const std::uint64_t d = word_edit_distance(normalized_words(candidate), mk);
        // The strict comparison keeps the earliest of equal distances, which is the version that
        // drops the fewest words.
        if (!best_distance || d < *best_distance) {
            best_distance = d;
            best = std::move(candidate);
        }
    }
    if (witness_prefers(best, words, marks)) return best;
    return std::nullopt;
}

// Applies below 16000 samples of speech, one second. Without marks the single character alone
// decides; with marks, the partner must have heard nothing or one character too, though not
// necessarily the same one.
bool is_lone_letter(std::uint64_t speech_samples, std::string_view words, const std::optional<std::string>& marks) {
    if (speech_samples >= 16000) return false;
    const auto w = normalized_words(words);
    // These two letters are words in their own right in some languages, so they are kept.
    if (w.size() != 1 || sorvi_text::char_count(w.front()) != 1 || w.front() == "å" || w.front() == "i") return false;
    if (!marks) return true;
    const auto m = normalized_words(*marks);
    return m.empty() || (m.size() == 1 && sorvi_text::char_count(m.front()) == 1);
}

std::expected<std::optional<std::string>, EngineError> decode_in_halves(Engine& engine, std::uint64_t generation,
                                                                        std::span<const float> samples,
                                                                        std::optional<std::size_t> split,
                                                                        const RunOptions& options) {
    if (!split) return std::optional<std::string>();
    // A split beyond the end is clamped, which leaves the second half empty; it is still passed to
    // the engine.
    const std::size_t at = std::min(*split, samples.size());
    auto first = engine.transcribe(generation, std::vector<float>(samples.begin(), samples.begin() + at), options);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = engine.transcribe(generation, std::vector<float>(samples.begin() + at, samples.end()), options);
    if (!second) return std::unexpected(std::move(second.error()));
    return std::optional<std::string>(join_texts({first->text, second->text}));
}

// Runs the piece once, decodes it again in halves if the text is too short for the speech, and
// removes loops last so that the joined halves are covered too. The language and the window count
// stay those of the first run, even when the halves replace its text.
std::expected<GuardedDecode, EngineError> decode_guarded(Engine& engine, std::uint64_t generation,
                                                         const DictationPiece& piece, const RunOptions& options) {
    auto run = engine.transcribe(generation, piece.samples, options);
    if (!run) return std::unexpected(std::move(run.error()));
    GuardedDecode g;
    g.text = std::move(run->text);
    g.language = std::move(run->language);
    g.windows = count_windows(g.text);
    const double speech_s = static_cast<double>(piece.speech_samples) / 16000.0;
    // Asks for 1.2 words per second from 4 s of speech on: 5 s with 5 words falls below the 6
    // expected and is split, 6 words pass.
    if (speech_s >= 4.0 && speech_s * 1.2 > static_cast<double>(word_count(g.text))) {
        const std::optional<std::size_t> split =
            piece.has_inner_pause ? std::optional<std::size_t>(piece.inner_pause_offset) : std::nullopt;
        auto halves = decode_in_halves(engine, generation, piece.samples, split, options);
        if (!halves) return std::unexpected(std::move(halves.error()));
        if (*halves) {
            // Set once the halves have been decoded, even if the first text turns out to have as
            // many words and is kept.
            g.truncation_fired = true;
            if (word_count(**halves) > word_count(g.text)) g.text = std::move(**halves);
        }
    }
    auto [text, fired] = collapse_repeats(g.text);
    g.text = std::move(text);
    g.runaway_fired = fired;
    return g;
}

std::expected<PairDecode, EngineError> decode_piece_pair(const PairEngines& e, const DictationPiece& piece,
                                                         GuardCounters& counters) {
    TranscriptionManager& m = *e.manager;
    const bool serial = env_is("SORVI_PAIR_SERIAL", "1");
    auto partner_decode = [&]() -> PartnerResult {
        auto r = decode_guarded(m.marks_engine(), *e.partner_generation, piece, e.options);
        if (!r) return std::move(r.error());
        return std::move(*r);
    };
    // Stays in its empty state when there is no partner, which the code below reads as no marks.
    // With a worker thread, it may only be read after the join.
    PartnerResult partner;
    std::expected<GuardedDecode, EngineError> words = std::unexpected(EngineError::cancelled());
    if (!e.partner_generation) {
        words = decode_guarded(m.engine(), e.generation, piece, e.options);
    } else if (serial) {
        words = decode_guarded(m.engine(), e.generation, piece, e.options);
        partner = partner_decode();
    } else {
        std::thread worker([&] {
            // An exception that leaves a thread's function ends the process, so it is turned into
            // a value the caller can test.
            try {
                partner = partner_decode();
            } catch (...) {
                partner = Aborted{};
            }
        });
        try {
            words = decode_guarded(m.engine(), e.generation, piece, e.options);
        } catch (...) {
            // A std::thread that is destroyed while still joinable ends the process too, so the
            // worker is joined before the exception travels on. The worker also refers to locals
            // of this function.
            worker.join();
            throw;
        }
        worker.join();
    }
    // Without the main engine's words there is no result, so the partner's text is dropped along
    // with them.
    if (!words) {
        report_engine_error(e, words.error());
        return std::unexpected(std::move(words.error()));
    }
    m.touch();
    counters.repair_fires += words->truncation_fired;
    counters.runaway_fires += words->runaway_fired;

    PairDecode out;
    out.words = std::move(words->text);
    out.language = std::move(words->language);
    out.windows = words->windows;
    out.truncation_fired = words->truncation_fired;
    out.runaway_fired = words->runaway_fired;
    if (std::holds_alternative<Aborted>(partner)) {
        platform::log::warn(kTarget, "The punctuation decode panicked; using the words alone");
        return out;
    }
    if (auto* failed = std::get_if<EngineError>(&partner)) {
        platform::log::warn(kTarget, "The punctuation model failed on a piece ({}); using the words alone",
                            error_text(*failed));
        return out;
    }
    auto* marks = std::get_if<GuardedDecode>(&partner);
    if (!marks) return out;
    counters.repair_fires += marks->truncation_fired;
    counters.runaway_fires += marks->runaway_fired;
    out.marks = marks->text;
    // The main engine has already decoded this piece in halves, so neither the witness nor the
    // lead repair is tried.
    if (out.truncation_fired) return out;

    // Witness: the partner heard clearly more words.
    if (!marks_outnumber_words(out.words, *out.marks)) return out;
    // The split hint is a fallback used only here; decode_guarded splits at an inner pause or not
    // at all.
    const std::optional<std::size_t> split =
        piece.has_inner_pause  ? std::optional<std::size_t>(piece.inner_pause_offset)
        : piece.has_split_hint ? std::optional<std::size_t>(piece.split_hint_offset)
                               : std::nullopt;
    auto halves = decode_in_halves(m.engine(), e.generation, piece.samples, split, e.options);
    if (!halves) {
        report_engine_error(e, halves.error());
        return std::unexpected(std::move(halves.error()));
    }
    if (*halves) {
        // Records that the halves were decoded; whether their text is taken is decided by
        // witness_prefers below.
        out.witness_fired = true;
        ++counters.repair_fires;
        auto [text, fired] = collapse_repeats(**halves);
        if (witness_prefers(text, out.words, *out.marks)) out.words = std::move(text);
    }

    // Lead: the piece's start may have been clipped at the cut.
    if (env_is("SORVI_T20", "0") || !marks_outnumber_words(out.words, *out.marks) || piece.context.empty()) return out;
    std::vector<float> with_lead = piece.context;
    with_lead.insert(with_lead.end(), piece.samples.begin(), piece.samples.end());
    auto lead = m.engine().transcribe(e.generation, std::move(with_lead), e.options);
    if (!lead) {
        report_engine_error(e, lead.error());
        return std::unexpected(std::move(lead.error()));
    }
    auto [lead_text, fired] = collapse_repeats(lead->text);
    if (auto trimmed = trim_lead_words(lead_text, out.words, *out.marks)) {
        out.words = std::move(*trimmed);
        // Unlike the witness flag, this one is set only when the new text has been taken.
        out.lead_fired = true;
        ++counters.repair_fires;
    }
    return out;
}

}  // namespace managers::transcription::dictation
