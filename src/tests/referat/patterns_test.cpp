#include "sorvi/mote/referat/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace sorvi::mote::referat;

TEST(MinutesPatterns, AllCompileWithTheirByteLengths) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t expected;
    };
    const Case cases[] = {
        {"SENTENCE_END", tekst::SENTENCE_END.source().size(), 11},
        {"FALSE_BREAK", tekst::FALSE_BREAK.source().size(), 57},
        {"LINE_PREFIX", tekst::LINE_PREFIX.source().size(), 25},
        {"LINE_MARKER", tekst::LINE_MARKER.source().size(), 14},
        {"NON_WORD", tekst::NON_WORD.source().size(), 6},
        {"ENDS_SENTENCE", navn::ENDS_SENTENCE.source().size(), 7},
        {"TASK_PROMISE", regler::TASK_PROMISE.source().size(), 345},
        {"BES_WORD", regler::BES_WORD.source().size(), 7},
        {"FIRST_PERSON", regler::FIRST_PERSON.source().size(), 55},
        {"NUMBER", regler::NUMBER.source().size(), 15},
        {"GOT_ASSIGNMENT", regler::GOT_ASSIGNMENT.source().size(), 56},
        {"MEETING_MECHANICS", regler::MEETING_MECHANICS.source().size(), 162},
        {"OPEN_QUESTION", regler::OPEN_QUESTION.source().size(), 483},
        {"REPORTED_SPEECH", regler::REPORTED_SPEECH.source().size(), 148},
        {"COUNCIL_MEMBER", regler::COUNCIL_MEMBER.source().size(), 106},
        {"SENTENCE_BREAK", regler::SENTENCE_BREAK.source().size(), 8},
        {"ALREADY_DECIDED", regler::ALREADY_DECIDED.source().size(), 93},
        {"DECISION_PHRASE", regler::DECISION_PHRASE.source().size(), 448},
        {"DECISION_WORDS", regler::DECISION_WORDS.source().size(), 306},
        {"COUNTED_DECISIONS", rydd::COUNTED_DECISIONS.source().size(), 181},
        {"AT_WORD", rydd::AT_WORD.source().size(), 18},
        {"TASK_WORDS", rydd::TASK_WORDS.source().size(), 234},
        {"DECIDED_WORDS", rydd::DECIDED_WORDS.source().size(), 195},
        {"MID_SENTENCE_CAPITAL", rydd::MID_SENTENCE_CAPITAL.source().size(), 24},
        {"CONCRETE_DETAIL", rydd::CONCRETE_DETAIL.source().size(), 376},
        {"MEETING_PROCEDURE", rydd::MEETING_PROCEDURE.source().size(), 282},
        {"AMOUNT", rydd::AMOUNT.source().size(), 29},
        {"SMALL_TALK", rydd::SMALL_TALK.source().size(), 432},
        {"SKAL_VERB", rydd::SKAL_VERB.source().size(), 21},
        {"ADDRESSED_QUESTION", rydd::ADDRESSED_QUESTION.source().size(), 21},
        {"ADDRESSED_AT_END", rydd::ADDRESSED_AT_END.source().size(), 20},
        {"HEDGE_WORDS", rydd::HEDGE_WORDS.source().size(), 286},
        {"DET_VERB_WORD", rydd::DET_VERB_WORD.source().size(), 44},
        {"THEN_VERB_NAME", rydd::THEN_VERB_NAME.source().size(), 129},
        {"WORD_VERB_SELF", rydd::WORD_VERB_SELF.source().size(), 140},
        {"SELF_WILL", rydd::SELF_WILL.source().size(), 72},
        {"DEADLINE", rydd::DEADLINE.source().size(), 466},
        {"AGENDA_MOVE", rydd::AGENDA_MOVE.source().size(), 179},
        {"NOT_A_TASK", rydd::NOT_A_TASK.source().size(), 199},
        {"REQUEST_ACCEPTED", rydd::REQUEST_ACCEPTED.source().size(), 308},
        {"PASSIVE_TASK", rydd::PASSIVE_TASK.source().size(), 361},
        {"ALREADY_DONE", rydd::ALREADY_DONE.source().size(), 235},
        {"AGREED_WORDS", rydd::AGREED_WORDS.source().size(), 52},
        {"PROPOSAL_OR_PAST", rydd::PROPOSAL_OR_PAST.source().size(), 222},
        {"NAME_VERB", rydd::NAME_VERB_TEMPLATE.size(), 56},
        {"SELF_VERB", rydd::SELF_VERB_TEMPLATE.size(), 57},
        {"PROMISED_THIRD_PERSON", rydd::PROMISED_THIRD_PERSON_TEMPLATE.size(), 101},
        {"NAME_YOU_VERB", rydd::NAME_YOU_VERB_TEMPLATE.size(), 43},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
    EXPECT_EQ(rydd::assign_verbs_text().size(), 334u);
    EXPECT_EQ(rydd::task_verbs_text().size(), 588u);
    EXPECT_EQ(rydd::NAMED_ASSIGNEE.source().size(), 417u);
    // Every built-in pattern of the process compiles, these among them.
    for (const auto* p : sorvi_text::LazyPattern::registry()) p->get();
    for (const auto* p : {&rydd::NAME_VERB, &rydd::SELF_VERB, &rydd::PROMISED_THIRD_PERSON, &rydd::NAME_YOU_VERB})
        EXPECT_EQ(p->source().find("GJOR"), std::string::npos);
}

struct MatchCase {
    const char* name;
    const sorvi_text::LazyPattern* pattern;
    const char* text;
    bool matches;
    const char* group1;  // nullptr: not checked
};

TEST(MinutesPatterns, EdgeCases) {
    // 160 and 161 characters between the addressee and the question mark.
    const std::string req_near = "Kan du " + std::string(159, 'x') + "? Ja";
    const std::string req_far = "Kan du " + std::string(160, 'x') + "? Ja";
    const MatchCase cases[] = {
        {"abbreviation then space splits", &tekst::SENTENCE_END, "kl. 10", true, nullptr},
        {"decimal point splits nothing", &tekst::SENTENCE_END, "3.5", false, nullptr},
        {"ellipsis then space", &tekst::SENTENCE_END, "så… ja", true, nullptr},
        {"bes lower case", &regler::BES_WORD, "Kari bes sende", true, nullptr},
        {"Bes capitalised", &regler::BES_WORD, "Bes om svar", false, nullptr},
        {"reported speech early", &regler::REPORTED_SPEECH, "Kari Nordmann mener at vi bør vente", true, nullptr},
        {"reported speech after a comma", &regler::REPORTED_SPEECH, "Ja, Kari mener at vi bør vente", false, nullptr},
        {"reported speech past 60 characters", &regler::REPORTED_SPEECH,
         "Representanten fra det store partiet i den nordlige delen av fylket mener dette", false, nullptr},
        {"request accepted", &rydd::REQUEST_ACCEPTED, "Kan du sende referatet? Ja", true, nullptr},
        {"request 160 characters away", &rydd::REQUEST_ACCEPTED, req_near.c_str(), true, nullptr},
        {"request 161 characters away", &rydd::REQUEST_ACCEPTED, req_far.c_str(), false, nullptr},
        {"named assignee with skal", &rydd::NAMED_ASSIGNEE, "Kari Nordmann skal sende tilbudet", true, "Kari Nordmann"},
        {"named assignee after avtalt at", &rydd::NAMED_ASSIGNEE, "avtalt at Ola tar kontakt", true, "Ola"},
        {"named assignee mid-sentence", &rydd::NAMED_ASSIGNEE, "Så sa Kari Nordmann skal sende", false, nullptr},
        {"false break", &tekst::FALSE_BREAK, "enige, og. Det var bra", true, "og"},
        {"false break needs a lower-case second letter", &tekst::FALSE_BREAK, "og. DNB", false, nullptr},
        {"line prefix", &tekst::LINE_PREFIX, "[S0007 ~03:25] Da går vi videre.", true, "S0007"},
        {"line marker in lower case", &tekst::LINE_MARKER, "se [s0012 ~03:25] her", true, nullptr},
        {"ends sentence with a colon", &navn::ENDS_SENTENCE, "sa:", true, nullptr},
        {"decision phrase", &regler::DECISION_PHRASE, "Forslaget ble enstemmig vedtatt.", true, nullptr},
        {"open question", &regler::OPEN_QUESTION, "Det er ikke helt avklart ennå", true, nullptr},
        {"first person æøå boundary", &regler::FIRST_PERSON, "våre planer", true, nullptr},
        {"first person inside a word", &regler::FIRST_PERSON, "vimpel", false, nullptr},
        {"deadline", &rydd::DEADLINE, "innen fredag", true, nullptr},
    };
    for (const auto& c : cases) {
        auto m = c.pattern->get().find(c.text);
        EXPECT_EQ(m.has_value(), c.matches) << c.name;
        if (m && c.group1) { EXPECT_EQ((*m)[1], c.group1) << c.name; }
    }
}

TEST(MinutesPatterns, TaskVerbsTakeTheParticleWhole) {
    const auto& p = rydd::SELF_VERB.get();
    for (const char* verb : {"setter opp", "følger opp"}) {
        const std::string text = std::string("jeg ") + verb + " møtet";
        auto m = p.find(text);
        ASSERT_TRUE(m) << verb;
        EXPECT_EQ((*m)[2], verb);
    }
    auto m = rydd::NAME_VERB->find("Kari setter opp møtet");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[2], "setter opp");
}

}  // namespace
