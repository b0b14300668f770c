/*
 * Keeps running dictation totals per owner in SQLite and turns them into the statistics shown to
 * the user. record_dictation adds one dictation to a day row, an hour row and, when the app kind
 * is known, a kind row, in one savepoint. compute_stats reads those rows back, picks the range of
 * days to list, and derives totals, shares, estimates and streaks; to_json writes the result. Days
 * and hours are local time, stored as text and number by local_slot, so the day text it writes
 * must stay readable to parse_day.
 */
#include "sorvi/stats/stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "json/strict.h"
#include "managers/history/manager.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"
#include "utils/local_time.h"

namespace sorvi::stats {
namespace {

using managers::history::Error;
using sorvi::app_context::AppKind;
namespace chr = std::chrono;

// A word starts with a letter or digit and may go on through inner marks, so "don't", "3,5" and
// "and/or" are one word each and a dash standing alone is none.
const sorvi_text::LazyPattern WORD{"[\\p{L}\\p{N}][\\p{L}\\p{N}'\u2019.,:/@-]*"};

std::optional<chr::sys_days> parse_day(std::string_view text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    const std::string s(text);
    // The %c catches anything after the day: "2024-03-01x" fills four fields and is refused.
    if (std::sscanf(s.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    const chr::year_month_day ymd{chr::year{y}, chr::month{m}, chr::day{d}};
    // Well-formed text can still name no date, such as 2024-02-30.
    if (!ymd.ok()) return std::nullopt;
    return chr::sys_days{ymd};
}

std::string format_day(chr::sys_days day) {
    const chr::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

chr::sys_days local_today(std::int64_t now_unix) {
    if (auto tm = utils::local_tm(now_unix)) {
        // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
        return chr::sys_days{chr::year{tm->tm_year + 1900} / chr::month{static_cast<unsigned>(tm->tm_mon + 1)} /
                             chr::day{static_cast<unsigned>(tm->tm_mday)}};
    }
    // Without a local time the UTC day stands in, so the caller always gets a day.
    return chr::floor<chr::days>(chr::sys_seconds{chr::seconds{now_unix}});
}

bool is_weekend(chr::sys_days d) {
    const chr::weekday w{d};
    return w == chr::Saturday || w == chr::Sunday;
}

std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Filled by position in compute_stats, so the order of these fields must match the columns of its
// SELECT.
struct DayRow {
    chr::sys_days day;
    std::int64_t words, dictations, timed_words, audio_ms, longest_ms, tallied, fillers, restarts, hits, breaks;
};

// A run goes on over silent Saturdays and Sundays and breaks at a silent weekday. Speech on
// Thursday, Friday, Monday and Wednesday counts 1, 2, 3 and then 1 again because Tuesday is
// missing, so the result is 3. A weekend day with speech counts like any other.
std::uint64_t longest_streak(const std::set<chr::sys_days>& days) {
    std::uint64_t best = 0, run = 0;
    std::optional<chr::sys_days> prev;
    for (chr::sys_days d : days) {
        bool weekday_between = false;
        if (prev) {
            // Any three days in a row hold a weekday.
            if ((d - *prev).count() > 3) {
                weekday_between = true;
            } else {
                for (chr::sys_days x = *prev + chr::days{1}; x < d; x += chr::days{1}) {
                    if (!is_weekend(x)) weekday_between = true;
                }
            }
        }
        run = (!prev || weekday_between) ? 1 : run + 1;
        best = std::max(best, run);
        prev = d;
    }
    return best;
}

std::uint64_t current_streak(const std::set<chr::sys_days>& days, chr::sys_days today) {
    if (days.empty()) return 0;
    // A silent today adds nothing but does not end the streak, since the day is not over.
    std::uint64_t n = days.contains(today) ? 1 : 0;
    const chr::sys_days first = *days.begin();
    // Walks back from yesterday. On a silent Tuesday with speech on Monday and Friday but not
    // Thursday, Monday gives 1, the weekend is passed over, Friday gives 2 and Thursday ends it.
    // The earliest spoken day bounds the walk.
    for (chr::sys_days d = today - chr::days{1}; d >= first; d -= chr::days{1}) {
        if (days.contains(d))
            ++n;
        else if (!is_weekend(d))
            break;
    }
    return n;
}

}  // namespace

std::uint32_t count_words(std::string_view text) {
    const std::string_view t = sorvi_text::trim(text);
    if (t.empty()) return 0;
    // Text made up of punctuation alone has no match and counts 0.
    return static_cast<std::uint32_t>(WORD->find_all(t).size());
}

std::optional<LocalSlot> local_slot(std::int64_t unix_second) {
    auto tm = utils::local_tm(unix_second);
    if (!tm) return std::nullopt;
    return LocalSlot{utils::format_c_locale(*tm, "%Y-%m-%d"), tm->tm_hour};
}

Result<void> record_dictation(Connection& c, std::string_view owner, std::int64_t timestamp, std::uint32_t words,
                              const DictationFacts& facts) {
    auto slot = local_slot(timestamp);
    // Refused before the savepoint opens, so nothing has to be undone.
    if (!slot) return std::unexpected(Error::text("Timestamp " + std::to_string(timestamp) + " has no local date"));
    const std::string who(owner);
    const std::int64_t w = words;
    // Words count as timed just when their audio length is known, so the two sums can be compared.
    // After 40 words with 20,000 ms and 10 words without a length, the day holds 50 words, 40
    // timed words and 20,000 ms.
    const std::int64_t timed = facts.audio_ms ? w : 0;
    const std::int64_t audio = facts.audio_ms.value_or(0);
    const auto counts = facts.counts.value_or(managers::history::CleanupCounts{});
    // A savepoint also works inside a transaction the caller has open. It makes the day, hour and
    // kind tables change together or not at all.
    if (auto r = c.exec("SAVEPOINT stats_dictation"); !r) return r;
    auto body = [&]() -> Result<void> {
        // The first dictation of a day inserts the row and later ones add to it; excluded names
        // the values that were offered for insertion. ?5 is bound to both audio_ms and longest_ms,
        // which are then summed and maximised. tallied counts the dictations that came with
        // clean-up counts, which tells "none removed" from "not counted".
        auto day = c.execute(
            "INSERT INTO sorvi_stats_day (eier, day, words, dictations, timed_words, audio_ms, longest_ms, tallied, "
            "fillers_removed, restarts_fixed, dictionary_hits, line_breaks) "
            "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT (eier, day) DO UPDATE SET words = words + excluded.words, dictations = dictations + 1, "
            "timed_words = timed_words + excluded.timed_words, audio_ms = audio_ms + excluded.audio_ms, "
            "longest_ms = MAX(longest_ms, excluded.longest_ms), tallied = tallied + excluded.tallied, "
            "fillers_removed = fillers_removed + excluded.fillers_removed, "
            "restarts_fixed = restarts_fixed + excluded.restarts_fixed, "
            "dictionary_hits = dictionary_hits + excluded.dictionary_hits, "
            "line_breaks = line_breaks + excluded.line_breaks",
            who, slot->day, w, timed, audio, std::int64_t{facts.counts ? 1 : 0},
            std::int64_t{counts.fillers_removed}, std::int64_t{counts.restarts_fixed},
            std::int64_t{counts.dictionary_hits}, std::int64_t{counts.line_breaks});
        if (!day) return std::unexpected(day.error());
        auto hour = c.execute(
            "INSERT INTO sorvi_stats_hour (eier, hour, words) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (eier, hour) DO UPDATE SET words = words + excluded.words",
            who, std::int64_t{slot->hour}, w);
        if (!hour) return std::unexpected(hour.error());
        if (facts.app_kind) {
            auto kind = c.execute(
                "INSERT INTO sorvi_stats_kind (eier, kind, words) VALUES (?1, ?2, ?3) "
                "ON CONFLICT (eier, kind) DO UPDATE SET words = words + excluded.words",
                who, std::string(sorvi::app_context::name(*facts.app_kind)), w);
            if (!kind) return std::unexpected(kind.error());
        }
        return {};
    };
    auto r = body();
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it is released as well. The
    // caller gets the first error, not one from the clean-up.
    if (!r) {
        (void)c.exec("ROLLBACK TO stats_dictation");
        (void)c.exec("RELEASE stats_dictation");
        return r;
    }
    return c.exec("RELEASE stats_dictation");
}

Result<VokraStats> compute_stats(const managers::history::HistoryManager& history, std::uint32_t days,
                                 std::int64_t now_unix) {
    const chr::sys_days today = local_today(now_unix);
    // Caps the list at 3,660 days, today included.
    const chr::sys_days floor_day = today - chr::days{3659};
    // Today is one of the days: 7 starts six days back, and 0 is treated as 1.
    chr::sys_days start = today - chr::days{std::max<std::uint32_t>(days, 1) - 1};

    std::vector<DayRow> rows;
    std::optional<std::uint64_t> busiest;
    std::optional<std::vector<std::pair<std::string, double>>> shares;
    const auto owner = history.owner();
    // With no owner nothing is read, and the result is a list of empty days with zero totals.
    if (owner) {
        auto c = history.connect();
        if (!c) return std::unexpected(c.error());
        auto st = c->prepare(
            "SELECT day, words, dictations, timed_words, audio_ms, longest_ms, tallied, fillers_removed, "
            "restarts_fixed, dictionary_hits, line_breaks FROM sorvi_stats_day WHERE eier = ?1 ORDER BY day");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(*owner); !b) return std::unexpected(b.error());
        while (true) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            const auto row = st->row();
            auto day = parse_day(row.text_at(0).value_or(""));
            // A row whose day cannot be read is left out of every figure, the totals included.
            if (!day) continue;
            rows.push_back({*day, row.int64_at(1), row.int64_at(2), row.int64_at(3), row.int64_at(4), row.int64_at(5),
                            row.int64_at(6), row.int64_at(7), row.int64_at(8), row.int64_at(9), row.int64_at(10)});
        }
        std::int64_t total_dictations = 0;
        for (const auto& r : rows) total_dictations += r.dictations;
        // The busiest hour is not looked up until there are five dictations. On a tie the earlier
        // hour wins.
        if (total_dictations >= 5) {
            auto h = managers::history::query_int(
                *c, "SELECT hour FROM sorvi_stats_hour WHERE words > 0 AND eier = ?1 ORDER BY words DESC, hour ASC LIMIT 1",
                *owner);
            if (!h) return std::unexpected(h.error());
            if (*h) busiest = non_negative(**h);
        }
        auto ks = c->prepare("SELECT kind, words FROM sorvi_stats_kind WHERE words > 0 AND eier = ?1");
        if (!ks) return std::unexpected(ks.error());
        if (auto b = ks->bind_all(*owner); !b) return std::unexpected(b.error());
        std::map<AppKind, std::int64_t> kind_words;
        while (true) {
            auto more = ks->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            const auto row = ks->row();
            // Names that match no known kind are dropped before the sum, so the shares are parts
            // of the known kinds' words: 300 and 100 words give 0.75 and 0.25.
            if (auto kind = sorvi::app_context::app_kind_from_name(row.text_at(0).value_or("")))
                kind_words[*kind] += row.int64_at(1);
        }
        double sum = 0;
        for (const auto& [k, w] : kind_words) sum += static_cast<double>(w);
        if (sum > 0) {
            shares.emplace();
            for (const auto& [k, w] : kind_words)
                shares->emplace_back(std::string(sorvi::app_context::name(k)), static_cast<double>(w) / sum);
        }
    }

    // The list reaches back to the first day with words when that is earlier than the days asked
    // for, but not past the cap.
    for (const auto& r : rows) {
        if (r.words > 0 && r.day < start) start = r.day;
    }
    start = std::max(start, floor_day);

    VokraStats s;
    std::map<chr::sys_days, std::int64_t> words_of;
    // Added rather than assigned, because "2024-3-1" and "2024-03-01" are different keys in the
    // table but parse to the same day.
    for (const auto& r : rows) words_of[r.day] += r.words;
    // Silent days get an entry with 0, so the list has no gaps.
    for (chr::sys_days d = start; d <= today; d += chr::days{1}) {
        auto it = words_of.find(d);
        s.words_by_day.push_back({format_day(d), it == words_of.end() ? 0 : non_negative(it->second)});
    }

    std::int64_t win_words = 0, win_timed = 0, win_audio = 0;
    std::int64_t words = 0, dictations = 0, longest = 0, tallied = 0, fillers = 0, restarts = 0, hits = 0, breaks = 0;
    std::set<chr::sys_days> spoken;
    for (const auto& r : rows) {
        // The win_ sums cover the listed days and feed the audio estimate; the sums below take in
        // every row read, whatever its day.
        if (r.day >= start && r.day <= today) {
            win_words += r.words;
            win_timed += r.timed_words;
            win_audio += r.audio_ms;
        }
        words += r.words;
        dictations += r.dictations;
        longest = std::max(longest, r.longest_ms);
        tallied += r.tallied;
        fillers += r.fillers;
        restarts += r.restarts;
        hits += r.hits;
        breaks += r.breaks;
        // A day whose dictations held no words does not count towards a streak.
        if (r.words != 0) spoken.insert(r.day);
    }
    // Scales the known audio up to all words in the range: 60,000 ms for 200 timed words out of
    // 300 gives 60 * 300 / 200 = 90 s. The first test also keeps the division from dividing by
    // zero.
    if (win_timed > 0 && win_audio >= 1000) {
        const double secs = static_cast<double>(win_audio) / 1000.0 * static_cast<double>(win_words) /
                            static_cast<double>(win_timed);
        s.audio_seconds = non_negative(static_cast<std::int64_t>(std::round(secs)));
    }
    s.words_total = non_negative(words);
    s.dictations = non_negative(dictations);
    // Rounds to the nearest second, so 1,499 ms gives 1 and 1,500 ms gives 2. Anything under a
    // second is not reported.
    if (longest >= 1000) s.longest_dictation_s = non_negative((longest + 500) / 1000);
    // The clean-up figures are assigned once at least one dictation carried counts, so a real zero
    // is not confused with no data.
    if (tallied != 0) {
        s.fillers_removed = non_negative(fillers);
        s.restarts_fixed = non_negative(restarts);
        s.dictionary_hits = non_negative(hits);
        s.line_breaks = non_negative(breaks);
    }
    s.category_share = std::move(shares);
    s.busiest_hour = busiest;
    s.longest_streak = longest_streak(spoken);
    s.current_streak = current_streak(spoken, today);
    return s;
}

std::string VokraStats::to_json() const {
    using strict_json::Ordered;
    // A missing value becomes null, not 0, so the reader can tell the two apart.
    auto num = [](const std::optional<std::uint64_t>& v) { return v ? Ordered(*v) : Ordered(nullptr); };
    Ordered o = Ordered::object();
    o["wordsTotal"] = num(words_total);
    Ordered by_day = Ordered::array();
    for (const auto& d : words_by_day) {
        Ordered e = Ordered::object();
        e["day"] = d.day;
        e["words"] = d.words;
        by_day.push_back(std::move(e));
    }
    o["wordsByDay"] = std::move(by_day);
    o["dictations"] = dictations;
    o["audioSeconds"] = num(audio_seconds);
    o["longestDictationS"] = num(longest_dictation_s);
    o["fillersRemoved"] = num(fillers_removed);
    o["restartsFixed"] = num(restarts_fixed);
    o["dictionaryHits"] = num(dictionary_hits);
    o["lineBreaks"] = num(line_breaks);
    // Without any words of a known kind the field is null, not an empty object.
    if (category_share) {
        Ordered shares = Ordered::object();
        for (const auto& [kind, share] : *category_share)
            shares[kind] = std::isfinite(share) ? Ordered(share) : Ordered(nullptr);
        o["categoryShare"] = std::move(shares);
    } else {
        o["categoryShare"] = nullptr;
    }
    o["busiestHour"] = num(busiest_hour);
    o["longestStreak"] = num(longest_streak);
    o["currentStreak"] = num(current_streak);
    return strict_json::dump(o);
}

}  // namespace sorvi::stats
