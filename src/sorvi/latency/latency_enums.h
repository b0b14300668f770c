#pragma once
// Enumerations of the latency record ("latency.jsonl"). Each field is
// optional: null or a missing key means not recorded. A field is read from
// its name as a JSON string only (no object form); use `LatencyField<E>` as
// the codec of such a field:
//   strict_json::field<LatencyField<LatencyOutcome>>("outcome", &Record::outcome)
#include "json/strict.h"
#include "sorvi/text_settings/text_settings.h"

namespace sorvi::latency {

enum class LatencyOutcome { Typed, Empty, Silent, Failed, Cancelled, Abandoned };
enum class PasteOutcome { Ok, NoReceipt, FocusFallback, Legacy };
enum class PolishOutcome { Used, Rejected, Timeout, Unavailable };
enum class DictationMode { Ptt, Handsfree };
enum class LockMethod { DoubleTap, FnSpace };
enum class TailKind { NoTail, Own, Merged };  // `NoTail` is "none"
enum class LatencyLanguage { No, Nn, En };
// The text engine's category of the frontmost app: both chat kinds are `Chat`.
enum class AppCategory { KiOgTerminal, Epost, Chat, Dokument, Annet };

using text_settings::TextLevel;
using text_settings::TextStyle;

STRICT_JSON_ENUM(LatencyOutcome, "typed", "empty", "silent", "failed", "cancelled", "abandoned")
STRICT_JSON_ENUM(PasteOutcome, "ok", "no_receipt", "focus_fallback", "legacy")
STRICT_JSON_ENUM(PolishOutcome, "used", "rejected", "timeout", "unavailable")
STRICT_JSON_ENUM(DictationMode, "ptt", "handsfree")
STRICT_JSON_ENUM(LockMethod, "double_tap", "fn_space")
STRICT_JSON_ENUM(TailKind, "none", "own", "merged")
STRICT_JSON_ENUM(LatencyLanguage, "no", "nn", "en")
STRICT_JSON_ENUM(AppCategory, "ki_og_terminal", "epost", "chat", "dokument", "annet")

template <class E>
using LatencyField = strict_json::Nullable<strict_json::NameOnly<E>>;

}  // namespace sorvi::latency
