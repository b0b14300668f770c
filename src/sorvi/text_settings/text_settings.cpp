/*
 * Works out which text settings apply to a kind of app, and moves the four writing-style choices
 * in and out of the per-app rows. Reading goes through one fallback chain, from the app's own row
 * to the overall value, with the chat row in between for the two chat kinds. Storing writes the
 * rows directly, so a stored choice then wins over both fallbacks.
 */
#include "sorvi/text_settings/text_settings.h"

#include "json/strict.h"

namespace sorvi::text_settings {

namespace {

const CategoryOverride& row_of(const CategoryOverrides& rows, AppKind kind) {
    switch (kind) {
        case AppKind::ki_og_terminal: return rows.ki_og_terminal;
        case AppKind::epost: return rows.epost;
        case AppKind::dokument: return rows.dokument;
        case AppKind::annet: return rows.annet;
        case AppKind::meldinger: return rows.meldinger;
        case AppKind::jobbchat: return rows.jobbchat;
    }
    // Reached only by a value outside the enum; it is treated as `annet`.
    return rows.annet;
}

// A row field: its own value, else the chat row's for the chat kinds, else
// the overall value.
template <class T>
T pick(std::optional<T> own, std::optional<T> chat, bool chat_kind, T overall) {
    // Tests whether a value is present, not whether it is true: the terminal row's stored `false`
    // for small numbers wins over an overall `true`.
    if (own) return *own;
    if (chat_kind && chat) return *chat;
    return overall;
}

}  // namespace

ResolvedRow resolve_row(const TextSettings& t, AppKind kind) {
    const CategoryOverride& own = row_of(t.per_category, kind);
    const CategoryOverride& chat = t.per_category.chat;
    // Only these two kinds consult the chat row. With chat set to Uformell and the default at
    // Noytral, an unset `jobbchat` gives Uformell and an unset `epost` gives Noytral.
    const bool chat_kind = kind == AppKind::meldinger || kind == AppKind::jobbchat;
    return ResolvedRow{
        pick(own.level, chat.level, chat_kind, t.default_level),
        pick(own.style, chat.style, chat_kind, t.default_style),
        pick(own.small_numbers_as_words, chat.small_numbers_as_words, chat_kind, t.format.small_numbers_as_words),
    };
}

bool message_layout_on(const TextSettings& t, AppKind kind) {
    const LayoutOverrides& l = t.message_layout;
    switch (kind) {
        case AppKind::ki_og_terminal: return false;
        // The fallback is the kind's own default: on for mail, documents and other apps, off for
        // the two chat kinds below.
        case AppKind::epost: return l.epost.value_or(true);
        case AppKind::dokument: return l.dokument.value_or(true);
        case AppKind::annet: return l.annet.value_or(true);
        case AppKind::meldinger: return l.meldinger.value_or(false);
        case AppKind::jobbchat: return l.jobbchat.value_or(false);
    }
    return false;
}

std::expected<void, std::string> set_slik_skriver_du(TextSettings& t, const SlikSkriverDu& choices) {
    // The three choices are checked before anything is written, so a refusal leaves `t` as it was.
    const std::pair<const char*, TextStyle> not_for_helt[] = {
        {"jobbchat", choices.jobbchat}, {"epost", choices.epost}, {"ki_og_andre", choices.ki_og_andre}};
    for (const auto& [name, style] : not_for_helt)
        if (style == TextStyle::HeltUformell)
            return std::unexpected(std::string("helt_uformell is only for meldinger, not ") + name);
    CategoryOverrides& rows = t.per_category;
    rows.meldinger.style = choices.meldinger;
    rows.jobbchat.style = choices.jobbchat;
    rows.epost.style = choices.epost;
    // One choice fills three rows: terminal, document and other.
    rows.ki_og_terminal.style = choices.ki_og_andre;
    rows.dokument.style = choices.ki_og_andre;
    rows.annet.style = choices.ki_og_andre;
    t.slik_skriver_du_valgt = true;
    return {};
}

SlikSkriverDu get_slik_skriver_du(const TextSettings& t) {
    // Values are given by position and must follow the field order of SlikSkriverDu. The terminal
    // row answers for `ki_og_andre`, so a different style set later in the document or other row
    // does not show here.
    return SlikSkriverDu{
        resolve_row(t, AppKind::meldinger).style,
        resolve_row(t, AppKind::jobbchat).style,
        resolve_row(t, AppKind::epost).style,
        resolve_row(t, AppKind::ki_og_terminal).style,
    };
}

}  // namespace sorvi::text_settings
