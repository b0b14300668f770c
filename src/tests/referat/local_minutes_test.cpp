#include "sorvi/mote/referat/local.h"

#include <gtest/gtest.h>

#include <map>

#include "golden.h"
#include "sorvi/mote/referat/navn.h"
#include "sorvi/mote/referat/prompts.h"
#include "sorvi_text/near.h"

namespace {

using namespace sorvi::mote::referat;
using nlohmann::json;
namespace p = sorvi::mote::referat::prompts;

// One request as the model saw it.
struct Request {
    std::string system, user, schema;
    std::uint32_t limit;
};

// A model that tells the five calls apart by their schema, answers from a
// queue per kind, can fail a kind, and records every request.
class ScriptedModel {
 public:
    enum Kind { Map, Window, Fix, Topic, Summary };
    std::map<Kind, std::vector<json>> answers;
    std::map<Kind, bool> fail;
    std::vector<Request> seen;
    bool stop = false;

    MinutesModel model() {
        MinutesModel m;
        m.chat = [this](std::string_view s, std::string_view u, std::string_view schema,
                        std::uint32_t limit) -> std::expected<json, std::string> {
            seen.push_back({std::string(s), std::string(u), std::string(schema), limit});
            const Kind k = kind_of(schema);
            if (fail[k]) return std::unexpected(std::string("Timeout"));
            auto& q = answers[k];
            if (q.empty()) return json::object();
            json a = q.front();
            q.erase(q.begin());
            return a;
        };
        m.before_call = [this](std::string_view, std::string_view, std::string_view) { return !stop; };
        m.clock = [this] { return ticks_ += 0.5; };
        return m;
    }

    static Kind kind_of(std::string_view schema) {
        if (schema == p::MAP_SCHEMA) return Map;
        if (schema == p::WINDOW_SCHEMA) return Window;
        if (schema == p::FIX_SCHEMA) return Fix;
        if (schema == p::TOPIC_SCHEMA) return Topic;
        EXPECT_EQ(schema, p::SUMMARY_SCHEMA);
        return Summary;
    }

 private:
    double ticks_ = 0;
};

TEST(LocalMinutesPrompts, ByteCounts) {
    const std::pair<std::string_view, std::size_t> texts[] = {
        {p::MAP_PROMPT, 2045},   {p::MAP_SCHEMA, 745},   {p::WINDOW_PROMPT, 1054}, {p::WINDOW_SCHEMA, 270},
        {p::FIX_PROMPT, 394},    {p::FIX_SCHEMA, 219},   {p::TOPIC_PROMPT, 1042},  {p::TOPIC_SCHEMA, 300},
        {p::SUMMARY_PROMPT, 837}, {p::SUMMARY_SCHEMA, 96}};
    for (const auto& [text, bytes] : texts) {
        EXPECT_EQ(text.size(), bytes) << text.substr(0, 40);
        if (text.starts_with("Du")) EXPECT_TRUE(text.ends_with("Svar bare med JSON."));
        else EXPECT_TRUE(json::accept(text));
    }
}

std::vector<TranscriptLine> lines_of_words(const std::vector<std::size_t>& counts) {
    std::vector<TranscriptLine> out;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        std::string text;
        for (std::size_t w = 0; w < counts[i]; ++w) text += w ? " ord" : "ord";
        out.push_back({tekst::line_id(i + 1), "[" + tekst::line_id(i + 1) + " ~00:00] " + text, text});
    }
    return out;
}

TEST(LocalMinutesPasses, BlocksAndWindows) {
    using B = std::vector<std::vector<std::size_t>>;
    EXPECT_EQ(lokal::cut_blocks(lines_of_words({600, 600, 600})), (B{{0, 1, 2}}));
    EXPECT_EQ(lokal::cut_blocks(lines_of_words({600, 600, 600, 600})), (B{{0, 1, 2}, {1, 2, 3}}));
    EXPECT_EQ(lokal::cut_blocks(lines_of_words({2000, 3, 3})), (B{{0}, {0, 1}, {0, 1, 2}}));
    EXPECT_EQ(lokal::cut_blocks(lines_of_words({5, 5})), (B{{0, 1}}));
    EXPECT_TRUE(lokal::cut_blocks({}).empty());

    auto with_triggers = [](std::size_t count, std::vector<std::size_t> at) {
        auto lines = lines_of_words(std::vector<std::size_t>(count, 3));
        for (auto k : at) lines[k].text = "forslaget ble vedtatt";
        return lokal::decision_windows(lines);
    };
    using W = std::vector<lokal::Window>;
    EXPECT_EQ(with_triggers(30, {10, 14}), (W{{8, 16}}));
    EXPECT_EQ(with_triggers(30, {10, 15}), (W{{8, 17}}));
    EXPECT_EQ(with_triggers(30, {10, 16}), (W{{8, 12}, {14, 18}}));
    EXPECT_EQ(with_triggers(3, {0}), (W{{0, 2}}));
    EXPECT_TRUE(lokal::decision_windows({}).empty());
}

TEST(LocalMinutesPasses, MessagesAndFallback) {
    EXPECT_EQ(lokal::block_message("Møte: X", 3, 7, "[S0001 ~00:00] a"),
              "Møte: X\n\nTranskripsjon (del 3 av 7):\n\n[S0001 ~00:00] a");
    EXPECT_EQ(lokal::fix_message("Møte: X", {{1, "a \"b\"\nc", "førsteperson", "u"}, {4, "d", "e; f", ""}}),
              "Møte: X\n\nPunkter:\n[\n{\n\"nr\": 1,\n\"tekst\": \"a \\\"b\\\"\\nc\",\n\"feil\": \"førsteperson\",\n"
              "\"utdrag\": \"u\"\n},\n{\n\"nr\": 4,\n\"tekst\": \"d\",\n\"feil\": \"e; f\",\n\"utdrag\": \"\"\n}\n]");
    EXPECT_EQ(lokal::topic_message("Møte: X", {"a", "b"}), "Møte: X\n\nPunkter i møtets rekkefølge:\n1. a\n2. b");
    std::vector<Seksjon> s = {{"Pris og fremdrift", {}}, {"Annet", {}}, {"Nytt intranett", {}}};
    EXPECT_EQ(lokal::topics_sentence(s), "Møtet tok opp «Pris og fremdrift» og «Nytt intranett».");
    EXPECT_EQ(lokal::topics_sentence({{"Hovedpunkter", {}}}), "");
    EXPECT_EQ(lokal::topics_sentence({{"A", {}}, {"B", {}}, {"C", {}}}), "Møtet tok opp «A», «B» og «C».");
}

TEST(LocalMinutes, NoLinesMakesNoCall) {
    ScriptedModel m;
    auto r = build_local_minutes(m.model(), {}, MinutesContext{});
    EXPECT_TRUE(m.seen.empty());
    EXPECT_EQ(r.logg.kall, 0u);
    EXPECT_TRUE(r.beslutninger.empty() && r.oppgaver.empty() && r.poeng.empty());
    EXPECT_EQ(r.sammendrag, "");
    EXPECT_EQ(r.oppsett, OPPSETT);
    EXPECT_EQ(r.motor, Motor::Lokal);
}

// The golden meeting: two agenda items, a vote, tasks with owners and
// deadlines, an open question, numbers in words and digits, a misspelt
// participant and small talk.
const char* const kMeeting =
    "God morgen alle sammen, og velkommen til styremøtet. Det var fint vær i helgen, og kaffen står klar. "
    "Første sak er budsjettet for neste år. Kari Norman har laget et forslag på 45 000 kroner til vedlikehold. "
    "Vi har sett på tallene fra i fjor, og de viste et overskudd på tolv tusen kroner. "
    "Ola mener at vi bør bruke mer på lekeplassen. Da tar vi avstemning om forslaget til budsjett. "
    "Forslaget ble enstemmig vedtatt med fem stemmer for. Da er budsjettet vedtatt. "
    "Kari, kan du sende budsjettet til kommunen innen fredag? Ja, det gjør jeg. "
    "Neste sak er det nye intranettet. Leverandøren har sendt et tilbud på 120 000 kroner. "
    "Det er ikke avklart om vi skal velge den dyreste løsningen. Vi venter på svar fra leverandøren. "
    "Ola Nordmann tar kontakt med leverandøren i neste uke. Jeg sender referatet i morgen. "
    "Takk for i dag, og god helg.";

json item(const char* tekst, const char* hvem, const char* sitat, const char* frist = nullptr) {
    json j{{"tekst", tekst}, {"hvem", hvem}, {"sitat", sitat}};
    if (frist) j["frist"] = frist;
    return j;
}

class GoldenMeeting : public ::testing::Test {
 protected:
    void SetUp() override {
        auto lines = tekst::build_lines(kMeeting, {{0, 600, 240}}, 600);
        fixed_ = navn::fix_names(lines, {"Kari Nordmann", "Ola Nordmann"});
        context_.tittel = "Styremøte";
        context_.deltakere = {{"Kari Nordmann", "leder"}, {"Ola Nordmann", "kasserer"}};
        context_.saker = {"Budsjett", "Intranett"};

        m_.answers[ScriptedModel::Map] = {json{
            {"beslutninger", {item("Budsjettet ble vedtatt", "styret", "Forslaget ble enstemmig vedtatt med fem stemmer for")}},
            {"oppgaver",
             {item("Kari sender budsjettet til kommunen", "Kari", "kan du sende budsjettet til kommunen innen fredag", "fredag"),
              item("Ola tar kontakt med leverandøren", "Ola Nordmann", "Ola Nordmann tar kontakt med leverandøren i neste uke",
                   "neste uke"),
              item("Referatet sendes i morgen", "", "Jeg sender referatet i morgen", "i morgen")}},
            {"poeng",
             {item("Forslaget til vedlikehold er på 45 000 kroner", "Kari Nordmann",
                   "har laget et forslag på 45 000 kroner til vedlikehold"),
              item("Tallene fra i fjor viste et overskudd på 12 000 kroner", "",
                   "de viste et overskudd på tolv tusen kroner"),
              item("Leverandøren har sendt et tilbud på 120 000 kroner", "", "Leverandøren har sendt et tilbud på 120 000 kroner"),
              item("Vi må velge løsning for intranettet", "", "Det er ikke avklart om vi skal velge den dyreste løsningen"),
              item("Møtet ble avsluttet med ønske om god helg", "", "Takk for i dag, og god helg")}}}};
        m_.answers[ScriptedModel::Window] = {json{{"beslutninger",
                                                   {item("Styret vedtok budsjettet enstemmig", "styret",
                                                         "Forslaget ble enstemmig vedtatt med fem stemmer for"),
                                                    item("Noe annet ble vedtatt", "", "dette står ikke i møtet i det hele tatt")}}}};
        // Item 8 ("Vi må velge ...") was sent for its first person; 99 was not sent.
        m_.answers[ScriptedModel::Fix] = {json{{"punkter",
                                                {{{"nr", 8}, {"tekst", "Styret må velge løsning for intranettet"}},
                                                 {{"nr", 99}, {"tekst", "ikke sendt"}}}}}};
        m_.answers[ScriptedModel::Topic] = {json{
            {"punkter", {{{"nr", 1}, {"tema", "Budsjett"}}, {{"nr", 2}, {"tema", "budsjett"}}, {{"nr", 3}, {"tema", "Nytt intranett"}},
                         {{"nr", 4}, {"tema", "Nytt intranett."}}, {{"nr", 5}, {"tema", "Avslutning"}}}},
            {"apne_sporsmal", {4, 9}}}};
        m_.answers[ScriptedModel::Summary] = {json{
            {"sammendrag",
             "Styret behandlet budsjettet og det nye intranettet. Budsjettet ble vedtatt enstemmig. "
             "Styret vedtok også å kjøpe ny server. Vi er fornøyde. Tilbudet var på 999 kroner."}}};
    }

    std::string context_text() const { return context_block(context_); }

    navn::FixedLines fixed_;
    MinutesContext context_;
    ScriptedModel m_;
};

TEST_F(GoldenMeeting, NamesAreFixedBeforeTheMinutes) {
    ASSERT_EQ(fixed_.fixes.size(), 1u);
    EXPECT_EQ(fixed_.fixes[0].replaced, "Kari Norman");
    EXPECT_EQ(fixed_.fixes[0].name, "Kari Nordmann");
}

TEST_F(GoldenMeeting, GivesTheCheckedInMinutesAndSendsTheTemplates) {
    const auto lines = fixed_.lines;
    auto r = build_local_minutes(m_.model(), lines, context_);

    // Every message, rebuilt by hand from the templates.
    ASSERT_GE(m_.seen.size(), 3u);
    const std::string ctx = "Møte: Styremøte\nDeltakere (fra innkallingen):\n- Kari Nordmann: leder\n"
                            "- Ola Nordmann: kasserer\nSaker: Budsjett; Intranett";
    std::string all;
    for (std::size_t i = 0; i < lines.size(); ++i) all += (i ? "\n" : "") + lines[i].line;
    EXPECT_EQ(m_.seen[0].system, p::MAP_PROMPT);
    EXPECT_EQ(m_.seen[0].user, ctx + "\n\nTranskripsjon (del 1 av 1):\n\n" + all);
    EXPECT_EQ(m_.seen[0].limit, 3000u);
    EXPECT_EQ(m_.seen[1].system, p::WINDOW_PROMPT);
    EXPECT_TRUE(m_.seen[1].user.starts_with(ctx + "\n\nUtdrag:\n\n[S0001 "));
    EXPECT_EQ(m_.seen[1].limit, 800u);
    for (const auto& req : m_.seen) {
        EXPECT_TRUE(req.user.starts_with(ctx + "\n\n"));
        if (req.schema == p::TOPIC_SCHEMA) {
            EXPECT_EQ(req.system, p::TOPIC_PROMPT);
            EXPECT_EQ(req.limit, 2000u);
        }
        if (req.schema == p::SUMMARY_SCHEMA) {
            EXPECT_EQ(req.system, p::SUMMARY_PROMPT);
            EXPECT_EQ(req.limit, 600u);
            EXPECT_NE(req.user.find("\n\nBeslutninger (1):\n- "), std::string::npos);
        }
    }
    EXPECT_EQ(r.logg.kall, m_.seen.size());
    EXPECT_EQ(r.logg.kall_feil, 0u);
    EXPECT_EQ(r.logg.prompt, "");
    EXPECT_EQ(r.logg.sky_inn_tokens + r.logg.sky_ut_tokens + r.logg.sky_fjernet, 0u);

    json requests = json::array();
    for (const auto& req : m_.seen) requests.push_back({{"schema_bytes", req.schema.size()}, {"user", req.user}});
    golden::expect_matches(nlohmann::ordered_json::parse(to_file_text(r)), "referat_local_meeting.json");
    golden::expect_matches(nlohmann::ordered_json(requests), "referat_local_requests.json");
}

TEST_F(GoldenMeeting, FailedAndStoppedCallsAreCounted) {
    m_.stop = true;
    auto stopped = build_local_minutes(m_.model(), fixed_.lines, context_);
    EXPECT_TRUE(m_.seen.empty());
    EXPECT_GT(stopped.logg.kall, 0u);
    EXPECT_EQ(stopped.logg.kall, stopped.logg.kall_feil);
    EXPECT_TRUE(stopped.beslutninger.empty() && stopped.oppgaver.empty() && stopped.poeng.empty());
    EXPECT_EQ(stopped.sammendrag, "");

    ScriptedModel failing;
    failing.answers = m_.answers;
    failing.fail[ScriptedModel::Map] = true;
    auto thin = build_local_minutes(failing.model(), fixed_.lines, context_);
    EXPECT_EQ(thin.logg.kall_feil, 1u);
    EXPECT_EQ(thin.logg.map_punkter, 0u);
    EXPECT_FALSE(thin.beslutninger.empty());  // the window still found the vote
}

}  // namespace
