/*
 * Turns a transcript's running text into numbered lines with estimated times, and reads such lines
 * back from stored text. Building a line goes through mending false sentence breaks, cutting
 * sentences and grouping them until a line has enough words. For finding quotes, text is reduced
 * to lower-case words and then to a key with a space around each word, which makes a plain
 * substring search match whole words. QuoteIndex holds such keys for single lines, neighbouring
 * pairs and the full text.
 */
#include "sorvi/mote/referat/tekst.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sorvi/mote/referat/patterns.h"
#include "sorvi_text/near.h"
#include "sorvi_text/typo.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat {

namespace {

std::string join_words(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += parts[i];
    }
    return out;
}

}  // namespace

namespace tekst {

std::string format_time(double seconds) {
    // Written as a negation so that NaN becomes zero along with negative values.
    if (!(seconds > 0)) seconds = 0;
    // Minutes are not carried into hours: 3725 seconds gives 62:05.
    const auto minutes = static_cast<unsigned long long>(std::floor(seconds / 60));
    const auto secs = static_cast<unsigned>(std::fmod(seconds, 60));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02llu:%02u", minutes, secs);
    return buf;
}

// Four digits is a minimum width: 7 gives S0007, 12345 gives S12345.
std::string line_id(std::size_t number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "S%04zu", number);
    return buf;
}

// A line's time is that of its first word, looked up by word position in the table made from the
// pieces. Without timed words, the position is spread evenly over the duration.
std::vector<TranscriptLine> build_lines(std::string_view text, const std::vector<TimedPiece>& pieces,
                                        double duration_s) {
    // Word-time table.
    std::vector<double> table;
    for (const auto& p : pieces) {
        if (p.words == 0) continue;
        const double start = std::max(p.start_s, 0.0);
        // A piece's words are spaced evenly from its start: four words from 10 to 14 seconds get
        // 10, 11, 12 and 13. If the end lies before the start, they share the start time.
        const double span = std::max(p.end_s - p.start_s, 0.0);
        for (std::size_t j = 0; j < p.words; ++j)
            table.push_back(start + span * static_cast<double>(j) / static_cast<double>(p.words));
    }

    // The sentences and the group hold views into this string, so it must outlive them.
    const std::string text2 = rejoin_false_breaks(text);

    // Sentences, each keeping its mark; long ones cut into pieces.
    std::vector<std::vector<std::string_view>> sentences;
    auto add_sentence = [&](std::string_view s) {
        auto ws = sorvi_text::split_whitespace(s);
        for (std::size_t at = 0; at < ws.size(); at += kMaxSentenceWords)
            sentences.emplace_back(ws.begin() + at, ws.begin() + std::min(ws.size(), at + kMaxSentenceWords));
    };
    std::size_t from = 0;
    for (const auto& m : tekst::SENTENCE_END->find_all(text2)) {
        // The mark may take several bytes, so its decoded length is used to keep it whole at the
        // end of its sentence.
        const std::size_t mark_len = sorvi_text::decode_at(text2, m.start()).len;
        add_sentence(std::string_view(text2).substr(from, m.start() + mark_len - from));
        from = m.end();
    }
    add_sentence(std::string_view(text2).substr(from));

    const std::size_t total = sorvi_text::split_whitespace(text2).size();

    std::vector<TranscriptLine> lines;
    std::vector<std::string_view> group;
    std::size_t before = 0;
    auto close_group = [&] {
        double time = 0;
        if (!table.empty()) {
            const std::size_t n = table.size();
            // When the pieces and the text disagree on the number of words, the position is
            // scaled: 90 timed words, 100 in the text and 50 before the line give entry 45. The
            // wide type keeps the product from overflowing.
            std::size_t pos = (total == 0 || total == n)
                                  ? before
                                  : static_cast<std::size_t>((static_cast<unsigned __int128>(n) * before) / total);
            pos = std::min(pos, n - 1);
            time = std::max(table[pos], 0.0);
        } else if (total > 0) {
            // With 600 seconds, 200 words and 50 before the line, the time is 150 seconds, shown
            // as 02:30.
            time = std::max(duration_s * static_cast<double>(before) / static_cast<double>(total), 0.0);
        }
        TranscriptLine l;
        l.id = line_id(lines.size() + 1);
        l.text = join_words(group, 0, group.size());
        l.line = "[" + l.id + " ~" + format_time(time) + "] " + l.text;
        // Moved on after the time is computed, which needs the count of words before this line.
        before += group.size();
        lines.push_back(std::move(l));
        group.clear();
    };
    for (const auto& s : sentences) {
        group.insert(group.end(), s.begin(), s.end());
        // Sentences, once cut to the maximum, are not split again, so a line may run past
        // kLineWords by less than one sentence.
        if (group.size() >= kLineWords) close_group();
    }
    if (!group.empty()) close_group();
    return lines;
}

// Joins the two sides with a space and lower-cases the second word if it is listed or known. A
// proper name keeps its capital even when it is also an ordinary word.
std::string rejoin_false_breaks(std::string_view text) {
    return tekst::FALSE_BREAK->replace_all(text, [](const sorvi_text::Captures& m) {
        const std::string word(m[2]);
        const std::string lower = sorvi_text::to_lower(word);
        std::string form = word;
        if (!sorvi_text::typo::proper_names().contains(lower) &&
            (std::find(LOWERCASE_AFTER_BREAK.begin(), LOWERCASE_AFTER_BREAK.end(), lower) !=
                 LOWERCASE_AFTER_BREAK.end() ||
             sorvi_text::near::is_known_word(lower)))
            form = lower;
        return std::string(m[1]) + " " + form;
    });
}

std::vector<std::string> words(std::string_view text) {
    std::string t = sorvi_text::to_lower(text);
    // Markers go before punctuation does; otherwise a marker's id and time would remain as words.
    // The text is already lower case here, so the pattern has to accept a small «s».
    t = tekst::LINE_MARKER->replace_all(t, " ");
    t = tekst::NON_WORD->replace_all(t, " ");
    std::vector<std::string> out;
    for (auto w : sorvi_text::split_whitespace(t)) out.emplace_back(w);
    return out;
}

std::string key_of(const std::vector<std::string>& ws) {
    std::string key = " ";
    for (const auto& w : ws) {
        key += w;
        key += ' ';
    }
    // An empty list gives two spaces. A single space would be found inside every other key.
    if (ws.empty()) key += ' ';
    return key;
}

// Returns how many consecutive words of ws occur together in a key from key_of, trying the longest
// run first at each start. For "vi er enige om" against " da sier vi er enige " the result is 3,
// and the search stops, as later starts have too few words left to beat it.
std::size_t longest_shared_run(const std::vector<std::string>& ws, std::string_view key) {
    const std::size_t n = ws.size();
    std::size_t best = 0;
    std::string run;
    for (std::size_t i = 0; i < n && n - i > best; ++i) {
        for (std::size_t len = n - i; len > best; --len) {
            run.assign(" ");
            for (std::size_t j = i; j < i + len; ++j) {
                run += ws[j];
                run += ' ';
            }
            if (key.find(run) != std::string_view::npos) {
                best = len;
                break;
            }
        }
    }
    return best;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Indices are not checked and must be below lines.size(); their order and repeats are kept.
std::string excerpt(const std::vector<TranscriptLine>& lines, const std::vector<std::size_t>& indices) {
    std::string out;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (k) out += '\n';
        out += lines[indices[k]].line;
    }
    return out;
}

}  // namespace tekst

// Entry i of pair_keys covers lines i and i + 1, so a quote that crosses a line break can still be
// placed. There is one pair fewer than there are lines, and none for a single line.
QuoteIndex QuoteIndex::build(std::vector<TranscriptLine> lines) {
    QuoteIndex q;
    q.lines = std::move(lines);
    std::string all;
    for (std::size_t i = 0; i < q.lines.size(); ++i) {
        q.line_keys.push_back(tekst::key_of(tekst::words(q.lines[i].text)));
        if (i + 1 < q.lines.size())
            q.pair_keys.push_back(tekst::key_of(tekst::words(q.lines[i].text + " " + q.lines[i + 1].text)));
        if (i) all += ' ';
        all += q.lines[i].text;
    }
    q.full_key = tekst::key_of(tekst::words(all));
    return q;
}

}  // namespace sorvi::mote::referat

namespace sorvi::mote::lagring {

// Skips lines without the expected prefix and returns nullopt at the end of the text. The cursor
// moves past a line before it is examined, so repeated calls always advance. The result owns
// copies of its strings.
std::optional<referat::TranscriptLine> next_transcript_line(TranscriptCursor& cursor) {
    while (cursor.pos < cursor.text.size()) {
        const auto nl = cursor.text.find('\n', cursor.pos);
        std::string_view raw = cursor.text.substr(cursor.pos, nl == std::string_view::npos ? std::string_view::npos
                                                                                           : nl - cursor.pos);
        cursor.pos = nl == std::string_view::npos ? cursor.text.size() : nl + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string_view line = sorvi_text::trim(raw);
        auto m = referat::tekst::LINE_PREFIX->find(line);
        if (!m) continue;
        return referat::TranscriptLine{std::string(m->operator[](1)), std::string(line), std::string(m->operator[](2))};
    }
    return std::nullopt;
}

}  // namespace sorvi::mote::lagring
