/*
 * Checks how a meeting's stored text files are read back, by writing them into a fresh folder and
 * comparing the result exactly. transkript.txt gives the lines, talere.json ties line ids to
 * speaker ids, and talernavn.json ties speaker ids to names. The common rule is that damage costs
 * only the part that can't be read, not the rest of the file. The grouping of lines into speakers
 * is tested on lines built in memory.
 */
#include <gtest/gtest.h>

#include "mote/meeting_folders.h"
#include "sorvi/mote/transkript.h"

namespace {

using sorvi::mote::Replikk;
using sorvi::mote::lagring::read_transcript;

constexpr std::string_view kId = "20260301-120000-abcd";

// The transcript is one fixed line and only talere.json varies. Ids match by case, so s0001 gives
// nothing, and the last of two equal keys wins. The value of versjon has no say. A text cut off
// inside S0002's key still gives S0001 its speaker, while a value with a broken byte gives none.
TEST(MeetingTranscript, TheSpeakerFileGivesTheLineItsSpeakerOrNothing) {
    struct Case {
        // No value means that the file isn't written at all, unlike "", which writes an empty one;
        // both leave the speaker empty.
        std::optional<std::string> talere;
        std::string taler;
    } cases[] = {
        {std::nullopt, ""},
        {R"({"versjon":1,"segmenter":{"S0001":"deg"},"andre":0})", "deg"},
        {R"({"segmenter":{"S0001":"andre-2"}})", "andre-2"},
        {" \n{\"segmenter\":{\"S0001\":\"deg\"}}\r\n\t", "deg"},
        {R"({"x":[1,{"y":null}],"versjon":2,"segmenter":{"S0001":"deg"},"z":"w"})", "deg"},
        {R"({"segmenter":{"S0001":"deg","S0001":"andre"}})", "andre"},
        {R"({"versjon":1})", ""},
        {R"({"segmenter":{"s0001":"deg"}})", ""},
        // A file that does not read whole keeps each line's speaker that does.
        {R"({"versjon":-1,"segmenter":{"S0001":"deg"}})", "deg"},
        {R"({"versjon":1.5,"segmenter":{"S0001":"deg"}})", "deg"},
        {R"({"versjon":1e0,"segmenter":{"S0001":"deg"}})", "deg"},
        {R"({"andre":4294967296,"segmenter":{"S0001":"deg"}})", "deg"},
        {R"({"versjon":"1","segmenter":{"S0001":"deg"}})", "deg"},
        {R"({"segmenter":null})", ""},
        {R"({"segmenter":{"S0001":null}})", ""},
        {R"({"segmenter":{"S0001":"andre-1","S0001":"andre-2"},"versjon":1,"versjon":2})", "andre-2"},
        {R"({"segmenter":{"S0001":"deg"},"segmenter":{"S0001":"deg"}})", "deg"},
        {R"({"versjon":1,"versjon":1,"segmenter":{"S0001":"deg"}})", "deg"},
        {R"({"segmenter":{"S0001":"deg"}} {})", "deg"},
        {R"({"segmenter":{"S0001":"deg"}}x)", "deg"},
        {R"({"versjon":1,"segmenter":{"S0001":"deg","S00)", "deg"},
        {"{\"segmenter\":{\"S0001\":\"d\xFFg\",\"S0002\":\"deg\"}}", ""},
        {"", ""},
        {"   ", ""},
        {R"(["1",{"S0001":"deg"}])", ""},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so the case without a speaker file can't find the one before
        // it.
        mote_test::MeetingFolders data;
        auto dir = data.folder(kId);
        mote_test::write_text(dir / "transkript.txt", "[S0001 ~00:12] Hei alle sammen\n");
        if (c.talere) mote_test::write_text(dir / "talere.json", *c.talere);
        auto lines = read_transcript(dir);
        // Ends the test here, since lines[0] below needs a line to exist.
        ASSERT_EQ(lines.size(), 1u) << c.talere.value_or("(none)");
        EXPECT_EQ(lines[0], (Replikk{"00:12", "Hei alle sammen", "S0001", c.taler})) << c.talere.value_or("(none)");
    }
}

// A line needs a bracketed head with a capital S id; blanks before it are allowed. The time is
// what follows the tilde, kept as it stands: "~ 01:10" gives " 01:10" with its blank. Blanks and a
// carriage return at the line's end are cut, a last line without a line break counts, and a
// repeated id gives two lines.
TEST(MeetingTranscript, LinesOfTheStoredFormLoadAndOthersAreDropped) {
    struct Case {
        std::string transcript;
        std::vector<Replikk> lines;
    } cases[] = {
        {"[S0002] Ja\n", {{"", "Ja", "S0002", ""}}},
        {"  \t[S0003 ~01:05]  \n", {{"01:05", "", "S0003", ""}}},
        {"[S0004 ~ 01:10] Ok\n", {{" 01:10", "Ok", "S0004", ""}}},
        {"[S0001 ~00:01] En\r\n[S0002 ~00:02] To\r\n", {{"00:01", "En", "S0001", "deg"}, {"00:02", "To", "S0002", ""}}},
        {"[S0001 ~00:01] Uten linjeskift", {{"00:01", "Uten linjeskift", "S0001", "deg"}}},
        {"\n# Overskrift\n[s0005 ~00:20] tekst\n[X0006 ~00:30] tekst\nS0007 tekst\n[S0008 ~00:40 tekst\n", {}},
        {"[S0009 ~00:50] A\n[S0009 ~00:51] B\n", {{"00:50", "A", "S0009", "andre"}, {"00:51", "B", "S0009", "andre"}}},
        // Without a tilde in the head, a tilde in the text and a later bracket give the time.
        {"[S0010] a ~b] c\n", {{"b", "a ~b] c", "S0010", ""}}},
        // A byte that is no UTF-8 costs its own character, not the lines.
        {"[S0011 ~00:05] Bad \xff byte\n[S0012 ~00:06] Neste\n",
         {{"00:05", "Bad \xEF\xBF\xBD byte", "S0011", ""}, {"00:06", "Neste", "S0012", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        mote_test::MeetingFolders data;
        auto dir = data.folder(kId);
        mote_test::write_text(dir / "transkript.txt", c.transcript);
        // Only S0001 and S0009 have a speaker, so the other ids must come out with an empty one.
        mote_test::write_text(dir / "talere.json", R"({"segmenter":{"S0001":"deg","S0009":"andre"}})");
        EXPECT_EQ(read_transcript(dir), c.lines) << c.transcript;
    }
}

// Speakers alone make no lines: the ids in talere.json only add to what the transcript holds.
TEST(MeetingTranscript, NoTranscriptFileGivesNoLines) {
    mote_test::MeetingFolders data;
    auto dir = data.folder(kId);
    mote_test::write_text(dir / "talere.json", R"({"segmenter":{"S0001":"deg"}})");
    EXPECT_TRUE(read_transcript(dir).empty());
}

// deg speaks third yet leads. andre-2 follows from line one and isn't repeated for line five, then
// andre from line four. The line without a speaker adds nobody, and neither does andre-9, who has
// a name but no line.
TEST(MeetingSpeakers, DegComesFirstThenTheOthersByFirstLineWithTheirNames) {
    std::vector<Replikk> lines{{"", "a", "S0001", "andre-2"}, {"", "b", "S0002", ""}, {"", "c", "S0003", "deg"},
                               {"", "d", "S0004", "andre"},   {"", "e", "S0005", "andre-2"}};
    auto speakers = sorvi::mote::speakers_of_lines(lines, {{"andre", "Per"}, {"deg", "Kari"}, {"andre-9", "Ola"}});
    ASSERT_EQ(speakers.size(), 3u);
    EXPECT_EQ(speakers[0].id, "deg");
    EXPECT_EQ(speakers[0].navn, "Kari");
    EXPECT_EQ(speakers[1].id, "andre-2");
    // A speaker without a name stays in the list with an empty one.
    EXPECT_EQ(speakers[1].navn, "");
    EXPECT_EQ(speakers[2].id, "andre");
    EXPECT_EQ(speakers[2].navn, "Per");
}

// The names file gives every name that still reads: a file that does not
// read whole is kept aside as it was, and what was read written in its place.
TEST(MeetingSpeakers, TheNamesFileGivesEveryNameThatStillReads) {
    // Unlike in talere.json, a value that is cut off or holds a broken byte is kept as far as it
    // reads: "P" without its closing quote gives P. A value that is no string is skipped, and
    // blanks around a name stay.
    struct Case {
        std::string text;
        std::map<std::string, std::string> names;
    } cases[] = {
        {R"({"deg":"Kari","andre":" Per "})", {{"andre", " Per "}, {"deg", "Kari"}}},
        {"{\"deg\":\"Kari\"}\n ", {{"deg", "Kari"}}},
        {R"({"deg":"Kari"} x)", {{"deg", "Kari"}}},
        {R"({"deg":1,"andre":"Per"})", {{"andre", "Per"}}},
        {R"({"deg":"Kari","andre-1":"P)", {{"andre-1", "P"}, {"deg", "Kari"}}},
        {"{\"deg\":\"K\xffri\"}", {{"deg", "K\xEF\xBF\xBDri"}}},
        {R"(["Kari"])", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        mote_test::MeetingFolders data;
        data.file(std::string(kId), "talernavn.json", c.text);
        EXPECT_EQ(sorvi::mote::lagring::read_speaker_names(data.folder(kId)), c.names) << c.text;
        // The first read may have replaced the file, so the second shows that what was written
        // back gives the same names.
        EXPECT_EQ(sorvi::mote::lagring::read_speaker_names(data.folder(kId)), c.names) << "as written back: " << c.text;
    }
}

}  // namespace
