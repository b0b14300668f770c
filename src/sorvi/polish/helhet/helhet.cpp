/*
 * Sends the dictated text and the second hearing to the model in one request and returns the
 * guarded answer, or the dictated text with a reason code. The outcome starts out holding the
 * dictated text, which is replaced as the very last step, so each early return hands it back
 * unchanged. The waits for the hearing, for the server's request lock and for the answer all draw
 * on one deadline, read from the server's clock. Timings are filled in as the stages end, so a
 * failed run still shows how far it came.
 */
#include "sorvi/polish/helhet/helhet.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "sorvi/polish/helhet/guard.h"
#include "sorvi/polish/sidecar/http.h"
#include "sorvi_text/unicode.h"

namespace polish::helhet {
namespace {

using namespace std::chrono_literals;

double ms_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::max(0.0, std::chrono::duration<double, std::milli>(to - from).count());
}

bool hearing_word_char(char32_t c) {
    return c == '_' || (c >= 0xC0 && c <= 0x17F) || sorvi_text::is_alphanumeric(c);
}

}  // namespace

std::string format_lines(std::string_view dictated, const std::vector<std::string>& alternatives) {
    std::string out = "<tekst>\n" + std::string(dictated) + "\n</tekst>";
    for (const auto& alt : alternatives)
        if (!alt.empty()) out += "\n\n<hørt_også>\n" + alt + "\n</hørt_også>";
    return out;
}

// "Hei. Jeg bruker iPhone 3.5, ja!" gives "hei jeg bruker iPhone 3.5 ja".
std::string hearing_alternative(std::string_view hearing) {
    const auto cps = sorvi_text::chars_of(hearing);
    std::vector<std::string> words;
    bool at_start = true;
    for (std::size_t i = 0; i < cps.size();) {
        if (!hearing_word_char(cps[i])) {
            ++i;
            continue;
        }
        std::u32string word;
        while (i < cps.size()) {
            if (hearing_word_char(cps[i])) {
                // A hyphen, apostrophe or full stop stays when word characters stand on both
                // sides, which keeps "e-post" and "3.5" whole, while the stop that ends a sentence
                // also ends the word.
                word.push_back(cps[i++]);
            } else if ((cps[i] == '-' || cps[i] == '\'' || cps[i] == '.') && i + 1 < cps.size() &&
                       hearing_word_char(cps[i + 1]) && !word.empty()) {
                word.push_back(cps[i++]);
            } else {
                break;
            }
        }
        std::string w;
        for (char32_t c : word) sorvi_text::append_utf8(w, c);
        if (at_start && !base::has_inner_capital(w)) w = decapitalize(w);
        words.push_back(std::move(w));
        at_start = false;
        // The first non-blank among the next three characters decides whether a sentence starts. A
        // stop hidden behind a closing quote is not seen, and the next word then keeps its
        // capital.
        for (std::size_t k = i; k < std::min(i + 3, cps.size()); ++k) {
            if (sorvi_text::is_whitespace(cps[k])) continue;
            at_start = cps[k] == '.' || cps[k] == '!' || cps[k] == '?' || cps[k] == ':';
            break;
        }
    }
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Counted in characters, not bytes: 40 characters give 100 + 28 = 128, and 400 give 100 + 200 =
// 300. The result bounds the answer in tokens.
std::uint32_t answer_limit(std::string_view dictated) {
    return 100 + static_cast<std::uint32_t>(std::max<std::size_t>(sorvi_text::char_count(dictated) / 2, 28));
}

HelhetOutcome run(std::string_view dictated, const std::vector<PromptTerm>& terms, bool keep_spoken_forms,
                  std::optional<HearingReceiver> hearing, sidecar::Sidecar& server,
                  std::chrono::steady_clock::time_point deadline) {
    return run_with_guard(dictated, terms, keep_spoken_forms, std::move(hearing), server, deadline, guard_text);
}

HelhetOutcome run_with_guard(std::string_view dictated, const std::vector<PromptTerm>& terms, bool keep_spoken_forms,
                  std::optional<HearingReceiver> hearing, sidecar::Sidecar& server,
                  std::chrono::steady_clock::time_point deadline, const GuardDriver& guard) {
    // Every wait and check below uses this clock, so the deadline must be a time point on the same
    // one.
    platform::Clock& clock = server.clock();
    const auto start = clock.now();
    HelhetOutcome out;
    out.text = std::string(dictated);
    if (!hearing) {
        out.reason = "ingen_hoering";
        return out;
    }
    // A hearing that is already there is taken without waiting; the blocking call is made just
    // when time is left.
    auto reply = hearing->try_recv();
    if (!reply) {
        const auto left = deadline - clock.now();
        if (left > 0ns) reply = hearing->recv_for(left);
    }
    out.waited_ms = ms_since(start, clock.now());
    if (!reply) {
        out.reason = "hoering_sen";
        return out;
    }
    out.hearing_ms = reply->elapsed_ms;
    if (!reply->text) {
        out.reason = "hoering_feil";
        return out;
    }
    const std::string& heard = *reply->text;
    // A hearing equal to the dictation, outer blanks aside, brings nothing new: the model is not
    // shown it, and the guard is told there is none.
    const bool has_alternative = sorvi_text::trim(heard) != sorvi_text::trim(dictated);
    std::vector<std::string> alternatives;
    if (has_alternative) alternatives.push_back(hearing_alternative(heard));
    // The wait may have used up the time, and then no request is started.
    if (deadline - clock.now() <= 0ns) {
        out.reason = "sen";
        return out;
    }

    const auto model_start = clock.now();
    const std::vector<ChatMessage> messages = {{"system", build_system_prompt(terms, keep_spoken_forms)},
                                                        {"user", format_lines(dictated, alternatives)}};
    std::optional<std::string> polished;
    std::string_view failure = "modell_feil";
    // This message stands when the server gives no address.
    std::string why = "the polish server is not running";
    if (const auto socket = server.address()) {
        std::unique_lock lock(server.request_lock(), std::defer_lock);
        // Polling lets the wait for another request end at the deadline instead of blocking for as
        // long as that request takes.
        while (!lock.try_lock()) {
            if (clock.now() >= deadline) break;
            clock.sleep_for(5ms);
        }
        // The lock can be won during the last sleep with no time left, so owning it is not enough.
        const auto left = deadline - clock.now();
        if (!lock.owns_lock() || left <= 0ns) {
            failure = "modell_sen";
            why = "another request held the polish server until the deadline";
        } else {
            const nlohmann::json extra = {{"chat_template_kwargs", {{"enable_thinking", false}}}};
            const std::uint32_t limit = answer_limit(dictated);
            auto answer = sidecar::chat(*socket, messages, limit, left, extra);
            // Released before the guards run, so that another request can use the server
            // meanwhile.
            lock.unlock();
            if (!answer) {
                const bool late = answer.error().kind == sidecar::SidecarError::Kind::Timeout;
                failure = late ? "modell_sen" : "modell_feil";
                why = late ? "no answer before the deadline" : "its answer was refused: " + answer.error().text;
            } else if (answer->finish_reason == "length") {
                // An answer cut at the bound lacks its end, so it is dropped here and never
                // reaches the guards; the reason stays "modell_feil".
                why = "its answer was cut at the bound of " + std::to_string(limit) + " tokens";
            } else if (sorvi_text::trim(answer->content).empty()) {
                why = "its answer was empty";
            } else {
                polished = std::move(answer->content);
            }
        }
    }
    out.model_ms = ms_since(model_start, clock.now());
    if (!polished) {
        platform::log::warn("sorvi_dizudiv", "dizudiv: the text is kept as dictated ({}): {}", failure, why);
        out.reason = failure;
        return out;
    }

    const auto guard_start = clock.now();
    GuardVerdict verdict;
    // Building the context and the names lies inside the try as well, so an exception from either
    // also ends as "vakt_feil" with the dictated text.
    try {
        const auto ctx = make_guard_context(terms);
        const auto names = protected_names(terms);
        verdict = guard(dictated, *polished, ctx, names, heard, has_alternative);
    } catch (...) {
        out.guard_ms = ms_since(guard_start, clock.now());
        out.reason = "vakt_feil";
        return out;
    }
    out.guard_ms = ms_since(guard_start, clock.now());
    out.sentences_total = verdict.sentences_total;
    out.sentences_kept = verdict.sentences_kept;
    out.salvaged = verdict.salvaged;
    out.heard = verdict.heard;
    out.etter = verdict.etter;
    // The counts are already copied, so a late run reports them along with the dictated text.
    // Finishing exactly at the deadline still passes.
    if (clock.now() > deadline) {
        out.reason = "sen";
        return out;
    }
    out.text = std::move(verdict.text);
    return out;
}

}  // namespace polish::helhet
