#pragma once
// The `text` section of the product settings: clean-up level and style,
// written standard, number formats, one «Per app» row per kind of app, the
// message layout per kind of app, and the «Slik skriver du» choices.
#include "json/strict_fwd.h"
#include "sorvi/app_context/app_kind.h"

#include <optional>
#include <string>

namespace sorvi::text_settings {

enum class TextLevel { L1, L2, L3, L4 };
enum class TextStyle { Formell, Noytral, Uformell, HeltUformell };
enum class Skriftform { Bokmal, Nynorsk };
enum class Bokmalsform { Moderat, SomDuSnakker };
enum class PercentFormat { Sign, Word };
enum class MoneyFormat { Kroner, KrAfter, KrBefore };
enum class TimeFormat { Dot, Colon };
enum class PhoneFormat { Pairs, ThreeTwoThree };

// One «Per app» row; null means «Som standard» (the overall value applies).
struct CategoryOverride {
    std::optional<TextLevel> level;
    std::optional<TextStyle> style;
    std::optional<bool> small_numbers_as_words;
    bool operator==(const CategoryOverride&) const = default;
};

struct CategoryOverrides {
    // Code-safe by default: small numbers are never written as words there.
    CategoryOverride ki_og_terminal{std::nullopt, std::nullopt, false};
    CategoryOverride epost;
    CategoryOverride chat;  // fallback of `meldinger` and `jobbchat`
    CategoryOverride dokument;
    CategoryOverride annet;
    CategoryOverride meldinger;
    CategoryOverride jobbchat;
    bool operator==(const CategoryOverrides&) const = default;
};

struct FormatOptions {
    PercentFormat percent = PercentFormat::Sign;
    MoneyFormat money = MoneyFormat::Kroner;
    TimeFormat time = TimeFormat::Dot;
    PhoneFormat phone = PhoneFormat::Pairs;
    bool group_four_digits = true;
    bool small_numbers_as_words = true;
    bool forget_command = false;
    bool chat_lowercase = false;
    bool operator==(const FormatOptions&) const = default;
};

// Greeting and sign-off on their own lines; null means the kind's own default.
struct LayoutOverrides {
    std::optional<bool> epost;
    std::optional<bool> meldinger;
    std::optional<bool> jobbchat;
    std::optional<bool> dokument;
    std::optional<bool> annet;
    bool operator==(const LayoutOverrides&) const = default;
};

struct TextSettings {
    TextLevel default_level = TextLevel::L3;
    TextStyle default_style = TextStyle::Noytral;
    Skriftform skriftform = Skriftform::Bokmal;
    Bokmalsform bokmalsform = Bokmalsform::Moderat;
    CategoryOverrides per_category;
    FormatOptions format;
    LayoutOverrides message_layout;
    bool slik_skriver_du_valgt = false;
    bool operator==(const TextSettings&) const = default;
};

// The four steps of «Slik skriver du»; exchanged with the page, not stored.
struct SlikSkriverDu {
    TextStyle meldinger = TextStyle::Noytral;
    TextStyle jobbchat = TextStyle::Noytral;
    TextStyle epost = TextStyle::Noytral;
    TextStyle ki_og_andre = TextStyle::Noytral;
    bool operator==(const SlikSkriverDu&) const = default;
};

// The «Per app» rows are those of the kinds of app.
using app_context::AppKind;

struct ResolvedRow {
    TextLevel level;
    TextStyle style;
    bool small_numbers_as_words;
    bool operator==(const ResolvedRow&) const = default;
};

// The row of a kind of app with every null filled: `meldinger` and
// `jobbchat` fall back to the `chat` row first, then to the overall values.
ResolvedRow resolve_row(const TextSettings& t, AppKind kind);

// Whether greeting and sign-off go on their own lines for a kind of app;
// never for `ki_og_terminal`.
bool message_layout_on(const TextSettings& t, AppKind kind);

// Fills the `style` of the rows the choices name and marks the setup as
// done. "helt_uformell" is only for `meldinger`: refused elsewhere with
// "helt_uformell is only for meldinger, not <field>".
std::expected<void, std::string> set_slik_skriver_du(TextSettings& t, const SlikSkriverDu& choices);

// Reads the choices back from the rows `set_slik_skriver_du` fills; a row
// left at «Som standard» gives the overall style.
SlikSkriverDu get_slik_skriver_du(const TextSettings& t);

// ---- JSON forms ----------------------------------------------------------

STRICT_JSON_ENUM(TextLevel, "l1", "l2", "l3", "l4")
STRICT_JSON_ENUM(TextStyle, "formell", "noytral", "uformell", "helt_uformell")
STRICT_JSON_ENUM(Skriftform, "bokmal", "nynorsk")
STRICT_JSON_ENUM(Bokmalsform, "moderat", "som_du_snakker")
STRICT_JSON_ENUM(PercentFormat, "sign", "word")
STRICT_JSON_ENUM(MoneyFormat, "kroner", "kr_after", "kr_before")
STRICT_JSON_ENUM(TimeFormat, "dot", "colon")
STRICT_JSON_ENUM(PhoneFormat, "pairs", "three_two_three")

STRICT_JSON_RECORD(CategoryOverride, SJ_FIELD(level), SJ_FIELD(style), SJ_FIELD(small_numbers_as_words))
STRICT_JSON_RECORD(CategoryOverrides, SJ_FIELD(ki_og_terminal), SJ_FIELD(epost), SJ_FIELD(chat), SJ_FIELD(dokument),
                   SJ_FIELD(annet), SJ_FIELD(meldinger), SJ_FIELD(jobbchat))
STRICT_JSON_RECORD(FormatOptions, SJ_FIELD(percent), SJ_FIELD(money), SJ_FIELD(time), SJ_FIELD(phone),
                   SJ_FIELD(group_four_digits), SJ_FIELD(small_numbers_as_words), SJ_FIELD(forget_command),
                   SJ_FIELD(chat_lowercase))
STRICT_JSON_RECORD(LayoutOverrides, SJ_FIELD(epost), SJ_FIELD(meldinger), SJ_FIELD(jobbchat), SJ_FIELD(dokument),
                   SJ_FIELD(annet))
STRICT_JSON_RECORD(TextSettings, SJ_FIELD(default_level), SJ_FIELD(default_style), SJ_FIELD(skriftform),
                   SJ_FIELD(bokmalsform), SJ_FIELD(per_category), SJ_FIELD(format), SJ_FIELD(message_layout),
                   SJ_FIELD(slik_skriver_du_valgt))
// All four choices are required.
STRICT_JSON_RECORD(SlikSkriverDu, SJ_FIELD(meldinger).required(), SJ_FIELD(jobbchat).required(),
                   SJ_FIELD(epost).required(), SJ_FIELD(ki_og_andre).required())

}  // namespace sorvi::text_settings
