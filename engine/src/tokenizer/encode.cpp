// Text to token ids: pre-tokenizers, pair merging by rank, and the
// SentencePiece-style encoder.
#include <functional>
#include <queue>

#include "log.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace tvk {
namespace {

using Cpts = std::vector<uint32_t>;
using unicode::cpt_flags;

constexpr uint32_t kCR = 0x0D;
constexpr uint32_t kLF = 0x0A;
constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;
// Categories besides letter and number. A code point with none of these, and not a letter, number
// or whitespace either, is in no class here and ends up as a word of its own in most splitters.
constexpr uint16_t kClassBits = unicode::kUnassigned | unicode::kSeparator | unicode::kMark | unicode::kPunctuation |
                                unicode::kSymbol | unicode::kOther;

bool is_letter(uint32_t cp) { return (cpt_flags(cp) & unicode::kLetter) != 0; }
bool is_number(uint32_t cp) { return (cpt_flags(cp) & unicode::kNumber) != 0; }
bool is_space(uint32_t cp) { return (cpt_flags(cp) & unicode::kWhitespace) != 0; }
bool is_newline(uint32_t cp) { return cp == kCR || cp == kLF; }
bool is_wln(uint32_t cp) {
    return (cpt_flags(cp) & (unicode::kWhitespace | unicode::kLetter | unicode::kNumber)) != 0;
}
bool is_punct_like(uint32_t cp) {
    const uint16_t f = cpt_flags(cp);
    return (f & (unicode::kWhitespace | unicode::kLetter | unicode::kNumber)) == 0 && (f & kClassBits) != 0;
}
// Case is told apart for ASCII letters alone. Marks and non-ASCII letters belong to both the upper
// and the lower class, which is why tekken_first_form has to step back.
bool is_upper_class(uint32_t cp) {
    const uint16_t f = cpt_flags(cp);
    return (f & unicode::kMark) != 0 || ((f & unicode::kLetter) != 0 && !(cp >= 'a' && cp <= 'z'));
}
bool is_lower_class(uint32_t cp) {
    const uint16_t f = cpt_flags(cp);
    return (f & unicode::kMark) != 0 || ((f & unicode::kLetter) != 0 && !(cp >= 'A' && cp <= 'Z'));
}
uint32_t ascii_lower(uint32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp; }

// Returns j itself when nothing matches or j is already at the end, so callers may pass i + 1 for
// the last code point.
size_t run_while(const Cpts& c, size_t j, bool (*pred)(uint32_t)) {
    while (j < c.size() && pred(c[j])) ++j;
    return j;
}

// The end of a contraction at i ('s 't 'm 'd 're 've 'll), or 0.
size_t contraction_end(const Cpts& c, size_t i, bool fold_case) {
    // Needs i inside the text. 0 can't be mistaken for an end, because a real one is at least i +
    // 2.
    if (c[i] != kApostrophe || i + 1 >= c.size()) return 0;
    const auto fold = [&](uint32_t cp) { return fold_case ? ascii_lower(cp) : cp; };
    const uint32_t a = fold(c[i + 1]);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (i + 2 >= c.size()) return 0;
    const uint32_t b = fold(c[i + 2]);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    return 0;
}

// A whitespace run from i ending at k: whole at the end of the text, else
// all but its last code point, which leads the next word.
size_t space_run_end(const Cpts& c, size_t i, size_t k) {
    // For "a  b" the run at i = 1 has k = 3 and ends at 2, leaving " b" as the next word. A run of
    // one must return i + 1: k - 1 would equal i and split_with would never advance.
    if (k == c.size()) return k;
    return k - i >= 2 ? k - 1 : i + 1;
}

// The whitespace rule shared by qwen2, granite and tekken: a run through
// its last line break first.
size_t whitespace_end(const Cpts& c, size_t i) {
    if (!is_space(c[i])) return i + 1;
    const size_t k = run_while(c, i, is_space);
    // Searches backwards for the last line break in the run. In "  \n  x" the first word ends at
    // 3, after the break; the two spaces left are then split by space_run_end, so the second one
    // leads "x".
    for (size_t j = k; j > i; --j)
        if (is_newline(c[j - 1])) return j;
    return space_run_end(c, i, k);
}

enum class Flavour { Qwen2, Granite };

size_t qwen2_word_end(const Cpts& c, size_t i, Flavour fl) {
    const size_t n = c.size();
    if (!is_newline(c[i])) {
        if (const size_t e = contraction_end(c, i, true); e != 0) return e;
        // One code point that is neither a number nor a line break may lead a run of letters, so "
        // word" and "(word" are single words. Starting at i + 1 is right for a leading letter as
        // well, since c[i] is already accepted.
        if (!is_number(c[i]) && (is_letter(c[i]) || (i + 1 < n && is_letter(c[i + 1]))))
            return run_while(c, i + 1, is_letter);
    }
    if (is_number(c[i])) {
        // Digits stand alone for Qwen2 and go in groups of up to three for Granite: "12345" gives
        // five words or "123" and "45".
        if (fl == Flavour::Qwen2) return i + 1;
        size_t j = i + 1;
        while (j < n && j < i + 3 && is_number(c[j])) ++j;
        return j;
    }
    if (c[i] == kSpace && i + 1 == n) return n;
    // A single space joins the punctuation after it. Before a letter it was taken above, and
    // before a number or more whitespace it is left to whitespace_end.
    const bool spaced = c[i] == kSpace && i + 1 < n && !is_wln(c[i + 1]);
    if (spaced || (!is_wln(c[i]) && (cpt_flags(c[i]) & kClassBits) != 0)) {
        size_t j = run_while(c, spaced ? i + 1 : i, is_punct_like);
        // Qwen2 keeps line breaks with the punctuation before them, so "!\n\n" is one word;
        // Granite starts a new word at the first break.
        if (fl == Flavour::Qwen2) j = run_while(c, j, is_newline);
        return j;
    }
    return whitespace_end(c, i);
}

// Tekken's letter forms; 0 for no match.
size_t tekken_first_form(const Cpts& c, size_t p) {
    // Matches any number of upper-class code points followed by at least one lower-class one:
    // "helloWorld" gives "hello", then "World".
    const size_t q = run_while(c, p, is_upper_class);
    if (q < c.size() && is_lower_class(c[q])) return run_while(c, q + 1, is_lower_class);
    // The upper run may have swallowed code points that are in both classes, so step back to the
    // last one that can serve as the lower part. In "éA b" the run covers "éA", and stepping back
    // past "A" ends the word after "é".
    for (size_t j = q; j > p; --j)
        if (is_lower_class(c[j - 1])) return j;
    return 0;
}

// Takes what the first form can't: an upper run with no lower part, such as "ABC". The bounds
// check matters because the caller passes i + 1 without testing it.
size_t tekken_second_form(const Cpts& c, size_t p) {
    if (p >= c.size() || !is_upper_class(c[p])) return 0;
    return run_while(c, run_while(c, p + 1, is_upper_class), is_lower_class);
}

size_t tekken_word_end(const Cpts& c, size_t i) {
    const size_t n = c.size();
    // What may lead a letter word, as a space or an opening bracket does. Each form is tried with
    // the lead before it is tried without, so the lead stays attached whenever letters follow.
    const bool lead = !is_newline(c[i]) && !is_letter(c[i]) && !is_number(c[i]);
    if (lead && i + 1 < n)
        if (const size_t e = tekken_first_form(c, i + 1)) return e;
    if (const size_t e = tekken_first_form(c, i)) return e;
    if (lead)
        if (const size_t e = tekken_second_form(c, i + 1)) return e;
    if (const size_t e = tekken_second_form(c, i)) return e;
    if (is_number(c[i])) return i + 1;
    const size_t start = c[i] == kSpace && i + 1 < n && !is_wln(c[i + 1]) ? i + 1 : i;
    // Letters and numbers have all matched by now, so a start in these classes means whitespace.
    if (start >= n || is_wln(c[start])) return whitespace_end(c, i);
    const size_t j = run_while(c, start, [](uint32_t cp) { return !is_wln(cp); });
    // Line breaks and slashes after the symbols stay with them: ")\n/" is one word.
    return run_while(c, j, [](uint32_t cp) { return is_newline(cp) || cp == '/'; });
}

// word_end must return more than i and no more than c.size(), or the loop never ends or
// build_words reads past the text. The ends then rise to c.size(), and the words cover the text
// without gaps.
template <class WordEnd>
std::vector<size_t> split_with(const Cpts& c, WordEnd word_end) {
    std::vector<size_t> ends;
    for (size_t i = 0; i < c.size();) {
        i = word_end(c, i);
        ends.push_back(i);
    }
    return ends;
}

std::vector<std::string> build_words(const Cpts& c, const std::vector<size_t>& ends, bool byte_level) {
    std::vector<std::string> words;
    words.reserve(ends.size());
    size_t start = 0;
    for (const size_t end : ends) {
        std::string raw;
        for (size_t k = start; k < end; ++k) unicode::append_utf8(raw, c[k]);
        // Byte-level words spell each UTF-8 byte as the character byte_to_utf8 gives it, so the
        // Merger can step through them by character. Otherwise the word stays plain UTF-8, to be
        // merged byte by byte.
        if (byte_level) {
            std::string word;
            for (const char b : raw) word += unicode::byte_to_utf8(static_cast<uint8_t>(b));
            words.push_back(std::move(word));
        } else {
            words.push_back(std::move(raw));
        }
        start = end;
    }
    return words;
}

// Pair merging over one word. Symbols are spans of the word; candidates are
// checked for staleness when taken rather than removed when they go stale.
struct Symbol {
    size_t start;
    // 0 once the symbol has been absorbed by its left neighbour.
    size_t len;
    // Links are indices into symbols_, -1 at either end, so a merge relinks neighbours without
    // shifting the vector.
    int32_t prev;
    int32_t next;
};

struct Candidate {
    int32_t left;
    int32_t right;
    // A copy of the text at the time of queueing, compared when the candidate is taken because the
    // symbols may have changed by then.
    std::string merged;
    int32_t rank;
    size_t merged_len;
};

struct CandidateAfter {
    bool operator()(const Candidate& a, const Candidate& b) const {
        // std::priority_queue hands out its greatest element, so the order is reversed: the lowest
        // rank comes first and, among equal ranks, the leftmost pair.
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

// Keeps its buffers from word to word, so one instance serves a whole text but not two threads at
// once. The rank function returns a negative value for a pair that must not merge. The spans run
// returns point into the word passed in and last only as long as it does.
class Merger {
public:
    using RankFn = std::function<int32_t(std::string_view left, std::string_view right)>;
    explicit Merger(RankFn rank) : rank_(std::move(rank)) {}

    // The word's final spans, in order; initial symbols are bytes or UTF-8 characters.
    std::vector<std::string_view> run(std::string_view word, bool per_byte) {
        queue_ = {};
        symbols_.clear();
        word_ = word;
        for (size_t i = 0; i < word.size();) {
            const size_t len = per_byte ? 1 : unicode::char_len_at(word, i);
            const auto k = static_cast<int32_t>(symbols_.size());
            symbols_.push_back(Symbol{i, len, k - 1, -1});
            if (k > 0) symbols_[static_cast<size_t>(k - 1)].next = k;
            i += len;
        }
        for (int32_t k = 1; k < static_cast<int32_t>(symbols_.size()); ++k) push(k - 1, k);
        while (!queue_.empty()) {
            const Candidate cand = queue_.top();
            queue_.pop();
            Symbol& l = symbols_[static_cast<size_t>(cand.left)];
            Symbol& r = symbols_[static_cast<size_t>(cand.right)];
            // A length of 0 means a symbol is gone, and a different sum means one has grown. With
            // "abc" and ranks ab = 0, bc = 1, taking "ab" empties the symbol of "b", so the queued
            // "bc" is dropped here.
            if (l.len == 0 || r.len == 0 || l.len + r.len != cand.merged_len) continue;
            if (text(l) != std::string_view(cand.merged).substr(0, l.len) ||
                text(r) != std::string_view(cand.merged).substr(l.len))
                continue;
            // The left symbol takes over the right one's span and its link onwards. The spans are
            // adjacent in word_, so adding the lengths is enough and no text is copied.
            l.len += r.len;
            r.len = 0;
            l.next = r.next;
            if (l.next >= 0) symbols_[static_cast<size_t>(l.next)].prev = cand.left;
            // The grown symbol forms new pairs on both sides. Older candidates that involve it
            // stay queued and fail the staleness test later.
            if (l.prev >= 0) push(l.prev, cand.left);
            if (l.next >= 0) push(cand.left, l.next);
        }
        std::vector<std::string_view> out;
        // Merges keep the left symbol, so index 0 survives and starts the list. An empty word
        // gives no spans.
        for (int32_t k = symbols_.empty() ? -1 : 0; k >= 0; k = symbols_[static_cast<size_t>(k)].next)
            out.push_back(text(symbols_[static_cast<size_t>(k)]));
        return out;
    }

private:
    std::string_view text(const Symbol& s) const { return word_.substr(s.start, s.len); }

    void push(int32_t left, int32_t right) {
        const std::string_view a = text(symbols_[static_cast<size_t>(left)]);
        const std::string_view b = text(symbols_[static_cast<size_t>(right)]);
        const int32_t rank = rank_(a, b);
        // Pairs without a rank never enter the queue, which is what ends the merging.
        if (rank < 0) return;
        std::string merged(a);
        merged.append(b);
        const size_t len = merged.size();
        queue_.push(Candidate{left, right, std::move(merged), rank, len});
    }

    RankFn rank_;
    std::string_view word_;
    std::vector<Symbol> symbols_;
    std::priority_queue<Candidate, std::vector<Candidate>, CandidateAfter> queue_;
};

// -1 serves both callers: no such piece for emit_words, and no merge for the Merger.
int32_t find_id(const std::unordered_map<std::string, int32_t>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
}

// Merges each word and appends the ids of its symbols; a symbol that is no
// piece falls back to the pieces of its units (bytes or UTF-8 characters).
taleverk_status emit_words(const Tokenizer& tok, const std::vector<std::string>& words, Merger& merger,
                           bool per_byte, std::vector<int32_t>& out) {
    for (const std::string& word : words) {
        for (const std::string_view sym : merger.run(word, per_byte)) {
            if (const int32_t id = find_id(tok.piece_ids, std::string(sym)); id >= 0) {
                out.push_back(id);
                continue;
            }
            // Reached when merging built a symbol that has a merge rank but no id, or when a
            // single unit is missing from the vocabulary; the latter fails below.
            for (size_t i = 0; i < sym.size();) {
                const size_t len = per_byte ? 1 : unicode::char_len_at(sym, i);
                const std::string unit(sym.substr(i, len));
                const int32_t id = find_id(tok.piece_ids, unit);
                if (id < 0) {
                    if (per_byte)
                        log(TALEVERK_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                            static_cast<uint8_t>(unit[0]));
                    else
                        log(TALEVERK_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                            unit.c_str());
                    // Ids appended before the failure remain in `out`, so a caller has to go by
                    // the status.
                    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
                }
                out.push_back(id);
                i += len;
            }
        }
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status encode_raw_bytes(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out) {
    if (tok.pieces.empty()) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (text.empty()) return TALEVERK_STATUS_OK;
    if (!tok.pre.empty() && tok.pre != "gpt2") {
        log(TALEVERK_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
            tok.pre.c_str());
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // With no merge list, a pair may merge when its joined bytes are a piece, and that piece's id
    // is the rank: lower ids merge first.
    Merger merger([&](std::string_view a, std::string_view b) {
        std::string joined(a);
        joined.append(b);
        return find_id(tok.piece_ids, joined);
    });
    return emit_words(tok, pretokenize_raw_bytes(text), merger, true, out);
}

taleverk_status encode_byte_level(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out) {
    if (tok.model != "gpt2") return TALEVERK_STATUS_NOT_IMPLEMENTED;
    // Tested before the empty text, so a tokenizer without merges fails even when there is nothing
    // to encode.
    if (tok.merge_ranks.empty()) {
        log(TALEVERK_LOG_ERROR,
            "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) return TALEVERK_STATUS_OK;
    // Qwen2's splitter is the default: it serves an empty name, "qwen2" and, after a warning, a
    // name not known here.
    std::vector<std::string> (*pretok)(std::string_view) = pretokenize_qwen2;
    if (tok.pre == "gpt2")
        pretok = pretokenize_gpt2;
    else if (tok.pre == "granite")
        pretok = pretokenize_granite;
    else if (tok.pre == "tekken")
        pretok = pretokenize_tekken;
    else if (!tok.pre.empty() && tok.pre != "qwen2")
        log(TALEVERK_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
            tok.pre.c_str());
    // Reused for every lookup to save allocations. The lambda holds it by reference, so it must
    // outlive the merger.
    std::string key;
    Merger merger([&](std::string_view a, std::string_view b) {
        key.assign(a);
        // The separator keeps pairs with the same joined text apart, such as "a" + "bc" and "ab" +
        // "c". merge_ranks has to be keyed the same way for a lookup to hit.
        key.push_back('\x1F');
        key.append(b);
        return find_id(tok.merge_ranks, key);
    });
    return emit_words(tok, pretok(text), merger, false, out);
}

// SentencePiece normalisation of one text.
std::string sp_normalise(std::string_view text, bool collapse) {
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        if (b0 < 0x80) {
            s.push_back(b0 == '\t' || b0 == '\n' || b0 == '\r' ? ' ' : static_cast<char>(b0));
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && (static_cast<uint8_t>(text[j]) & 0xC0) == 0x80) ++j;
        const std::string_view ch = text.substr(i, j - i);
        i = j;
        const size_t want = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
        // A stray continuation byte or an invalid lead byte has want 0 and a cut-off sequence has
        // too few bytes; both are copied as they are and never reach the decoder.
        if (want != ch.size()) {
            s.append(ch);
            continue;
        }
        size_t off = 0;
        const uint32_t cp = unicode::decode_utf8(ch, off);
        if (cp == 0x00A0 || cp == 0x3000) {
            s.push_back(' ');
        } else if (cp == 0x2026) {
            s.append("...");
        } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
            // Full-width forms sit 0xFEE0 above their ASCII counterparts: U+FF21 becomes 0x41,
            // "A".
            s.push_back(static_cast<char>(cp - 0xFEE0));
        } else if (cp >= 0xFB00 && cp <= 0xFB04) {
            static constexpr const char* kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
            s.append(kLigatures[cp - 0xFB00]);
        } else {
            s.append(ch);
        }
    }
    if (!collapse) return s;
    std::string c;
    c.reserve(s.size());
    for (const char ch : s) {
        // Drops leading spaces and all but the first of a run, so at most one trailing space is
        // left to remove: "  a  b " becomes "a b".
        if (ch == ' ' && (c.empty() || c.back() == ' ')) continue;
        c.push_back(ch);
    }
    if (!c.empty() && c.back() == ' ') c.pop_back();
    return c;
}

}  // namespace

std::vector<size_t> split_gpt2(const std::vector<uint32_t>& c) {
    // A single space may lead a run of letters, of numbers or of punctuation, and contractions
    // match in lower case only. "it's  42" splits into "it", "'s", " " and " 42": the first of the
    // two spaces stands alone and the second leads the number.
    return split_with(c, [](const Cpts& c, size_t i) -> size_t {
        const size_t n = c.size();
        if (const size_t e = contraction_end(c, i, false); e != 0) return e;
        const size_t p = c[i] == kSpace ? i + 1 : i;
        if (p < n) {
            if (is_letter(c[p])) return run_while(c, p, is_letter);
            if (is_number(c[p])) return run_while(c, p, is_number);
            if (is_punct_like(c[p])) return run_while(c, p, is_punct_like);
        }
        if (is_space(c[i])) return space_run_end(c, i, run_while(c, i, is_space));
        return i + 1;
    });
}

std::vector<std::string> pretokenize_gpt2(std::string_view text) {
    const Cpts c = unicode::utf8_to_cpts(text);
    return build_words(c, split_gpt2(c), true);
}

std::vector<std::string> pretokenize_raw_bytes(std::string_view text) {
    const Cpts c = unicode::utf8_to_cpts(text);
    return build_words(c, split_gpt2(c), false);
}

std::vector<std::string> pretokenize_qwen2(std::string_view text) {
    const Cpts c = unicode::utf8_to_cpts(text);
    return build_words(c, split_with(c, [](const Cpts& c, size_t i) { return qwen2_word_end(c, i, Flavour::Qwen2); }),
                       true);
}

std::vector<std::string> pretokenize_granite(std::string_view text) {
    const Cpts c = unicode::utf8_to_cpts(text);
    return build_words(c, split_with(c, [](const Cpts& c, size_t i) { return qwen2_word_end(c, i, Flavour::Granite); }),
                       true);
}

std::vector<std::string> pretokenize_tekken(std::string_view text) {
    const Cpts c = unicode::utf8_to_cpts(text);
    return build_words(c, split_with(c, tekken_word_end), true);
}

taleverk_status encode(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out) {
    // Cleared before anything can fail, so ids from an earlier call never survive.
    out.clear();
    if (tok.kind == TokenizerKind::RawBytes) return encode_raw_bytes(tok, text, out);
    return encode_byte_level(tok, text, out);
}

taleverk_status encode_sentencepiece(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out,
                                     int32_t first_id, int32_t end_id, uint32_t flags) {
    out.clear();
    if (tok.model != "bpe" && tok.model != "unigram") return TALEVERK_STATUS_NOT_IMPLEMENTED;
    const int32_t lo = std::max(first_id, 0);
    // Pieces are taken from the half-open range lo to hi; a negative or too large end means all
    // pieces from lo on.
    const int32_t hi = end_id < 0 || end_id > tok.n_pieces() ? tok.n_pieces() : end_id;
    const std::string norm = sp_normalise(text, (flags & kSpCollapseSpaces) != 0);
    // Must come before the marker is added, or an empty text would produce the marker's id.
    if (norm.empty()) return TALEVERK_STATUS_OK;

    static const std::string kMarker = "\xE2\x96\x81";
    // The text gets a marker in front as if it began with a space: "a b" becomes marker, "a",
    // marker, "b".
    std::vector<std::string> syms{kMarker};
    for (size_t i = 0; i < norm.size();) {
        size_t j = i + 1;
        while (j < norm.size() && (static_cast<uint8_t>(norm[j]) & 0xC0) == 0x80) ++j;
        syms.push_back(norm[i] == ' ' ? kMarker : norm.substr(i, j - i));
        i = j;
    }

    std::unordered_map<std::string, int32_t> map;
    int32_t unk = -1;
    for (int32_t id = lo; id < hi; ++id) {
        const std::string& p = tok.pieces[static_cast<size_t>(id)];
        // Pieces beyond the end of token_types count as type 1, an ordinary piece.
        const int32_t type = static_cast<size_t>(id) < tok.token_types.size() ? tok.token_types[static_cast<size_t>(id)] : 1;
        // The first such id in the range becomes the unknown id. None of them enters the map, so
        // input that spells "<unk>" can't match one.
        if (type == 2 || p == "<unk>") {
            if (unk < 0) unk = id;
            continue;
        }
        if (type == 3 || p.empty()) continue;
        // emplace keeps the entry already there, so of two equal pieces the lower id wins.
        map.emplace(p, id);
    }
    if (unk < 0) unk = tok.unk_id;
    // A missing unknown id is an error even for a text that would not need it.
    if (unk < 0) return TALEVERK_STATUS_GGUF_LOAD_ERROR;

    while (syms.size() >= 2) {
        size_t best = 0;
        int32_t best_id = -1;
        // Each round scans all neighbouring pairs and joins the one whose joined text has the
        // lowest id; the strict comparison picks the leftmost of equals. With "ll" = 3 and "he" =
        // 5, "hell" joins "ll" first, then "he", then both if "hell" is a piece. The rescan makes
        // the cost grow with the square of the text length.
        for (size_t k = 0; k + 1 < syms.size(); ++k) {
            const int32_t id = find_id(map, syms[k] + syms[k + 1]);
            if (id >= 0 && (best_id < 0 || id < best_id)) {
                best = k;
                best_id = id;
            }
        }
        if (best_id < 0) break;
        syms[best] += syms[best + 1];
        syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    for (const std::string& s : syms) {
        const int32_t id = find_id(map, s);
        if (id >= 0)
            out.push_back(id);
        else if (out.empty() || out.back() != unk)
            out.push_back(unk);
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk
