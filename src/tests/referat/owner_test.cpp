#include <gtest/gtest.h>

#include "sorvi/mote/referat/patterns.h"
#include "sorvi/mote/referat/rydd.h"

namespace {

using namespace sorvi::mote::referat;
using namespace sorvi::mote::referat::rydd;
using V = std::vector<std::string>;
using Owner = std::optional<std::string>;

TEST(TaskOwner, FindOwner) {
    struct Case {
        const char* name;
        const char* quote;
        const char* source;  // nullptr: the quote
        const char* text;
        V participants;
        Owner owner;
    };
    const Owner none;
    const Owner empty = std::string();
    const Case cases[] = {
        {"accepted request names the one asked", "Ja, det gjør jeg.",
         "Kari, kan du sende budsjettet til styret? Ja, det gjør jeg.", "Budsjettet sendes til styret",
         {"Kari Nordmann"}, std::string("Kari")},
        {"accepted request without a name", "Ja.", "Kan du sende budsjettet? Ja.", "Budsjettet sendes til styret",
         {"Kari Nordmann"}, empty},
        {"a hedged request gives no verdict there", "Ja.", "Kan du kanskje sende budsjettet? Ja.",
         "Budsjettet sendes", {}, none},
        {"a request on something else is passed over", "Ja.", "Kari, kan du ringe Ola? Ja.", "Budsjettet sendes",
         {"Kari Nordmann"}, none},
        {"own promise", "Jeg sender referatet i morgen.", nullptr, "Referatet sendes", {}, empty},
        {"we, no deadline", "Vi sender referatet.", nullptr, "Referatet sendes", {}, none},
        {"we, with a deadline", "Vi sender referatet før fredag.", nullptr, "Referatet sendes", {}, empty},
        {"skal ha is no task", "Jeg skal ha ferie.", nullptr, "Ferie", {}, none},
        {"skal ikke is no task", "Jeg skal ikke sende det.", nullptr, "Sende", {}, none},
        {"answer to hvem, a participant", "Hvem tar det? Det tar Per.", nullptr, "Det", {"Per Hansen"},
         std::string("Per")},
        {"answer to hvem, not capitalised", "Hvem tar det? Det tar per.", nullptr, "Det", {}, empty},
        {"det tar jeg", "Det tar jeg.", nullptr, "Det", {}, empty},
        {"a question is skipped", "Hva tar vi først?", nullptr, "Det", {}, none},
        {"når leads a question", "Når tar jeg det", nullptr, "Det", {}, none},
        {"da tar jeg det", "Da tar jeg det", nullptr, "Det", {}, empty},
        {"planned passive with a deadline", "Rapporten blir sendt i morgen.", nullptr, "Rapport", {}, empty},
        {"planned passive without one", "Rapporten blir sendt.", nullptr, "Rapport", {}, none},
        {"a decision skips the named doer", "Forslaget ble vedtatt, og Kari sender det ut.", nullptr, "Forslaget",
         {"Kari Nordmann"}, none},
        {"named doer", "Budsjettet er klart, Kari sender det ut.", nullptr, "Budsjettet", {"Kari Nordmann"},
         std::string("Kari")},
        {"promise in the third person", "Det ordner seg.", "Kari sa at hun skal sende budsjettet.",
         "Budsjettet sendes", {"Kari Nordmann"}, std::string("Kari")},
    };
    for (const auto& c : cases) {
        const std::string source = c.source ? c.source : c.quote;
        EXPECT_EQ(find_owner(c.quote, source, c.text, source, c.participants), c.owner) << c.name;
    }
}

TEST(TaskOwner, NameTests) {
    EXPECT_FALSE(looks_like_name("Det", "så sa Det at", {}));
    EXPECT_FALSE(looks_like_name("Oslo", "vi møtes i Oslo Sentrum i morgen", {}));
    EXPECT_TRUE(looks_like_name("Per", "så sa Per at han fikser det", {}));
    EXPECT_TRUE(looks_like_name("Kari", "", {"Kari Nordmann"}));
    // An outside word with metacharacters matches only itself.
    EXPECT_FALSE(looks_like_name("K.*", "hei, Kari sa noe", {}));
    EXPECT_TRUE(looks_like_name("Kari-Anne", "vi spurte Kari-Anne om det", {}));

    auto assignee = [](const char* text) -> Owner {
        auto m = NAMED_ASSIGNEE->find(text);
        if (!m) return std::string("<no match>");
        return assignee_name(*m);
    };
    EXPECT_EQ(assignee("at Kari skal være med"), std::nullopt);
    EXPECT_EQ(assignee("at Kari skal sendes"), std::nullopt);
    EXPECT_EQ(assignee("at Styret skal avgjøre"), std::nullopt);
    EXPECT_EQ(assignee("Kari Nordmann tar kontakt"), std::string("Kari Nordmann"));

    EXPECT_TRUE(no_new_task("Vi bør sende det."));
    EXPECT_TRUE(no_new_task("Vi har sendt det."));
    EXPECT_FALSE(no_new_task("Han sa at vi har sendt det."));
    EXPECT_FALSE(no_new_task("Det skal bestilles i morgen."));
    EXPECT_TRUE(asks_who("Hvem tar det? Det tar Per.", 5));
    EXPECT_FALSE(asks_who("Hvem tar det?", 3));
    EXPECT_TRUE(has_task_verb("Kari skal ha ferie og skal sende rapporten"));
    EXPECT_FALSE(has_task_verb("Det skal koste litt og skal bli bra"));
}

TEST(TaskOwner, OwnerChecks) {
    const V window = {"kari", "nordmann", "sender", "det"};
    EXPECT_EQ(keep_named_owner(std::string("Kari Nordmann"), "", {"Kari Nordmann"}, window), "Kari Nordmann");
    EXPECT_EQ(keep_named_owner(std::string("Kari Hansen"), "", {"Kari Hansen"}, window), std::nullopt);
    EXPECT_EQ(keep_named_owner(std::string("Kari"), "", {"Kari Nordmann"}, {}), std::nullopt);
    EXPECT_EQ(keep_named_owner(std::nullopt, "", {}, window), std::nullopt);

    EXPECT_EQ(owner_or_listed(std::string("Ola"), "Kari", window), "Ola");
    EXPECT_EQ(owner_or_listed(std::nullopt, "Kari", window), "Kari");
    EXPECT_EQ(owner_or_listed(std::nullopt, "Kari Nordmann", window), std::nullopt);
    EXPECT_EQ(owner_or_listed(std::nullopt, "", window), std::nullopt);

    EXPECT_EQ(full_name({"Kari Nordmann", "Kari Hansen"}, "Kari"), "Kari");
    EXPECT_EQ(full_name({"Kari Nordmann", "Ola Hansen"}, "Kari"), "Kari Nordmann");
    EXPECT_EQ(full_name({"Kari Nordmann"}, ""), "");
}

}  // namespace
