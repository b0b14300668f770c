#pragma once
// The local pass over a cloud transcript: the user's spoken symbols, voice
// commands, word lists, polish and per-application style applied to the
// server's text before it is typed. A failure inside the pass never costs
// the text: the pass's input is typed unchanged.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sorvi/app_context/app_kind.h"
#include "sorvi/text_settings/text_settings.h"
#include "sorvi_text/pipeline.h"

namespace sorvi::text {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::text";

struct CloudText {
    std::string text;
    std::optional<std::string> alternative;
    int mode = 0;  // 1: the full pass; any other value the light pass
};

struct PassedText {
    std::string received;
    std::string text;
    std::optional<sorvi_text::pipeline::CleanCounters> counters;  // the full pass, run to the end
};

// What the pass reads of the running program.
struct CloudPassContext {
    // The clean pass's state (the shared word-list table when unset).
    std::shared_ptr<const sorvi_text::pipeline::Pipeline> engine;
    sorvi_text::pipeline::CleanOptions options;
    text_settings::TextSettings text_settings;
    app_context::AppKind app_kind = app_context::AppKind::annet;
    // The polish step; the text unchanged when unset.
    std::function<std::string(std::string, const sorvi_text::pipeline::CleanOptions&, app_context::AppKind)> polish;
};

PassedText etter_sky_guarded(const CloudText& piece, const CloudPassContext& context);

}  // namespace sorvi::text
