/*
 * Polishes a text piece by piece through the local model server. run_stykkevis splits the text at
 * line breaks, Run::block cuts a block into pieces and joins the results with single spaces, and
 * Run::piece sends one piece and picks its final text. An answer has to get through judge, which
 * cleans it and may salvage only its punctuation, and then through passes; otherwise the piece
 * keeps its own text. Run carries the examples, the late flag and the result from piece to piece,
 * so the pieces have to be handled in text order.
 */
#include "sorvi/polish/stykkevis.h"

#include <cmath>
#include <deque>
#include <set>

#include "sorvi/polish/chars.h"
#include "sorvi/polish/punct/punct.h"
#include "sorvi/polish/sidecar/http.h"
#include "sorvi/polish/text/clean.h"
#include "sorvi/polish/text/prompts.h"
#include "sorvi/polish/v4/v4.h"
#include "sorvi_text/mask.h"
#include "sorvi_text/unicode.h"

namespace polish {
namespace {

using namespace std::chrono_literals;
using sorvi_text::decode_at;
using Instant = std::chrono::steady_clock::time_point;

// Cutting, the token budget, the example limit and the short-piece rule all count words through
// this one function, so their limits agree.
std::size_t word_count(std::string_view s) { return chars::count_words(s, true); }

// Other capitals, such as É, do not open a sentence here, so no cut is made before them.
bool is_sentence_opener(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == U'Å' || c == U'Æ' || c == U'Ø';
}

std::size_t count_lf(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

bool is_blank(std::string_view s) { return chars::trim_gap_space(s).empty(); }

// Collects lower-cased words whose capitals must not be changed: the words of the vocabulary, and
// words of the text with an inner capital or a capital away from a sentence start. One such use
// protects the word in all pieces, also where it opens a sentence.
std::set<std::string> protected_words(std::string_view text, const std::vector<std::string>& vocabulary) {
    std::set<std::string> out;
    for (const auto& entry : vocabulary)
        for (const auto& w : punct::split_words_and_gaps(entry).words) out.insert(sorvi_text::to_lower(w));
    const auto s = punct::split_words_and_gaps(text);
    for (std::size_t k = 0; k < s.words.size(); ++k) {
        const auto& w = s.words[k];
        const char32_t first = decode_at(w, 0).cp;
        const bool capital = (first >= 'A' && first <= 'Z') || (first >= 0xC0 && sorvi_text::is_uppercase(first));
        if (punct::has_inner_capital(w) || (capital && !punct::starts_sentence(s.gaps[k], k == 0)))
            out.insert(sorvi_text::to_lower(w));
    }
    return out;
}

// The salvage codes of a salvaged text against its piece.
std::vector<std::string> salvage_codes(std::string_view piece, std::string_view salvaged,
                                       const std::set<std::string>& protect) {
    // A set, so a rule broken by several words gives one code. An empty result means that the
    // salvaged text may be used.
    std::set<std::string> codes;
    const auto p = punct::split_words_and_gaps(piece).words, s = punct::split_words_and_gaps(salvaged).words;
    // The loop below compares only up to the shorter list; a difference in length is caught here.
    bool words_differ = p.size() != s.size();
    for (std::size_t i = 0; i < std::min(p.size(), s.size()); ++i) {
        if (sorvi_text::to_lower(p[i]) != sorvi_text::to_lower(s[i])) words_differ = true;
        if (p[i] == s[i]) continue;
        // The one change of spelling let through is the case of the first letter, in a word that
        // is neither protected nor written with an inner capital on either side.
        if (protect.contains(sorvi_text::to_lower(p[i])) || punct::has_inner_capital(p[i]) ||
            punct::has_inner_capital(s[i]) || !punct::differs_in_first_letter_case(p[i], s[i]))
            codes.insert("punct_case");
    }
    if (words_differ) codes.insert("punct_words");
    // The newline code is dropped here because passes compares the number of line feeds
    // afterwards.
    for (auto& c : v4::check_piece(piece, salvaged))
        if (c != "newline") codes.insert(std::move(c));
    // Unbalanced quotes count against the answer only when the piece itself was balanced; a
    // quotation may well run across several pieces.
    if (!punct::quotes_balanced(salvaged) && punct::quotes_balanced(piece)) codes.insert("punct_quotes");
    return {codes.begin(), codes.end()};
}

struct Candidate {
    std::string text;
    PieceOutcome outcome;
};

// The answer's candidate, or none when the piece keeps its rules text.
std::optional<Candidate> judge(std::string_view piece, const std::string& raw, const std::set<std::string>& protect,
                               const PieceParams& params) {
    // Unwrapping comes first: the filler pattern of clean_answer is anchored at the start and
    // would not match behind a tag or a label.
    const std::string cleaned = text::clean_answer(text::unwrap_answer(raw));
    const auto codes = v4::check_piece(piece, cleaned);
    if (codes.empty()) return Candidate{cleaned, PieceOutcome::Accepted};
    const bool empty_code = std::find(codes.begin(), codes.end(), "empty") != codes.end();
    // From here on the answer was refused as a whole, and only its marks may still be used on the
    // words of the piece. An empty or blank answer has no marks to offer.
    if (!params.salvage_punct || cleaned.empty() || empty_code || is_blank(cleaned)) return std::nullopt;
    const auto p = punct::split_words_and_gaps(piece), a = punct::split_words_and_gaps(cleaned);
    if (p.words.empty() || a.words.empty()) return std::nullopt;
    const auto align = punct::align_words(p.words, a.words);
    std::string salvaged =
        punct::salvage_punctuation(p.words, p.gaps, a.words, a.gaps, align, protect, punct::SalvageMode::Normal);
    // A second try without the answer's quotes, for when the first one broke a balance the piece
    // had. The other marks can still be won this way.
    if (!punct::quotes_balanced(salvaged) && punct::quotes_balanced(piece))
        salvaged = punct::salvage_punctuation(p.words, p.gaps, a.words, a.gaps, align, protect,
                                              punct::SalvageMode::WithoutQuotes);
    // A salvage that changes nothing is no gain; returning none makes the outcome Rules and not
    // Punct.
    if (salvaged == piece || is_blank(salvaged)) return std::nullopt;
    if (!salvage_codes(piece, salvaged, protect).empty()) return std::nullopt;
    return Candidate{salvaged, PieceOutcome::Punct};
}

bool passes(std::string_view piece, std::string_view candidate, const std::vector<sorvi_text::dict::DictEntry>& terms) {
    // A piece of one or two words may only stay as it is or gain a full stop: "Ja" allows "Ja" and
    // "Ja.", but not "Ja!" or "Jada".
    if (word_count(piece) <= 2 && candidate != piece && candidate != std::string(piece) + ".") return false;
    // Both lists are sorted, so numbers may change places but none may be added, lost or altered.
    if (punct::number_words_sorted(piece) != punct::number_words_sorted(candidate)) return false;
    if (sorvi_text::check_rewrite(piece, {}, candidate, terms)) return false;
    return count_lf(piece) == count_lf(candidate) && punct::keeps_grouped_numbers(piece, candidate);
}

// Takes back a full stop that the piece did not have: "vi ses" answered by "Vi ses." gives "Vi
// ses". A piece that ends with one of the listed marks keeps the answer's ending. It runs after
// passes, which has by then judged the text with its stop.
std::string drop_added_stop(std::string_view piece, std::string candidate) {
    const std::string_view t = chars::trim(piece);
    for (std::string_view end : {"»", ")", "…", ".", "!", "?", ":"})
        if (t.ends_with(end)) return candidate;
    if (candidate.ends_with('.') && !candidate.ends_with("...")) candidate.pop_back();
    return candidate;
}

using Pairs = std::vector<text::ExamplePair>;

// The newest pairs that fit in 1200 words, oldest first.
Pairs recent_examples(const Pairs& all) {
    std::deque<text::ExamplePair> picked;
    std::size_t sum = 0;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const std::size_t w = word_count(it->input) + word_count(it->output);
        // Stops at the first pair that does not fit and does not look for a smaller, older one, so
        // the examples are an unbroken run up to the newest pair.
        if (sum + w > 1200) break;
        sum += w;
        picked.push_front(*it);
    }
    return {picked.begin(), picked.end()};
}

struct Run {
    sidecar::Sidecar& server;
    const PieceParams& params;
    std::set<std::string> protect;
    std::vector<sorvi_text::dict::DictEntry> terms;
    Pairs examples;
    bool late = false;
    PieceRun result;

    std::string piece(const std::string& piece) {
        auto& clock = server.clock();
        const Instant now = clock.now();
        std::chrono::nanoseconds time = params.request_timeout;
        // The time left to the deadline is clamped at zero, so a deadline in the past leads to the
        // Late branch below and no request is sent.
        if (params.deadline) time = std::min(time, std::max<std::chrono::nanoseconds>(*params.deadline - now, 0ns));
        PieceOutcome outcome = PieceOutcome::Rules;
        std::optional<std::string> candidate;
        if (late || time <= 0ns) {
            outcome = PieceOutcome::Late;
        } else {
            const auto messages = text::build_piece_messages(recent_examples(examples), piece);
            const Instant request_deadline = now + time;
            // Room for the answer grows with the piece: 30 words give floor(78) + 40 = 118. The
            // fixed part keeps very short pieces from being cut off.
            const auto budget = static_cast<std::uint32_t>(std::floor(word_count(piece) * 2.6)) + 40;
            std::optional<std::string> failure_message;
            bool failed = false;
            std::optional<std::string> answer;
            if (const auto socket = server.address(); !socket) {
                failed = true;
                failure_message = "not ready";
            } else {
                // The lock is polled because std::mutex has no timed lock, and because waiting on
                // the server's own clock keeps the deadline and the sleep on the same time.
                std::unique_lock lock(server.request_lock(), std::defer_lock);
                while (!lock.try_lock()) {
                    if (clock.now() >= request_deadline) break;
                    clock.sleep_for(5ms);
                }
                // Measured again after the wait, since the time spent on the lock comes out of the
                // request's time. The lock can be won with nothing left, which counts as a failure
                // too.
                const auto left = request_deadline - clock.now();
                if (!lock.owns_lock() || left <= 0ns) {
                    failed = true;
                } else {
                    auto reply = sidecar::chat(*socket, messages, budget, left);
                    // Released before the answer is judged, so other requests need not wait for
                    // the checks.
                    lock.unlock();
                    if (reply) {
                        answer = std::move(reply->content);
                    } else {
                        failed = true;
                        failure_message = reply.error().debug();
                    }
                }
            }
            if (failed) {
                // Without a message, the time ran out while waiting for the lock. That is Late
                // when the run has a deadline and Error when it has none; a reply that failed is
                // Error in both cases.
                outcome = (failure_message || !params.deadline) ? PieceOutcome::Error : PieceOutcome::Late;
            } else if (auto c = judge(piece, *answer, protect, params)) {
                if (passes(piece, c->text, terms)) {
                    outcome = c->outcome;
                    candidate = params.drop_added_stop ? drop_added_stop(piece, std::move(c->text)) : std::move(c->text);
                }
            }
        }
        // Once set, the flag holds for the rest of the run, because a late run takes the Late
        // branch at the top. An Error does not set it, so the next piece is tried again.
        late = outcome == PieceOutcome::Late;
        result.outcomes.push_back(static_cast<std::uint8_t>(outcome));
        ++result.pieces;
        const std::string& chosen = candidate ? *candidate : piece;
        std::string final_piece = params.restore_nbsp ? punct::restore_no_break_spaces(piece, chosen) : chosen;
        // Pieces that kept their own text are added as well, as a pair with two equal sides, so
        // later requests see them as examples too.
        examples.push_back({piece, final_piece});
        return final_piece;
    }

    void block(std::string_view b) {
        const std::string_view core = chars::trim_gap_space(b);
        // Works because the trimmed core is a view into b: the distance between the two pointers
        // is the length of the leading white space, which is copied unchanged.
        const std::size_t lead = static_cast<std::size_t>(core.data() - b.data());
        result.text += b.substr(0, lead);
        bool first = true;
        for (const auto& p : split_pieces(core, params.piece_words)) {
            if (!first) result.text += ' ';
            first = false;
            result.text += piece(p);
        }
        result.text += b.substr(lead + core.size());
    }
};

}  // namespace

std::vector<std::string> split_sentences(std::string_view block) {
    std::vector<std::string> out;
    std::size_t start = 0, i = 0;
    auto push = [&](std::string_view s) {
        if (!is_blank(s)) out.emplace_back(s);
    };
    while (i < block.size()) {
        const char c = block[i];
        // A mark ends a sentence only when white space and then an opener follow: "Ja. Nei" is
        // cut, "kl. tre" is not. Testing single bytes is sound, as an ASCII byte is never part of
        // a longer UTF-8 character.
        if ((c == '.' || c == '!' || c == '?') && i + 1 < block.size() &&
            chars::is_gap_space(decode_at(block, i + 1).cp)) {
            std::size_t j = i + 1;
            while (j < block.size() && chars::is_gap_space(decode_at(block, j).cp)) j += decode_at(block, j).len;
            if (j < block.size()) {
                const auto d = decode_at(block, j);
                bool cut = is_sentence_opener(d.cp);
                // An opening quote hides the real first character, so the one after it decides: a
                // cut is made before «Nei but not before «nei.
                if (!cut && (d.cp == '"' || d.cp == U'«') && j + d.len < block.size())
                    cut = is_sentence_opener(decode_at(block, j + d.len).cp);
                if (cut) {
                    push(block.substr(start, i + 1 - start));
                    start = i = j;
                    continue;
                }
            }
            i = j;
            continue;
        }
        ++i;
    }
    push(block.substr(start));
    return out;
}

std::vector<std::string> split_pieces(std::string_view block, std::uint32_t piece_words) {
    // With piece_words 30, half is 15 and most is 48. A piece of 20 words is closed before a
    // sentence of 30 (50 > 48) but takes one of 28. A piece of 14 words takes even a very long
    // sentence. Sentences are not split, so a piece can exceed the limit.
    const std::size_t half = piece_words / 2;
    const auto most = static_cast<std::size_t>(std::lround(piece_words * 1.6));
    std::vector<std::string> pieces;
    std::string current;
    std::size_t words = 0;
    auto close = [&] {
        if (words == 0 && current.empty()) return;
        pieces.push_back(std::move(current));
        current.clear();
        words = 0;
    };
    for (const auto& s : split_sentences(block)) {
        const std::size_t w = word_count(s);
        if (words >= half && words + w > most) close();
        if (!current.empty()) current += ' ';
        current += s;
        words += w;
        if (words >= piece_words) close();
    }
    close();
    return pieces;
}

PieceRun run_stykkevis(sidecar::Sidecar& server, std::string_view text, const std::vector<std::string>& vocabulary,
                       const PieceParams& params) {
    // The protected words come from the whole text before any cutting, so a name seen in one block
    // is known in all of them.
    Run run{server, params, protected_words(text, vocabulary), {}, {}, false, {}};
    for (const auto& v : vocabulary)
        if (!is_blank(v)) {
            sorvi_text::dict::DictEntry e;
            e.written = v;
            run.terms.push_back(std::move(e));
        }

    // Blocks are cut at every run of white space that holds a line feed.
    std::size_t i = 0, block_start = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        if (!chars::is_gap_space(d.cp)) {
            i += d.len;
            continue;
        }
        std::size_t j = i;
        bool lf = false;
        while (j < text.size()) {
            const auto e = decode_at(text, j);
            if (!chars::is_gap_space(e.cp)) break;
            lf = lf || e.cp == '\n';
            j += e.len;
        }
        if (lf) {
            const auto b = text.substr(block_start, i - block_start);
            // Blank stretches go straight to the result without a request, for instance the empty
            // block before a leading line feed.
            if (is_blank(b)) run.result.text += b;
            else run.block(b);
            run.result.text += text.substr(i, j - i);
            block_start = j;
        }
        i = j;
    }
    const auto last = text.substr(block_start);
    if (is_blank(last)) run.result.text += last;
    else run.block(last);
    // The explicit move is needed: a member of a local object is not moved from by itself on
    // return.
    return std::move(run.result);
}

}  // namespace polish
