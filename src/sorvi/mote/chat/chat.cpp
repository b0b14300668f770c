/*
 * Answers a question about the user's meetings by collecting local meeting texts and colleagues'
 * summaries, ranking excerpts against the question and posting the best ones to the cloud service.
 * sorvi_mote_chat() drives it: answer() gathers sources and a client on the blocking pool,
 * request_body() builds the JSON, and read_answer() decodes the reply. ChatGrunnlag carries the
 * sources, the hits and the client between these steps; hits refer to sources by index, so the
 * source list must keep its order. Failures travel as short codes such as "konto" or "feil".
 */
#include "sorvi/mote/chat/chat.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "json/top_level.h"
#include "platform/base/log.h"
#include "sorvi/mote/chat/markdown.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/transkript.h"
#include "sorvi/sky/sky.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::chat {

namespace fs = std::filesystem;
using sky::SkyFeil;
using sky::SkyKlient;

// The body is parsed first, then read into the record; failure at either step gives the same empty
// result, which the caller turns into "feil".
std::optional<RaaSvar> read_answer(std::string_view body) {
    auto v = strict_json::parse_unique_top_level(body);
    if (!v) return std::nullopt;
    auto r = strict_json::read<RaaSvar>(*v);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Folds the many client errors into the few codes the caller gets. Address, time-out and network
// errors share "nett", and an HTTP 401 means the same as having no account.
std::string chat_code(const SkyFeil& feil) {
    switch (feil.kind) {
        case SkyFeil::Kind::IngenKonto: return "konto";
        case SkyFeil::Kind::Adresse:
        case SkyFeil::Kind::Tidsavbrudd:
        case SkyFeil::Kind::Nett: return "nett";
        case SkyFeil::Kind::ForLang: return "for_lang";
        case SkyFeil::Kind::Http:
            switch (feil.status) {
                case 401: return "konto";
                case 413: return "for_lang";
                case 429: return "grense";
                case 503: return "opptatt";
                default: return "feil";
            }
        case SkyFeil::Kind::Format: return "feil";
    }
    // Reached only if kind holds a value outside the enumerators.
    return "feil";
}

bool sky_in_use(const ChatApp& app) {
    const auto s = app.sky.settings();
    // An explicit setting wins in both directions. When it is unset, the cloud is wanted only if
    // lokal_klar() says no. An owner is required in either case.
    const bool wanted = s.paa ? *s.paa : !sky::lokal_klar(app.sky);
    return wanted && app.owner().has_value();
}

std::expected<SkyKlient, SkyFeil> tilgang(const ChatApp& app) {
    std::optional<std::string> token;
    if (auto id = app.identity ? app.identity() : std::nullopt; id && id->access_token) {
        auto t = sorvi_text::trim(*id->access_token);
        // A token of only white space is treated as no token; SkyKlient::create then decides what
        // a missing one means.
        if (!t.empty()) token = std::string(t);
    }
    return SkyKlient::create(app.sky, std::move(token));
}

// Passing the refused token tells the refresh which one to replace. tilgang() must come
// afterwards, because it asks the identity hook again for the new token.
std::expected<SkyKlient, SkyFeil> renew_sky_access(const ChatApp& app, const SkyKlient& refused) {
    if (app.refresh_token) app.refresh_token(refused.token);
    return tilgang(app);
}

// Appends a heading, one bullet per point and a closing blank line; an empty list adds nothing. A
// point "Send budsjett" with hvem "Du" and naar "fredag" becomes "- Send budsjett (Du, fredag)",
// and with only one of the two there is no comma.
void team_section(std::vector<std::string>& lines, std::string_view heading, const std::vector<TeamPunkt>& points) {
    if (points.empty()) return;
    lines.push_back("## " + std::string(heading));
    for (const auto& p : points) {
        std::string l = "- " + p.tekst;
        std::vector<std::string_view> extra;
        if (!p.hvem.empty()) extra.push_back(p.hvem);
        if (!p.naar.empty()) extra.push_back(p.naar);
        if (!extra.empty()) {
            l += " (";
            for (std::size_t i = 0; i < extra.size(); ++i) l += (i ? ", " : "") + std::string(extra[i]);
            l += ")";
        }
        lines.push_back(std::move(l));
    }
    lines.emplace_back();
}

namespace {

// "Du", "Andre", "Andre 2", or none, for a speaker id without a given name.
std::optional<std::string> default_label(std::string_view id) {
    if (id == "deg") return "Du";
    if (id == "andre") return "Andre";
    if (id.starts_with("andre-")) return "Andre " + std::string(id.substr(6));
    return std::nullopt;
}

// Splits on commas and line breaks and drops blank pieces, so "A, B,\n C" gives A, B and C.
std::vector<std::string> participants(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes text.size() because a trailing separator puts start exactly there; substr
    // accepts that position and returns an empty piece, and the loop then ends.
    while (start <= text.size()) {
        const auto end = text.find_first_of(",\n", start);
        auto piece = sorvi_text::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

MoteTekst meeting_text(const MoteMeta& meta, const fs::path& dir) {
    MoteTekst t;
    t.id = meta.id;
    t.tittel = meta.tittel;
    t.startet = meta.startet;
    // Without stored minutes t.referat stays empty, and the transcript and notes are still used.
    if (auto r = referat::load(dir)) t.referat = minutes_markdown(*r, true, LABELS_NB);
    const auto lines = lagring::read_transcript(dir);
    const auto speakers = speakers_of_lines(lines, lagring::read_speaker_names(dir));
    t.transkript.reserve(lines.size());
    for (const auto& l : lines) {
        std::optional<std::string> label;
        auto s = std::find_if(speakers.begin(), speakers.end(), [&](const Taler& s) { return s.id == l.taler; });
        if (s != speakers.end()) {
            auto name = sorvi_text::trim(s->navn);
            if (!name.empty()) label = std::string(name);
        }
        // A given name wins, then the default for the speaker id: "andre-2" becomes "Andre 2". An
        // id with neither leaves the line without a prefix.
        if (!label) label = default_label(l.taler);
        t.transkript.push_back(label ? *label + ": " + l.tekst : l.tekst);
    }
    t.deltakere = participants(meta.deltakere);
    // Named speakers are added after the typed participants, so people known only from the
    // transcript are included too.
    for (const auto& s : speakers)
        if (!s.navn.empty()) t.deltakere.push_back(s.navn);
    t.dato = local_date(meta.startet, false);
    t.notater = lagring::read_user_notes(dir);
    return t;
}

// Puts a colleague's summary into the same shape as the user's own meetings, so both can be ranked
// together. The transcript and notes stay empty, and the author is added to the participants.
MoteTekst summary_text(const TeamReferat& r) {
    MoteTekst t;
    t.id = r.id;
    t.tittel = r.tittel;
    t.dato = local_date(r.startet, false);
    t.deltakere = r.deltakere;
    if (!r.forfatter.empty()) t.deltakere.push_back(r.forfatter);
    if (!r.sammendrag.empty()) {
        t.referat.push_back("## Kort fortalt");
        t.referat.push_back(r.sammendrag);
        t.referat.emplace_back();
    }
    team_section(t.referat, "Beslutninger", r.beslutninger);
    team_section(t.referat, "Oppgaver", r.oppgaver);
    team_section(t.referat, "Hovedpunkter", r.hovedpunkter);
    t.startet = r.startet;
    return t;
}

// Runs on the blocking pool, since it reads files and may refresh the token. The cloud check comes
// first, so no meeting is read when the question could not be sent anyway.
std::expected<ChatGrunnlag, std::string> answer(const ChatApp& app, const std::string& question) {
    if (!sky_in_use(app)) return std::unexpected(std::string("krever_sky"));
    // This placeholder error only marks a missing data folder; the check below replaces whatever
    // text is held with "feil".
    std::expected<fs::path, std::string> data = std::unexpected(std::string("ingen_mappe"));
    if (app.data_dir) data = app.data_dir();
    if (!data) return std::unexpected(std::string("feil"));
    const Owner owner = app.owner();

    ChatGrunnlag g;
    const auto meetings = app.meetings_of_owner ? app.meetings_of_owner(*data, owner) : meetings_by_marker(*data, owner);
    for (const auto& m : meetings) {
        // Meetings still at step tar_opp are left out, as are those whose folder does not resolve.
        if (m.status.steg == Steg::tar_opp) continue;
        auto dir = meeting_dir(*data, m.id);
        if (!dir) continue;
        g.kilder.push_back(meeting_text(m, *dir));
    }
    if (app.team_summaries)
        for (const auto& r : app.team_summaries(*data, owner)) g.kilder.push_back(summary_text(r));

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         app.clock_ref().system_now().time_since_epoch())
                         .count();
    // The hits index into g.kilder, so nothing may be inserted or reordered there after this
    // point. The time is passed in Unix milliseconds.
    g.treff = sok::rank(g.kilder, question, now);
    if (g.treff.empty()) return std::unexpected(std::string("ingen_treff"));

    // Done only once there is something to send, so a question without hits causes no refresh. No
    // token is named as rejected here, and the client is created afterwards so that it picks up a
    // renewed one.
    if (app.refresh_token) app.refresh_token(std::nullopt);
    auto access = tilgang(app);
    if (!access) return std::unexpected(chat_code(access.error()));
    g.tilgang = std::move(*access);
    return g;
}

namespace {

strict_json::Value turn_value(const ChatTur& t, std::string_view text) {
    return strict_json::Value{{"rolle", t.rolle}, {"tekst", std::string(text)}};
}

}  // namespace

// Builds the request from the excerpts, the question and the recent turns. Titles, turns and the
// number of turns are capped; the excerpt texts go in as the ranking produced them.
strict_json::Value request_body(const std::string& question, const std::vector<sok::SokTreff>& treff,
                                const std::vector<MoteTekst>& kilder, const std::vector<ChatTur>& historikk) {
    strict_json::Value utdrag = strict_json::Value::array();
    for (const auto& t : treff) {
        // at() throws if a hit does not belong to this source list, so both arguments must come
        // from the same ChatGrunnlag.
        const MoteTekst& m = kilder.at(t.mote);
        utdrag.push_back({{"mote_id", m.id},
                          {"tittel", std::string(sorvi_text::char_prefix(m.tittel, kTitleChars))},
                          {"dato", m.dato},
                          {"tekst", t.tekst}});
    }
    std::vector<strict_json::Value> kept;
    for (const auto& turn : historikk) {
        // Turns with another role or blank text are removed before counting, so they do not use up
        // places among the kTurns that are sent.
        if (turn.rolle != "bruker" && turn.rolle != "assistent") continue;
        const auto text = sorvi_text::trim(turn.tekst);
        if (text.empty()) continue;
        kept.push_back(turn_value(turn, sorvi_text::char_prefix(text, kTurnChars)));
    }
    strict_json::Value turns = strict_json::Value::array();
    // Keeps the newest turns in their order: with two more than kTurns, i starts at 2. The
    // comparison is needed because the unsigned subtraction would wrap for a shorter history.
    for (std::size_t i = kept.size() > kTurns ? kept.size() - kTurns : 0; i < kept.size(); ++i)
        turns.push_back(std::move(kept[i]));
    return strict_json::Value{{"historikk", std::move(turns)}, {"sporsmal", question}, {"utdrag", std::move(utdrag)}};
}

// Trims before cutting, so leading blanks do not count against kQuestionChars. A blank question
// comes out empty, which the caller reports as "tom".
std::string prepare_question(std::string_view sporsmal) {
    return std::string(sorvi_text::char_prefix(sorvi_text::trim(sporsmal), kQuestionChars));
}

namespace {

std::expected<std::string, SkyFeil> send(const ChatApp& app, const SkyKlient& k, std::string body) {
    return sky::klient::post_json(k, "/v1/moter/sporsmal", std::move(body), app.ask_timeout, false,
                                  net::NetPurpose::MeetingNotes);
}

// Runs `fn` on the blocking pool and waits; none when it ended abnormally.
template <class F>
auto on_pool(const ChatApp& app, F fn) -> std::optional<std::invoke_result_t<F>> {
    // Covers exceptions from starting the work as well as those that get() rethrows from it. An
    // error that fn returns is not caught here; it arrives inside the optional.
    try {
        return app.rt().spawn_blocking(std::move(fn)).get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Blocks the caller through the team refresh, the preparation and up to two requests, so it should
// not run on a thread that must stay responsive.
std::expected<ChatSvar, std::string> sorvi_mote_chat(const ChatApp& app, std::string_view sporsmal,
                                                     const std::vector<ChatTur>& historikk) {
    const std::string question = prepare_question(sporsmal);
    if (question.empty()) return std::unexpected(std::string("tom"));

    if (app.team_refresh) {
        platform::CancellationToken done;
        app.team_refresh([done] { done.cancel(); });
        // Waits for the refresh for at most team_wait, five seconds by default, and then goes on
        // with what the cache holds. The callback owns a copy of the token, so it can still run
        // after this block has ended.
        app.clock_ref().sleep_for(app.team_wait, done);
    }

    // The result has two layers: an empty optional means the work threw, while an error inside it
    // is a code from answer() that is passed on unchanged.
    auto prepared = on_pool(app, [app, question] { return answer(app, question); });
    if (!prepared) return std::unexpected(std::string("feil"));
    if (!*prepared) return std::unexpected((*prepared).error());
    ChatGrunnlag g = std::move(**prepared);

    const std::string body = strict_json::dump(request_body(question, g.treff, g.kilder, historikk));
    if (platform::log::enabled(platform::log::Level::info)) {
        // Several hits can come from one meeting, so the set counts distinct ones. Only totals are
        // logged, not the question or the excerpts.
        std::set<std::size_t> meetings;
        for (const auto& t : g.treff) meetings.insert(t.mote);
        platform::log::info(kTarget, "Meeting chat: {} excerpts from {} meetings, {} characters", g.treff.size(),
                            meetings.size(), sorvi_text::char_count(body));
    }

    auto sent = send(app, g.tilgang, body);
    // Only a 401 is retried, and only once, with the same body and a renewed client. A second 401
    // falls through to the error branch below and becomes "konto".
    if (!sent && sent.error() == SkyFeil::http(401)) {
        auto renewed = on_pool(app, [app, refused = g.tilgang] { return renew_sky_access(app, refused); });
        if (!renewed) return std::unexpected(std::string("feil"));
        if (!*renewed) return std::unexpected(chat_code((*renewed).error()));
        sent = send(app, **renewed, body);
    }
    if (!sent) {
        if (platform::log::enabled(platform::log::Level::warn))
            platform::log::warn(kTarget, "Meeting chat: no answer ({})", sent.error().kode());
        return std::unexpected(chat_code(sent.error()));
    }

    auto raw = read_answer(*sent);
    if (!raw) return std::unexpected(std::string("feil"));
    ChatSvar out;
    out.svar = std::string(sorvi_text::trim(raw->svar));
    // An answer of only white space is treated as a failure, even if it names sources.
    if (out.svar.empty()) return std::unexpected(std::string("feil"));
    // The reply names sources by id. Repeats are dropped, as are ids that match none of the
    // gathered sources, so "a", "x", "a" with x unknown gives a single entry for a. Title and date
    // come from the local source, and the reply's order is kept.
    for (const auto& id : raw->kilder) {
        if (std::any_of(out.kilder.begin(), out.kilder.end(), [&](const ChatKilde& k) { return k.id == id; })) continue;
        auto m = std::find_if(g.kilder.begin(), g.kilder.end(), [&](const MoteTekst& t) { return t.id == id; });
        if (m == g.kilder.end()) continue;
        out.kilder.push_back({m->id, m->tittel, local_date(m->startet, true)});
    }
    return out;
}

}  // namespace sorvi::mote::chat
