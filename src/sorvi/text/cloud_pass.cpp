/*
 * Takes one cloud transcript through the local text steps and returns it with the text as
 * received. Mode 1 cleans each line with the engine, then applies voice commands, the optional
 * polish and the app's style to the whole text. Other modes apply only spoken symbols and the
 * style. Without an engine the input is returned as it is, and an exception from either pass gives
 * the input back with no counters.
 */
#include "sorvi/text/cloud_pass.h"

#include "platform/base/log.h"
#include "sorvi/dict_store/shared.h"
#include "sorvi/text_settings/message_style.h"
#include "sorvi_text/commands.h"
#include "sorvi_text/spoken_symbols.h"
#include "sorvi_text/unicode.h"

namespace sorvi::text {

namespace {

using sorvi_text::pipeline::CleanCounters;

void add(CleanCounters& to, const CleanCounters& c) {
    to.fillers_removed += c.fillers_removed;
    to.restarts_fixed += c.restarts_fixed;
    to.dictionary_hits += c.dictionary_hits;
    to.line_breaks += c.line_breaks;
}

// Kept lines joined by "\n", line breaks at both ends gone, at most two in a row.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    const auto a = joined.find_first_not_of('\n');
    // When there is nothing but line breaks, npos as the start would make substr throw, so this
    // returns an empty text.
    if (a == std::string::npos) return {};
    joined = joined.substr(a, joined.find_last_not_of('\n') - a + 1);
    std::string out;
    int run = 0;
    for (char c : joined) {
        // Counts consecutive line breaks and drops the third and later ones: "a", three empty
        // lines and "b" join with four breaks, and two are kept.
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) out += c;
    }
    return out;
}

std::string full_pass(const sorvi_text::pipeline::Pipeline& engine, const std::string& input,
                      const CloudPassContext& ctx, const sorvi_text::pipeline::CleanOptions& options,
                      CleanCounters& counters) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (true) {
        const auto nl = input.find('\n', pos);
        const std::string_view line = sorvi_text::trim(std::string_view(input).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        // A blank input line holds its place as an empty line, so paragraph gaps survive the
        // line-by-line cleaning.
        if (line.empty()) {
            lines.emplace_back();
        } else {
            auto r = engine.process(line, {}, options);
            // A line the engine empties is dropped whole and leaves no gap, and its counters are
            // not added.
            if (!sorvi_text::trim(r.text).empty()) {
                lines.push_back(std::move(r.text));
                add(counters, r.counters);
            }
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // Commands run on the joined text, since they need the whole of it, and also get the uncleaned
    // input.
    std::string text = sorvi_text::commands::apply_voice_commands(join_lines(lines), input, options.layout_kind != 0);
    // Polish is skipped when cleaning left nothing. The style comes after it, so whatever polish
    // returns is styled too.
    if (!text.empty() && ctx.polish) text = ctx.polish(std::move(text), options, ctx.app_kind);
    return text_settings::apply_for_app_kind(ctx.text_settings, ctx.app_kind, text);
}

}  // namespace

PassedText etter_sky_guarded(const CloudText& piece, const CloudPassContext& ctx) {
    PassedText out;
    out.received = piece.alternative.value_or(piece.text);
    const bool full = piece.mode == 1;
    // The light pass works on the server's text even when an alternative exists, so there
    // `received` can differ from the text that was processed.
    const std::string& input = full ? out.received : piece.text;
    auto engine = ctx.engine ? ctx.engine : dict_store::dictionary_table();
    if (!engine) {
        out.text = input;
        return out;
    }
    sorvi_text::pipeline::CleanOptions options = ctx.options;
    // Changes this call's own copy of the options; the caller's context keeps its setting.
    if (options.layout_kind == 0) options.small_numbers_as_words = 0;
    try {
        if (full) {
            CleanCounters counters;
            out.text = full_pass(*engine, input, ctx, options, counters);
            // Reached only when full_pass returned normally, so the result never carries the
            // counts of a pass that broke off.
            out.counters = counters;
        } else {
            // Hands the alternative to the symbol step as a second reading; the view points into
            // `piece`, which outlives the call.
            std::optional<std::string_view> heard;
            if (piece.alternative) heard = *piece.alternative;
            out.text = text_settings::apply_for_app_kind(
                ctx.text_settings, ctx.app_kind, sorvi_text::commands::apply_spoken_symbols(*engine, input, heard, options));
        }
    } catch (...) {
        platform::log::error(kTarget, "sky: {} panicked; the server's text is typed", full ? "etter_horsel" : "etter_sky");
        out.text = input;
        out.counters.reset();
    }
    return out;
}

}  // namespace sorvi::text
