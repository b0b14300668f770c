/*
 * Checks the meeting search against folders written to disk: which texts of a meeting a query can
 * hit, whose meetings are looked at and what broken files cost. SetUp writes the same folders for
 * each fixture test, and app() makes a handle that points at them and signs in a chosen user or
 * nobody. The tests pass that handle to sorvi_mote_sok() and compare the returned ids, order
 * included. The last test needs no folders, as it calls the word matcher directly.
 */
#include <gtest/gtest.h>

#include "mote/meeting_folders.h"
#include "sorvi/mote/chat/meeting_search.h"
#include "sorvi/mote/referat/referat.h"

namespace {

namespace chat = sorvi::mote::chat;
using Ids = std::vector<std::string>;

constexpr const char* A = "20260301-100000-aaaa";
constexpr const char* B = "20260302-100000-bbbb";
constexpr const char* C = "20260303-100000-cccc";
constexpr const char* D = "20260304-100000-dddd";

class MeetingSearch : public ::testing::Test {
protected:
    // Results follow startet, latest first, and not the date in the id: A has 300 and comes before
    // B with 200, though B's id is the later one.
    void SetUp() override {
        data.add(A, 300, "Årsmøtet om budsjett", "u1");
        // "plan" stands only in A's transcript and "møte" only in its title, so "Møte PLAN" finds
        // A only if the words may come from different texts.
        data.file(A, "transkript.txt", "[S0001 ~00:01] planen er klar\n");
        // mapper.json below has no m_9, and A must still be found.
        data.edit(A, [](sorvi::mote::MoteMeta& m) { m.mappe = "m_9"; });

        data.add(B, 200, "Plan", "u1", sorvi::mote::Status::tar_opp());
        data.edit(B, [](sorvi::mote::MoteMeta& m) {
            m.deltakere = "Kari\nOla";
            m.mappe = "m_1";
        });
        // Nearly every field gets a word of its own, so a hit or a miss tells which field was
        // read.
        sorvi::mote::referat::Referat r;
        r.sammendrag = "Vi valgte leverandør";
        sorvi::mote::referat::Punkt p;
        p.tekst = "Ringe";
        p.hvem = "Sigrid";
        p.sitat = "sitert";
        r.oppgaver = {p};
        sorvi::mote::referat::Linje l;
        l.tekst = "Linje";
        l.under = {"underpunkt"};
        l.tidligere = "tidligere";
        r.seksjoner = {{"Tema Zeta", {l}}};
        r.besluttet = {sorvi::mote::referat::Linje{.tekst = "hemmelig"}};
        r.neste_steg = {sorvi::mote::referat::Steg{.tekst = "skjult"}};
        data.file(B, "referat.json", sorvi::mote::referat::to_file_text(r));
        data.file(B, "talernavn.json", R"({"andre":"Gunnar"})");
        data.file(B, "transkript.txt", "[S0001 ~gjemt] tekst\nuten hode linjeord\n");
        mote_test::write_text(data.data() / "moter" / "mapper.json",
                              R"([{"id":"m_1","navn":"Økonomi","opprettet":1},{"id":"m_2","navn":"Annet"}])");

        data.add(C, 100, "Uten eier");
        data.add(D, 50, "Andres møte", "u2");
        // A folder whose id is no meeting id is never returned.
        data.add("kort", 400, "Kort id", "u1");
    }

    // Without an owner the identity stays unset, and the search then returns just the meetings
    // that have no owner marker, here C.
    chat::ChatApp app(std::optional<std::string> owner) const {
        chat::ChatApp a;
        auto dir = data.data();
        a.data_dir = [dir]() -> std::expected<std::filesystem::path, std::string> { return dir; };
        if (owner)
            a.identity = [owner] { return std::optional<chat::ChatApp::Identity>({*owner, "token"}); };
        return a;
    }

    mote_test::MeetingFolders data;
};

TEST_F(MeetingSearch, EveryWordMustStandInOneOfTheMeetingsOwnTexts) {
    // " x " finds both meetings though neither contains an x, so a one-letter word does not narrow
    // the result. Longer words match inside others ("plan" in "planen") in any letter case, but
    // "ø" is not "o" and a comma belongs to its word.
    struct Case {
        const char* q;
        Ids ids;
    } cases[] = {
        {"", {A, B}},
        {" \t\n ", {A, B}},
        {" x ", {A, B}},
        {"ø", {A, B}},
        {"Møte PLAN", {A}},
        {"møte møte", {A}},
        {"MØTE\tplan\n  budsjett", {A}},
        {"ÅRSMØTET", {A}},
        {"mote", {}},
        {"plan,", {}},
        {"budsjett zzz", {}},
        {"plan", {A, B}},
        {"kari", {B}},
        {"økonomi", {B}},
        {"annet", {}},
        {"leverandør sigrid underpunkt", {B}},
        {"zeta", {B}},
        {"gunnar", {B}},
        {"tekst", {B}},
        // Not searched: the speaker label, the decisions and tasks of the
        // layout, quotes, earlier wordings, a line's bracketed head, lines
        // without one.
        {"andre", {}},
        {"hemmelig", {}},
        {"skjult", {}},
        {"sitert", {}},
        {"tidligere", {}},
        {"gjemt", {}},
        {"linjeord", {}},
    };
    const auto a = app("u1");
    for (const auto& c : cases) EXPECT_EQ(chat::sorvi_mote_sok(a, c.q), c.ids) << c.q;
}

TEST_F(MeetingSearch, OnlyTheOwnersMeetingsAreSearched) {
    EXPECT_EQ(chat::sorvi_mote_sok(app(std::nullopt), ""), Ids{C});
    EXPECT_EQ(chat::sorvi_mote_sok(app("u2"), "møte"), Ids{D});
    EXPECT_EQ(chat::sorvi_mote_sok(app("u3"), ""), Ids{});
}

TEST_F(MeetingSearch, UnreadableFilesGiveLessAndNoDataFolderGivesNothing) {
    data.file(A, "transkript.txt", "[S0001 ~00:01] planen \xff\n");
    data.file(B, "referat.json", "{");
    data.file(B, "talernavn.json", "[");
    data.file(C, "meta.json", "{");
    // A byte that is no UTF-8 costs its own character, not the meeting.
    EXPECT_EQ(chat::sorvi_mote_sok(app("u1"), "plan"), (Ids{A, B}));
    // This word stood only in B's referat.json, which no longer parses. B itself is still found by
    // its title above.
    EXPECT_EQ(chat::sorvi_mote_sok(app("u1"), "leverandør"), Ids{});
    EXPECT_EQ(chat::sorvi_mote_sok(app(std::nullopt), ""), Ids{});

    chat::ChatApp none = app("u1");
    none.data_dir = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("ingen_mappe"));
    };
    EXPECT_EQ(chat::sorvi_mote_sok(none, ""), Ids{});
}

TEST(MeetingSearchWords, FoundWordsLeaveTheListInOrder) {
    std::vector<std::string_view> words{"møte", "", "plan", "xyz", "møte"};
    // The text's case is folded but the words are given in lower case. Both "møte" entries and the
    // empty one go, "xyz" stays, and the answer is true only once the list is empty.
    EXPECT_FALSE(chat::remove_found_words(words, "Årets MØTEPLAN"));
    EXPECT_EQ(words, (std::vector<std::string_view>{"xyz"}));
    EXPECT_TRUE(chat::remove_found_words(words, "XYZ"));
}

}  // namespace
