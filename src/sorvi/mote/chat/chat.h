#pragma once
// The meeting chat: one question about the user's meetings with the earlier
// turns of the conversation. The preparing step gathers the owner's
// meetings and the colleagues' summaries and ranks their text for the
// question; the command sends the question, the last turns and the chosen
// excerpts to the product's API server, renews the access once after a
// 401, and returns the server's answer with the meetings it drew on.
// Failures reach the page as one short code: "tom", "krever_sky",
// "ingen_treff", "konto", "nett", "for_lang", "grense", "opptatt", "feil".
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "sorvi/mote/chat/app.h"
#include "sorvi/mote/chat/sok.h"
#include "sorvi/sky/klient.h"

namespace sorvi::mote::chat {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::mote::chat";
inline constexpr std::size_t kQuestionChars = 1000;
inline constexpr std::size_t kTurnChars = 2000;
inline constexpr std::size_t kTurns = 6;
inline constexpr std::size_t kTitleChars = 200;

// One earlier turn: "bruker" or "assistent", and what was said.
struct ChatTur {
    std::string rolle;
    std::string tekst;
    bool operator==(const ChatTur&) const = default;
};
STRICT_JSON_RECORD(ChatTur, SJ_FIELD(rolle).required(), SJ_FIELD(tekst).required())

// A meeting the answer used, with its local date ("2026-11-12").
struct ChatKilde {
    std::string id;
    std::string tittel;
    std::string dato;
    bool operator==(const ChatKilde&) const = default;
};
STRICT_JSON_RECORD(ChatKilde, SJ_FIELD(id), SJ_FIELD(tittel), SJ_FIELD(dato))

// The answer and its sources.
struct ChatSvar {
    std::string svar;
    std::vector<ChatKilde> kilder;
    bool operator==(const ChatSvar&) const = default;
};
STRICT_JSON_RECORD(ChatSvar, SJ_FIELD(svar), SJ_FIELD(kilder))

// The API server's answer: its text and the ids of the meetings it drew on.
struct RaaSvar {
    std::string svar;
    std::vector<std::string> kilder;
    bool operator==(const RaaSvar&) const = default;
};
STRICT_JSON_RECORD(RaaSvar, SJ_FIELD(svar).required(), SJ_FIELD(kilder))

// A 200 body: an object (or the array form) without repeated keys and with
// nothing after it; none otherwise.
std::optional<RaaSvar> read_answer(std::string_view body);

// What the preparing step hands to the command.
struct ChatGrunnlag {
    std::vector<MoteTekst> kilder;
    std::vector<sok::SokTreff> treff;
    sky::SkyKlient tilgang;
};

// The chat's code for a cloud error.
std::string chat_code(const sky::SkyFeil& feil);

// Whether the cloud route is in use: the switch on (or unset while this
// machine has no speech model of its own) and an account signed in.
bool sky_in_use(const ChatApp& app);
// The access of the signed-in account: the settings' address and the
// account's trimmed token.
std::expected<sky::SkyKlient, sky::SkyFeil> tilgang(const ChatApp& app);
// After a 401: the account's refresh with the refused token, then a new access.
std::expected<sky::SkyKlient, sky::SkyFeil> renew_sky_access(const ChatApp& app, const sky::SkyKlient& refused);

// Appends "## heading", one "- " line per point and an empty line; nothing
// for no points.
void team_section(std::vector<std::string>& lines, std::string_view heading, const std::vector<TeamPunkt>& points);
// The meeting, and the colleague's summary, as the chat sees them.
MoteTekst meeting_text(const MoteMeta& meta, const std::filesystem::path& dir);
MoteTekst summary_text(const TeamReferat& r);

// The preparing step: the meetings and summaries, the ranked blocks and
// the access; or "krever_sky", "feil", "ingen_treff", "konto", "nett".
std::expected<ChatGrunnlag, std::string> answer(const ChatApp& app, const std::string& question);

// The question body: "historikk" (the last six usable turns), "sporsmal"
// and "utdrag" (one excerpt per block).
strict_json::Value request_body(const std::string& question, const std::vector<sok::SokTreff>& treff,
                                const std::vector<MoteTekst>& kilder, const std::vector<ChatTur>& historikk);

// The question trimmed and cut to 1,000 characters.
std::string prepare_question(std::string_view sporsmal);

// The command: the answer with its sources, or a code.
std::expected<ChatSvar, std::string> sorvi_mote_chat(const ChatApp& app, std::string_view sporsmal,
                                                     const std::vector<ChatTur>& historikk);

}  // namespace sorvi::mote::chat
