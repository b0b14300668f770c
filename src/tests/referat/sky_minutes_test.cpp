/*
 * Checks the route where a cloud model writes the minutes: the request texts, the reading of the
 * answer, the guard that holds each item against the transcript lines it cites, and the two
 * providers that send the request. build_minutes sees only the MinutesProvider interface, so a
 * scripted provider can stand in and keep what it was asked. The guard finds lines through a table
 * from line id to index, which must be built from the same lines as the request. Failures come
 * back as a SkyError with a kind and a status, and both are compared.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/evp.h>

#include "golden.h"
#include "net_test_server.h"
#include "sorvi/mote/referat/sky/leverandor.h"
#include "sorvi/mote/referat/sky/sky.h"

namespace {

using namespace sorvi::mote::referat;
using namespace sorvi::mote::referat::sky;
using namespace sorvi::mote::referat::sky::leverandor;
using nlohmann::json;

// Computes the digest directly with OpenSSL, as a second source for the fingerprint. Each byte
// gives two hex digits, the high half first, so the text has 64 characters.
std::string sha256_hex(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
    return out;
}

TEST(CloudMinutesTexts, GoldenCountsAndFingerprint) {
    // The sizes count bytes, and a letter such as ø takes two. 2496 + 1185 + 19 = 3700, so the
    // three parts are joined with nothing between them. Bytes 2495 and 2496 are the end of the
    // first part and the start of the second, and together they make the blank line.
    EXPECT_EQ(PROMPT_INSTRUCTIONS.size(), 2496u);
    EXPECT_EQ(PROMPT_LAYOUT.size(), 1185u);
    EXPECT_EQ(PROMPT_CLOSE.size(), 19u);
    EXPECT_EQ(system_prompt().size(), 3700u);
    EXPECT_EQ(system_prompt()[2495], '\n');
    EXPECT_EQ(system_prompt()[2496], '\n');
    EXPECT_TRUE(system_prompt().ends_with("\nSvar bare med JSON."));
    EXPECT_EQ(answer_schema().size(), 1403u);
    EXPECT_EQ(answer_schema().find('\n'), std::string::npos);
    EXPECT_TRUE(json::accept(answer_schema()));
    EXPECT_EQ(GUARD_LINE.size(), 136u);
    // The fingerprint covers the system prompt, one line feed and the schema. Changing a byte in
    // either text changes it, and then the prefix here and the one expected in the log have to
    // follow.
    EXPECT_EQ(prompt_fingerprint(), sha256_hex(system_prompt() + "\n" + answer_schema()));
    EXPECT_TRUE(prompt_fingerprint().starts_with("ab317682474f"));

    MinutesContext c;
    c.tittel = "Styremøte";
    EXPECT_EQ(user_message(c, {}), "Møte: Styremøte\n\n" + std::string(GUARD_LINE) + "\n\nTranskripsjon:\n\n");
    // Each line has an id, a text with the id and time in front, and the bare text. The message
    // uses the stamped text, joined by line feeds with none after the last.
    std::vector<TranscriptLine> lines = {{"S0001", "[S0001 ~00:00] Hei.", "Hei."}, {"S0002", "[S0002 ~03:41] Ja.", "Ja."}};
    EXPECT_TRUE(user_message(c, lines).ends_with("Transkripsjon:\n\n[S0001 ~00:00] Hei.\n[S0002 ~03:41] Ja."));
}

TEST(CloudMinutesTexts, LineTimesAndBudget) {
    // The time is minutes and seconds after the tilde: 3 * 60 + 41 = 221. Spaces and a plus sign
    // are accepted, so the next one gives 3 * 60 + 5 = 185. Hours, a missing time and a negative
    // time give no value.
    EXPECT_EQ(line_seconds("[S0001 ~03:41] a"), 221u);
    EXPECT_EQ(line_seconds("[S0001 ~ +3 : 05] a"), 185u);
    EXPECT_EQ(line_seconds("[S0001 ~1:02:03] a"), std::nullopt);
    EXPECT_EQ(line_seconds("[S0001] a"), std::nullopt);
    EXPECT_EQ(line_seconds("[S0001 ~-1:00] a"), std::nullopt);
    // Builds a transcript of a single line, so its time alone decides the budget.
    auto at = [](const char* time) { return std::vector<TranscriptLine>{{"S0001", std::string("[S0001 ~") + time + "] a", "a"}}; };
    // The budget stays between 8000 and 16000. A transcript without a time gets the lower bound,
    // and so does 41:59. From 44 to 100 minutes it grows from 8200 to 11000, which is 50 a minute.
    // A huge minute count still ends at the upper bound.
    EXPECT_EQ(answer_budget({{"S0001", "[S0001] a", "a"}}), 8000u);
    EXPECT_EQ(answer_budget(at("00:00")), 8000u);
    EXPECT_EQ(answer_budget(at("41:59")), 8000u);
    EXPECT_EQ(answer_budget(at("44:00")), 8200u);
    EXPECT_EQ(answer_budget(at("100:00")), 11000u);
    EXPECT_EQ(answer_budget(at("400:00")), 16000u);
    EXPECT_EQ(answer_budget(at("99999999999999:00")), 16000u);
}

TEST(CloudMinutesReading, RawForms) {
    // The smallest object that reads: the three lists are required, the texts are optional.
    // json::array() is spelled out because empty braces would not give an array.
    const json empty_lists = {{"beslutninger", json::array()}, {"oppgaver", json::array()}, {"hovedpunkter", json::array()}};
    struct Case {
        const char* name;
        json value;
        bool reads;
    };
    json bad_linjer = empty_lists;
    bad_linjer["hovedpunkter"] = json::array({{{"tekst", "a"}, {"linjer", "S0001"}}});
    json unknown = empty_lists;
    unknown["hovedpunkter"] = json::array({{{"tekst", "a"}, {"ny", 1}}});
    unknown["x"] = true;
    json no_points = {{"beslutninger", json::array()}, {"oppgaver", json::array()}};
    // A missing summary is accepted, but null is not the same as missing.
    json null_text = empty_lists;
    null_text["sammendrag"] = nullptr;
    // The answer may also come as an array with its values in field order: three lists are enough,
    // two are too few and seven elements are too many. An item may be an array in the same way.
    // Unknown keys are ignored at both levels, but linjer must be a list even for one id.
    const Case cases[] = {
        {"object without the optional fields", empty_lists, true},
        {"object without hovedpunkter", no_points, false},
        {"array of three lists", json::array({json::array(), json::array(), json::array()}), true},
        {"array of seven elements", json::array({json::array(), json::array(), json::array(), json::array(), "", "", 1}), false},
        {"array of two", json::array({json::array(), json::array()}), false},
        {"linjer as a text", bad_linjer, false},
        {"unknown keys", unknown, true},
        {"null for a text", null_text, false},
        {"a number", 5, false},
        {"an item as an array", json{{"beslutninger", {{"t", "h", "", {"S0001"}}}}, {"oppgaver", json::array()}, {"hovedpunkter", json::array()}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(read_raw(c.value).has_value(), c.reads) << c.name;
}

// Ids count from one while indexes count from zero. Line i starts at minute i, so the third text
// is stamped 02:00; the single leading zero suits up to ten lines.
std::vector<TranscriptLine> lines_of(const std::vector<std::string>& texts) {
    std::vector<TranscriptLine> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto id = tekst::line_id(i + 1);
        out.push_back({id, "[" + id + " ~0" + std::to_string(i) + ":00] " + texts[i], texts[i]});
    }
    return out;
}

// Gives the zero-based index for an id, so the first line's id maps to 0.
IdTable ids_of(const std::vector<TranscriptLine>& lines) {
    IdTable t;
    for (std::size_t i = 0; i < lines.size(); ++i) t[lines[i].id] = i;
    return t;
}

TEST(CloudItemGuard, HelpersAndEdgeCases) {
    IdTable t{{"S0001", 0}, {"S0003", 2}};
    // The order of citing is kept, not the order of the transcript. Ids must match exactly, so the
    // one with a leading space is dropped, as is an unknown id. A repeated id stays repeated.
    EXPECT_EQ(cited_lines({"S0003", " S0003", "S0001", "S9"}, t), (std::vector<std::size_t>{2, 0}));
    EXPECT_EQ(cited_lines({"S0003", "S0001", "S0003"}, t), (std::vector<std::size_t>{2, 0, 2}));
    // The owner is cut from the front and the next letter raised. The text stays whole when the
    // owner shares the sentence with another person, or when nothing would be left.
    EXPECT_EQ(strip_owner("Kari sender tilbudet", "Kari"), "Sender tilbudet");
    EXPECT_EQ(strip_owner("Kari og Ola sender tilbudet", "Kari"), "Kari og Ola sender tilbudet");
    EXPECT_EQ(strip_owner("Kari Nordmann sender det", "Kari Nordmann"), "Sender det");
    EXPECT_EQ(strip_owner("Kari", "Kari"), "Kari");
    // True for two inflections of one word, but false for identical words, so equality has to be
    // tested apart from this. With a least length of 4, "ola" is too short to serve as a stem.
    EXPECT_TRUE(same_stem("kommunen", "kommunene", 4));
    EXPECT_FALSE(same_stem("kommunen", "kommunen", 4));
    EXPECT_FALSE(same_stem("ola", "olaen", 4));
    // A hyphen in the name matches a space in the text, and case does not matter.
    EXPECT_EQ(find_word("Kari-Anne", "hei kari anne og Kari-Anne").size(), 2u);
    // The pair is the byte range of the name, with the end not included. A comma beside the name
    // marks it as addressed: after it at the start, before it at the end. In the last sentence the
    // name is a plain subject.
    EXPECT_TRUE(is_vocative("Kari, kan du?", {0, 4}));
    EXPECT_TRUE(is_vocative("Kan du sende det, Kari?", {18, 22}));
    EXPECT_FALSE(is_vocative("Da sa Kari nei.", {6, 10}));
    // Texts are trimmed, empty ones and those in first person are left out, and three are kept, so
    // "d" falls away.
    EXPECT_EQ(sub_points({" a ", "", "vi gjør det", "b", "c", "d"}), (std::vector<std::string>{"a", "b", "c"}));
    // A name gives the whole name joined by a hyphen and each of its parts. From "styret i
    // kommunen" the small word is dropped, and the lower case marks the rest as ordinary words.
    EXPECT_EQ(owner_words("Kari Nordmann").size(), 3u);  // "Kari-Nordmann", "Kari", "Nordmann"
    auto w = owner_words("styret i kommunen");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_FALSE(w[0].name);

    struct Case {
        const char* name;
        std::vector<std::string> lines;
        Typ kind;
        // Filled by position in the rows below: cited lines, text, owner, deadline, and last the
        // earlier version.
        RawItem raw;
        bool kept;
        const char* tekst;
        const char* hvem;
        const char* frist;
    };
    // An item falls away when it cites no known line, speaks in first person or has three
    // sentences. Otherwise it stays and only unsupported fields are emptied. An owner counts if
    // the cited line names them, or if the line before addresses them, as in "Kari, kan du". If
    // nobody said the name, it also leaves the text. A deadline must be said in the transcript.
    // For a body such as "Kommunen" another inflection, "kommunene", is enough.
    const Case cases[] = {
        {"unknown ids", {"Kari sender det."}, Typ::Oppgave, {{"S0009"}, "Sende det", "Kari"}, false, "", "", ""},
        {"no ids", {"Kari sender det."}, Typ::Oppgave, {{}, "Sende det", "Kari"}, false, "", "", ""},
        {"first person", {"Vi vedtok budsjettet."}, Typ::Beslutning, {{"S0001"}, "Vi vedtok budsjettet"}, false, "", "", ""},
        {"three sentences", {"Ja."}, Typ::Poeng, {{"S0001"}, "A. B. C."}, false, "", "", ""},
        {"owner said in the line", {"Kari sender tilbudet i dag."}, Typ::Oppgave, {{"S0001"}, "Kari sender tilbudet", "Kari"},
         true, "Kari sender tilbudet", "Kari", ""},
        {"owner addressed one line before", {"Kari, kan du sende tilbudet?", "Ja."}, Typ::Oppgave,
         {{"S0002"}, "Kari sender tilbudet", "Kari"}, true, "Kari sender tilbudet", "Kari", ""},
        {"owner nobody said", {"Noen sender tilbudet.", "Ja."}, Typ::Oppgave, {{"S0002"}, "Kari sender tilbudet", "Kari"},
         true, "Sender tilbudet", "", ""},
        {"deadline said", {"Kari sender det på fredag."}, Typ::Oppgave, {{"S0001"}, "Sende det", "Kari", "fredag"}, true,
         "Sende det", "Kari", "fredag"},
        {"deadline not said", {"Kari sender det."}, Typ::Oppgave, {{"S0001"}, "Sende det", "Kari", "fredag"}, true,
         "Sende det", "Kari", ""},
        {"body of a decision kept", {"Styret vedtok budsjettet."}, Typ::Beslutning, {{"S0001"}, "Budsjettet ble vedtatt", "styret"},
         true, "Budsjettet ble vedtatt", "styret", ""},
        {"inflected body", {"Alle kommunene må svare."}, Typ::Oppgave, {{"S0001"}, "Svare", "Kommunen"}, true, "Svare",
         "Kommunen", ""},
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(c.lines);
        std::vector<SkyPunkt> out;
        std::size_t dropped = 0;
        // One call either adds one item to out or raises dropped by one, and the two checks below
        // hold it to that.
        check_item(lines, ids_of(lines), c.kind, false, c.raw, out, dropped);
        ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.name;
        EXPECT_EQ(dropped, c.kept ? 0u : 1u) << c.name;
        if (!c.kept) continue;
        EXPECT_EQ(out[0].tekst, c.tekst) << c.name;
        EXPECT_EQ(out[0].hvem, c.hvem) << c.name;
        EXPECT_EQ(out[0].frist, c.frist) << c.name;
    }
    // An earlier version stays only when the transcript holds its numbers.
    const auto lines = lines_of({"Først 45 000 kroner, så ble det 40 000 kroner. Vedtatt."});
    std::vector<SkyPunkt> out;
    std::size_t dropped = 0;
    // The amount 45 000 is in the line, so the earlier version stays, without its leading "Først".
    // In the second call 50 000 is not there, and only that field is emptied. Both calls append to
    // the same list.
    check_item(lines, ids_of(lines), Typ::Beslutning, false, {{"S0001"}, "Beløpet er 40 000 kroner", "", "", "Først 45 000 kroner"},
               out, dropped);
    check_item(lines, ids_of(lines), Typ::Beslutning, false, {{"S0001"}, "Beløpet er 40 000 kroner", "", "", "Før: 50 000 kroner"},
               out, dropped);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tidligere, "45 000 kroner");
    EXPECT_EQ(out[1].tidligere, "");
}

// Gives the same result on each call until the test sets another. The kept requests show what was
// sent, and an empty list shows that nothing was.
class ScriptedProvider final : public MinutesProvider {
 public:
    std::expected<ProviderAnswer, SkyError> result;
    std::vector<MinutesRequest> seen;
    std::expected<ProviderAnswer, SkyError> kall(const MinutesRequest& r) override {
        seen.push_back(r);
        return result;
    }
};

// The cloud golden: a transcript and one canned answer with items the guard
// keeps and items it drops.
const std::vector<std::string> kCloudLines = {
    "Velkommen til styremøtet.",
    "Første sak er budsjettet for neste år, med 45 000 kroner til vedlikehold.",
    "Kari, kan du sende budsjettet til kommunen innen fredag?",
    "Ja, det gjør jeg.",
    "Da er vi enige om budsjettet, og det er vedtatt.",
    "Neste sak er intranettet, og det er ikke avklart hvem som skal eie innholdet.",
    "Leverandøren har sendt et tilbud på 120 000 kroner.",
    "Takk for i dag."};

// Two items cannot be kept: the decision that starts with "Vi" and the point that cites S0099, a
// line the transcript does not have. Others are off in a smaller way and stay: nobody in the
// transcript says Per or mandag, and the answer has 125 000 where line S0007 has 120 000.
json cloud_answer() {
    return {
        {"beslutninger",
         {{{"tekst", "Budsjettet for neste år er vedtatt"}, {"hvem", "styret"}, {"tidligere", ""}, {"linjer", {"S0005"}}},
          {{"tekst", "Vi vedtok noe annet"}, {"hvem", ""}, {"tidligere", ""}, {"linjer", {"S0005"}}}}},
        {"oppgaver",
         {{{"tekst", "Kari sender budsjettet til kommunen"}, {"hvem", "Kari"}, {"frist", "fredag"}, {"linjer", {"S0004"}}},
          {{"tekst", "Per bestiller nytt intranett"}, {"hvem", "Per"}, {"frist", "mandag"}, {"linjer", {"S0007"}}}}},
        {"hovedpunkter",
         {{{"tekst", "Budsjettet har 45 000 kroner til vedlikehold"}, {"linjer", {"S0002"}}, {"tema", "budsjett."}, {"under", json::array()}},
          {{"tekst", "Tilbudet på intranettet er 125 000 kroner"}, {"linjer", {"S0007"}}, {"tema", "Nytt intranett"}, {"under", {"Gjelder lisenser"}}},
          {{"tekst", "Et punkt uten linje"}, {"linjer", {"S0099"}}, {"tema", "Annet"}, {"under", json::array()}}}},
        {"apne_sporsmal", {{{"tekst", "Hvem som skal eie innholdet, er ikke avklart"}, {"linjer", {"S0006"}}}}},
        {"sammendrag", "Styret behandlet budsjettet og intranettet. Budsjettet ble vedtatt. Vi var fornøyde."},
        {"tldr", "Budsjettet ble vedtatt."}};
}

TEST(CloudMinutes, GoldenAnswerGivesTheCheckedInMinutes) {
    ScriptedProvider provider;
    provider.result = ProviderAnswer{cloud_answer(), 1234, 567};
    MinutesContext c;
    c.tittel = "Styremøte";
    c.deltakere = {{"Kari Nordmann", "leder"}};
    double t = 10;
    // The clock is replaced by one that moves 1.25 seconds per reading, so the seconds in the log
    // are the same in each run and can be part of the golden file.
    auto r = build_minutes(provider, lines_of(kCloudLines), c, {[&] { return t += 1.25; }});
    ASSERT_TRUE(r) << r.error().kind;
    ASSERT_EQ(provider.seen.size(), 1u);
    EXPECT_EQ(provider.seen[0].system, system_prompt());
    EXPECT_EQ(provider.seen[0].schema, answer_schema());
    EXPECT_EQ(provider.seen[0].user, user_message(c, lines_of(kCloudLines)));
    // The last of the eight lines starts at 07:00, well inside the range that gets the lower
    // bound.
    EXPECT_EQ(provider.seen[0].max_tokens, 8000u);
    EXPECT_EQ(r->motor, Motor::Claude);
    EXPECT_EQ(r->oppsett, 2u);
    // The log keeps the first 12 characters of the prompt fingerprint.
    EXPECT_EQ(r->logg.prompt, "ab317682474f");
    EXPECT_EQ(r->logg.fjernet, 2u);  // first person, unknown line
    EXPECT_EQ(r->logg.sky_fjernet, 2u);
    // ordered_json keeps the keys in the order they were written.
    golden::expect_matches(nlohmann::ordered_json::parse(to_file_text(*r)), "referat_cloud_meeting.json");
}

TEST(CloudMinutes, ErrorKinds) {
    MinutesContext c;
    const auto lines = lines_of(kCloudLines);
    ScriptedProvider provider;
    // 9: the user message is too long; nothing is sent.
    const std::size_t base = user_message(c, {}).size();
    // The base is the size of the message without lines. A single line needs no line feed to join
    // it, so a text of total - base bytes hits the wanted size exactly.
    auto long_lines = [&](std::size_t total) {
        // One line whose stored text brings the message to `total` bytes.
        std::string text(total - base, 'a');
        return std::vector<TranscriptLine>{{"S0001", text, text}};
    };
    // The provider is set to fail with status 500, so the error tells whether it was asked. One
    // byte over the limit gives kind 9 and no request, while the limit itself is still sent and
    // gives the 500.
    provider.result = std::unexpected(SkyError{3, 500});
    EXPECT_EQ(build_minutes(provider, long_lines(kMaxUserBytes + 1), c).error(), (SkyError{9, 0}));
    EXPECT_TRUE(provider.seen.empty());
    EXPECT_EQ(build_minutes(provider, long_lines(kMaxUserBytes), c).error(), (SkyError{3, 500}));  // sent
    EXPECT_EQ(provider.seen.size(), 1u);
    // 7: no raw minutes.
    provider.result = ProviderAnswer{json::array({1}), 0, 0};
    EXPECT_EQ(build_minutes(provider, lines, c).error(), (SkyError{7, 0}));
    // 8: nothing usable, or more dropped than kept.
    const json none = {{"beslutninger", json::array()}, {"oppgaver", json::array()}, {"hovedpunkter", json::array()}};
    json blank = none;
    // A summary of spaces counts as empty, so these minutes have no content.
    blank["sammendrag"] = "  ";
    provider.result = ProviderAnswer{blank, 0, 0};
    EXPECT_EQ(build_minutes(provider, lines, c).error(), (SkyError{8, 0}));
    // A summary with text is enough on its own, even when all three lists are empty.
    json only_summary = none;
    only_summary["sammendrag"] = "Styret møttes.";
    provider.result = ProviderAnswer{only_summary, 0, 0};
    auto ok = build_minutes(provider, lines, c);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->logg.tema, 0u);
    EXPECT_EQ(ok->logg.fjernet, 0u);
    // Good points cite S0002, which exists, and bad ones cite S0099, which does not. One kept and
    // three dropped gives an error; two and two is a tie and passes, because more must be dropped
    // than kept.
    auto points = [&](int good, int bad) {
        json a = none;
        for (int i = 0; i < good; ++i) a["hovedpunkter"].push_back({{"tekst", "Budsjettet er klart " + std::to_string(i)}, {"linjer", {"S0002"}}});
        for (int i = 0; i < bad; ++i) a["hovedpunkter"].push_back({{"tekst", "Ukjent"}, {"linjer", {"S0099"}}});
        return a;
    };
    provider.result = ProviderAnswer{points(1, 3), 0, 0};
    EXPECT_EQ(build_minutes(provider, lines, c).error(), (SkyError{8, 0}));
    provider.result = ProviderAnswer{points(2, 2), 0, 0};
    auto half = build_minutes(provider, lines, c);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->logg.fjernet, 2u);
}

TEST(CloudMinutes, ProductRouteMapsCloudErrors) {
    struct Case {
        const char* code;
        SkyError error;
    };
    // Several codes end in the same error, as "adresse" and "nett" both give kind 2. The original
    // code is therefore kept in last_error. Kind 3 carries an HTTP status, read from the code
    // itself in "http_500" and fixed for the two named ones, 401 and 413.
    const Case cases[] = {{"ingen_konto", {3, 401}}, {"adresse", {2, 0}},   {"for_lang", {3, 413}}, {"tidsavbrudd", {1, 0}},
                          {"nett", {2, 0}},          {"http_500", {3, 500}}, {"format", {6, 0}}};
    MinutesRequest standard{system_prompt(), "tekst", answer_schema(), 8000};
    for (const auto& c : cases) {
        SkyLeverandor route([&](std::string_view) -> std::expected<SkyRef, std::string> {
            return std::unexpected(std::string(c.code));
        });
        EXPECT_EQ(route.kall(standard).error(), c.error) << c.code;
        EXPECT_EQ(route.last_error(), c.code);
    }
    std::string sent;
    SkyLeverandor route([&](std::string_view user) -> std::expected<SkyRef, std::string> {
        sent = std::string(user);
        return SkyRef{json::object(), 10, 20, "ab317682474"};  // 11 characters: warned, still used
    });
    // The callback receives only the user text, so another system prompt could not be passed on.
    // One changed byte is enough for the route to refuse with kind 6 before the callback runs,
    // which the empty `sent` shows.
    MinutesRequest other = standard;
    other.system.back() = '!';
    EXPECT_EQ(route.kall(other).error(), (SkyError{6, 0}));
    EXPECT_TRUE(sent.empty());
    auto a = route.kall(standard);
    ASSERT_TRUE(a);
    EXPECT_EQ(sent, "tekst");
    EXPECT_EQ(a->input_tokens, 10u);
    EXPECT_EQ(a->output_tokens, 20u);
    // The call that succeeded leaves no error behind, although the same route refused the one
    // before.
    EXPECT_FALSE(route.last_error());

    // The builder returns the route's error unchanged, and the slot keeps the cloud error.
    SkyLeverandor signed_out([](std::string_view) -> std::expected<SkyRef, std::string> {
        return std::unexpected(std::string("ingen_konto"));
    });
    EXPECT_EQ(build_minutes(signed_out, lines_of(kCloudLines), MinutesContext{}).error(), (SkyError{3, 401}));
    EXPECT_EQ(signed_out.last_error(), "ingen_konto");
}

TEST(CloudMinutes, DirectRouteAgainstALoopbackMessagesServer) {
    net_test::Server server;
    std::string body;
    std::string headers;
    json answer;
    int status = 200;
    // The handler reads answer and status by reference, so each case sets them before the call.
    // The call waits for the reply, and the captured body and headers are then ready to compare.
    server.routes().Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
        body = req.body;
        headers = req.get_header_value("x-api-key") + "|" + req.get_header_value("anthropic-version") + "|" +
                  req.get_header_value("content-type");
        res.status = status;
        res.set_content(answer.dump(), "application/json");
    });
    server.start();
    const MinutesRequest request{system_prompt(), "Møte: \"x\"", answer_schema(), 9000};
    ClaudeLeverandor direct("key-1", server.url("/v1/messages"), std::chrono::seconds(5));

    // An empty key gives kind 0. The second address lies under the reserved domain .invalid, which
    // never resolves, and gives the network kind. Neither call reaches the test server, so body is
    // still empty.
    EXPECT_EQ(ClaudeLeverandor("", server.url("/v1/messages"), std::chrono::seconds(5)).kall(request).error(), (SkyError{0, 0}));
    EXPECT_EQ(ClaudeLeverandor("k", "https://elsewhere.invalid/v1/messages", std::chrono::seconds(5)).kall(request).error(),
              (SkyError{2, 0}));
    EXPECT_TRUE(body.empty());

    // The thinking block is passed over and the text of the text block is parsed as JSON. Input
    // tokens are 10 + 5 = 15: tokens read from the cache are added, and the negative count does
    // not lower the sum.
    answer = {{"stop_reason", "end_turn"},
              {"content", {{{"type", "thinking"}, {"thinking", "..."}}, {{"type", "text"}, {"text", "{\"a\": 1}"}}}},
              {"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"output_tokens", 7}, {"cache_creation_input_tokens", -2}}}};
    auto ok = direct.kall(request);
    ASSERT_TRUE(ok) << ok.error().kind;
    EXPECT_EQ(ok->answer, (json{{"a", 1}}));
    EXPECT_EQ(ok->input_tokens, 15u);
    EXPECT_EQ(ok->output_tokens, 7u);
    // The request is compared byte for byte. The keys have a fixed order with a space after each
    // colon, the quotes in the user text are escaped while ø stays as it is, and the schema goes
    // in unchanged at the end.
    EXPECT_EQ(body, messages_body(request));
    EXPECT_TRUE(body.starts_with("{\"model\": \"claude-sonnet-5-5\", \"max_tokens\": 9000, \"system\": \""));
    EXPECT_NE(body.find("\"content\": \"Møte: \\\"x\\\"\"}]"), std::string::npos);
    EXPECT_TRUE(body.ends_with("\"schema\": " + answer_schema() + "}}}"));
    EXPECT_EQ(headers, "key-1|2026-10-21|application/json");

    struct Case {
        const char* name;
        json body;
        int status;
        SkyError error;
    };
    // The text is valid JSON, so the rows that use it fail because of the stop reason and not the
    // content.
    const json text_block = {{{"type", "text"}, {"text", "[]"}}};
    // A refusal gives kind 4. A stop reason that is missing or says the answer was cut off gives
    // kind 5, also when the text could be read. A finished answer without a text block, or with
    // text that is no JSON, gives kind 6. Another HTTP status gives kind 3 with that status.
    const Case cases[] = {
        {"refusal", {{"stop_reason", "refusal"}, {"content", text_block}}, 200, {4, 0}},
        {"max_tokens", {{"stop_reason", "max_tokens"}, {"content", text_block}}, 200, {5, 0}},
        {"no stop_reason", {{"content", text_block}}, 200, {5, 0}},
        {"not an object", json::array(), 200, {5, 0}},
        {"no text block", {{"stop_reason", "end_turn"}, {"content", {{{"type", "thinking"}}}}}, 200, {6, 0}},
        {"text is no JSON", {{"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", "nei"}}}}}, 200, {6, 0}},
        {"status 529", json::object(), 529, {3, 529}},
    };
    for (const auto& c : cases) {
        answer = c.body;
        status = c.status;
        EXPECT_EQ(direct.kall(request).error(), c.error) << c.name;
    }
    // "stop_sequence" also counts as finished. An array passes at this level, since judging the
    // shape of the minutes is left to read_raw. Without a usage object the token counts are 0.
    answer = {{"stop_reason", "stop_sequence"}, {"content", text_block}};
    // The last case left the status at 529, so it is set back before the next call.
    status = 200;
    auto array = direct.kall(request);
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->answer.is_array());
    EXPECT_EQ(array->input_tokens, 0u);
}

}  // namespace
