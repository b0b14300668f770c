// The stores a user meets in the window, each damaged three ways (cut short,
// garbled in its middle, one bad byte) before the real program starts: what
// still reads is shown through the page's calls, the damaged file is kept
// aside byte for byte, a following change keeps what was read, and the
// window is told which store, how much was kept and where the rest is.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "fakes/backend_fake.h"
#include "headless_program.h"
#include "managers/history/manager.h"
#include "pcm_wav.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/dict_store/entries.h"
#include "sorvi/dict_store/synk.h"
#include "sorvi/latency/latency.h"
#include "sorvi/mcp/synk.h"
#include "sorvi/mote/mapper.h"
#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/transkript.h"
#include "sorvi/notat/notat.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

enum class Damage { cut, garbled, one_byte };

std::string damage_name(Damage d) {
    static const char* const names[] = {"cut", "garbled", "one_byte"};
    return names[static_cast<int>(d)];
}

// ---- the JSON lists: five records, the third one damaged ----

// The text damaged at the third record, whose mark (its name) is `third`:
// cut inside it, its bytes from its opening brace to past its name
// overwritten with brackets, quotes and control bytes, or one byte of its
// name that is no UTF-8.
std::string damage_list(std::string text, Damage d, const std::string& third) {
    const std::size_t at = text.find(third);
    EXPECT_NE(at, std::string::npos);
    const std::size_t open = text.rfind('{', at);
    switch (d) {
        case Damage::cut: text.resize(at + 2); break;
        case Damage::garbled: {
            const std::string junk = "\x01#}]\"{x";
            for (std::size_t i = open; i < at + third.size() + 3; ++i) text[i] = junk[(i - open) % junk.size()];
            break;
        }
        case Damage::one_byte: text[at + 1] = '\xFF'; break;
    }
    return text;
}

// The names the store gives after the damage: the first two when cut, all
// but the third when garbled, all five when one byte is bad (that byte as
// U+FFFD).
std::vector<std::string> kept_names(const std::vector<std::string>& names, Damage d) {
    std::vector<std::string> out(names.begin(), names.begin() + 2);
    if (d == Damage::cut) return out;
    if (d == Damage::one_byte) out.push_back(names[2].substr(0, 1) + "\xEF\xBF\xBD" + names[2].substr(2));
    out.insert(out.end(), names.begin() + 3, names.end());
    return out;
}

struct ListStore {
    std::string store;  // the page's name of it
    fs::path file;      // in the data folder
    std::vector<std::string> names;
    std::function<void(const fs::path& data)> write;
    std::function<std::vector<std::string>(test::PageSession&)> read;
    std::function<void(test::PageSession&, const std::string& name)> add;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

// The `key` of each record a listing command answers.
std::vector<std::string> names_of(test::PageSession& page, const std::string& command, const std::string& key) {
    auto r = page.call(command);
    EXPECT_EQ(r.status, 200) << r.text;
    std::vector<std::string> out;
    for (const auto& e : r.body) out.push_back(e.value(key, ""));
    return out;
}

ListStore word_list() {
    ListStore s{"ordliste", "dictionary.json", {"Ordeen", "Ordto", "Ordtre", "Ordfire", "Ordfem"}, {}, {}, {}};
    s.write = [names = s.names](const fs::path& data) {
        sorvi::dict_store::Entries entries;
        for (std::size_t i = 0; i < names.size(); ++i)
            entries.push_back({"manuell-" + std::to_string(i), sorvi::dict_store::SorviDictKind::ord, {}, names[i]});
        ASSERT_TRUE(sorvi::dict_store::write_entries(data / "dictionary.json", entries));
    };
    s.read = [](test::PageSession& page) { return names_of(page, "get_sorvi_dictionary", "written"); };
    s.add = [](test::PageSession& page, const std::string& name) {
        auto r = page.call_args("sorvi_dict_add", Json{{"entry", {{"kind", "ord"}, {"written", name}}}});
        EXPECT_EQ(r.status, 200) << r.text;
    };
    return s;
}

ListStore meeting_folders() {
    ListStore s{"mapper", fs::path("moter") / "mapper.json", {"Mappeen", "Mappeto", "Mappetre", "Mappefire", "Mappefem"},
                {}, {}, {}};
    s.write = [names = s.names](const fs::path& data) {
        std::vector<sorvi::mote::mapper::Mappe> folders;
        for (std::size_t i = 0; i < names.size(); ++i)
            folders.push_back({"m_0000000" + std::to_string(i), names[i], 1'700'000'000'000 + static_cast<std::int64_t>(i)});
        ASSERT_TRUE(sorvi::mote::mapper::write_folders(data, folders));
    };
    s.read = [](test::PageSession& page) { return names_of(page, "sorvi_mapper_list", "navn"); };
    s.add = [](test::PageSession& page, const std::string& name) {
        auto r = page.call_args("sorvi_mappe_ny", Json{{"navn", name}});
        EXPECT_EQ(r.status, 200) << r.text;
    };
    return s;
}

// The one "store-damaged" event of the store, after it came.
Json told(test::PageSession& page, const std::string& store) {
    Json found = Json::object();
    page.wait_event([&](const Json& e) { return e["event"] == "store-damaged" && e["payload"]["store"] == store; }, 20s);
    int n = 0;
    for (const auto& e : page.events())
        if (e["event"] == "store-damaged" && e["payload"]["store"] == store) {
            found = e["payload"];
            ++n;
        }
    EXPECT_EQ(n, 1) << "told once: " << Json(page.events()).dump();
    return found;
}

// A start whose data folder holds `bytes` at `file` (its folders made).
test::HeadlessProgram::Options holding(const fs::path& file, const std::string& bytes) {
    test::HeadlessProgram::Options o;
    o.prepare = [file, bytes](const fs::path& data) {
        fs::create_directories((data / file).parent_path());
        ASSERT_TRUE(platform::write_private_file(data / file, bytes));
    };
    return o;
}

class DamagedList : public testing::TestWithParam<std::tuple<int, Damage>> {};

TEST_P(DamagedList, WhatStillReadsIsShownKeptThroughAChangeAndTheRestToldWhere) {
    const ListStore s = std::get<0>(GetParam()) == 0 ? word_list() : meeting_folders();
    const Damage d = std::get<1>(GetParam());
    std::string damaged;
    test::HeadlessProgram::Options o;
    o.prepare = [&](const fs::path& data) {
        s.write(data);
        damaged = damage_list(*platform::read_file(data / s.file), d, s.names[2]);
        ASSERT_TRUE(platform::write_private_file(data / s.file, damaged));
    };
    test::HeadlessProgram vokra(o);
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    const auto expected = kept_names(s.names, d);
    EXPECT_EQ(sorted(s.read(*page)), sorted(expected));
    const Json t = told(*page, s.store);
    EXPECT_EQ(t.value("kept", -1), static_cast<int>(expected.size())) << t;
    EXPECT_EQ(t.value("file", ""), (vokra.data_dir() / s.file).string()) << t;
    const fs::path aside = t.value("kept_as", "");
    EXPECT_TRUE(aside.string().starts_with((vokra.data_dir() / s.file).string() + ".korrupt-")) << aside;
    EXPECT_EQ(platform::read_file(aside).value_or("<none>"), damaged) << "kept aside byte for byte";

    s.add(*page, "Nyheten");
    auto after = expected;
    after.push_back("Nyheten");
    EXPECT_EQ(sorted(s.read(*page)), sorted(after));
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Stores, DamagedList,
                         testing::Combine(testing::Values(0, 1),
                                          testing::Values(Damage::cut, Damage::garbled, Damage::one_byte)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 0 ? "word_list" : "meeting_folders") + "_" +
                                    damage_name(std::get<1>(info.param));
                         });

// ---- notes: five notes, the third one's file damaged in its text ----

class DamagedNote : public testing::TestWithParam<Damage> {};

TEST_P(DamagedNote, WhatOfItsTextStillReadsIsShownKeptThroughAnEditAndTheRestToldWhere) {
    const Damage d = GetParam();
    const std::string text = "Handleliste for uka: " + std::string(200, 'x') + " og til slutt kaffe";
    const std::string third = "0123456789abcdef03";
    std::string damaged, expected;
    fs::path file;
    test::HeadlessProgram::Options o;
    o.prepare = [&](const fs::path& data) {
        const fs::path dir = sorvi::notat::notes_dir(data, std::nullopt);
        for (int i = 1; i <= 5; ++i) {
            const std::string id = "0123456789abcdef0" + std::to_string(i);
            ASSERT_TRUE(sorvi::notat::write_note(dir, {id, i == 3 ? text : "Notat " + std::to_string(i), i * 1000, i * 1000}));
        }
        file = *sorvi::notat::note_path(dir, third);
        damaged = *platform::read_file(file);
        const std::size_t at = damaged.find(text) + 100;
        switch (d) {
            case Damage::cut:
                damaged.resize(at);
                expected = text.substr(0, 100);
                break;
            case Damage::garbled:
                for (std::size_t i = at; i < at + 20; ++i) damaged[i] = "\x01#}]\"{x"[(i - at) % 7];
                expected = text.substr(0, 100);
                break;
            case Damage::one_byte:
                damaged[at] = '\xFF';
                expected = text.substr(0, 100) + "\xEF\xBF\xBD" + text.substr(101);
                break;
        }
        ASSERT_TRUE(platform::write_private_file(file, damaged));
    };
    test::HeadlessProgram vokra(o);
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    auto list = page->call("sorvi_notat_liste");
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(list.body.size(), 5u) << list.text;
    auto got = page->call_args("sorvi_notat_hent", Json{{"id", third}});
    ASSERT_EQ(got.status, 200) << got.text;
    EXPECT_EQ(got.body.value("tekst", "<none>"), expected) << got.text;
    const Json t = told(*page, "notat");
    EXPECT_EQ(t.value("kept", -1), 1) << t;
    EXPECT_EQ(t.value("file", ""), file.string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    auto saved = page->call_args("sorvi_notat_lagre", Json{{"id", third}, {"tekst", expected + " og melk"}});
    EXPECT_EQ(saved.status, 200) << saved.text;
    got = page->call_args("sorvi_notat_hent", Json{{"id", third}});
    EXPECT_EQ(got.body.value("tekst", "<none>"), expected + " og melk") << got.text;
    EXPECT_EQ(page->call("sorvi_notat_liste").body.size(), 5u);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedNote, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- a meeting: its record and its speakers' names ----

constexpr const char* kMeeting = "20261201-100000-ab12";

// A finished meeting: its record, a microphone track, three speakers' lines
// and their names.
void write_meeting(const fs::path& data) {
    const fs::path dir = data / "moter" / kMeeting;
    fs::create_directories(dir);
    sorvi::mote::MoteMeta m;
    m.id = kMeeting;
    m.tittel = "Budsjettmøte";
    m.startet = 1'796'119'200'000;
    m.varighet_s = 2.0;
    m.status = sorvi::mote::Status::ferdig();
    m.deltakere = "Kari\nPer\nOla";
    ASSERT_TRUE(sorvi::mote::lagring::write_meta(dir, m));
    ASSERT_TRUE(test::write_pcm16_wav(dir / "mikrofon.wav", 16000, 1, 32000));
    ASSERT_TRUE(platform::write_private_file(dir / "transkript.txt",
                                             "[S0001 ~00:00] Hei.\n[S0002 ~00:01] Hallo.\n[S0003 ~00:02] God dag.\n"));
    ASSERT_TRUE(platform::write_private_file(
        dir / "talere.json", R"({"andre":2,"segmenter":{"S0001":"deg","S0002":"andre-1","S0003":"andre-2"},"versjon":1})"));
    ASSERT_TRUE(platform::write_private_file(dir / "talernavn.json", R"({"andre-1":"Per","andre-2":"Ola","deg":"Kari"})"));
}

// `mark` damaged in the text: cut two bytes into it, it and the bytes
// before it back to the last comma overwritten, or its second byte made one
// that is no UTF-8.
std::string damage_at(std::string text, Damage d, const std::string& mark) {
    const std::size_t at = text.find(mark);
    EXPECT_NE(at, std::string::npos) << mark;
    switch (d) {
        case Damage::cut: text.resize(at + 2); break;
        case Damage::garbled: {
            const std::string junk = "\x01#}]\"{x";
            for (std::size_t i = text.rfind(',', at) + 1; i < at + mark.size(); ++i) text[i] = junk[i % junk.size()];
            break;
        }
        case Damage::one_byte: text[at + 1] = '\xFF'; break;
    }
    return text;
}

// A start whose meeting has its `file` damaged at `mark`; `damaged` gets
// the bytes it then holds.
test::HeadlessProgram::Options meeting_damaged_in(const std::string& file, Damage d, const std::string& mark,
                                                  std::string& damaged) {
    test::HeadlessProgram::Options o;
    o.prepare = [file, d, mark, &damaged](const fs::path& data) {
        write_meeting(data);
        const fs::path p = data / "moter" / kMeeting / file;
        damaged = damage_at(*platform::read_file(p), d, mark);
        ASSERT_TRUE(platform::write_private_file(p, damaged));
    };
    return o;
}

std::map<std::string, std::string> speaker_names(test::PageSession& page) {
    auto r = page.call_args("sorvi_mote_get", Json{{"id", kMeeting}});
    EXPECT_EQ(r.status, 200) << r.text;
    std::map<std::string, std::string> out;
    for (const auto& t : r.body["talere"]) out[t.value("id", "")] = t.value("navn", "");
    return out;
}

class DamagedMeeting : public testing::TestWithParam<Damage> {};

// The record: what of it still reads is listed (its title), the meeting
// with a bad byte reads whole, and each is told once.
TEST_P(DamagedMeeting, TheRecordListsWhatStillReadsAndIsToldOnce) {
    const Damage d = GetParam();
    std::string damaged;
    test::HeadlessProgram vokra(meeting_damaged_in("meta.json", d, d == Damage::one_byte ? "Budsjett" : "\"status\"", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    auto list = page->call("sorvi_mote_list");
    ASSERT_EQ(list.status, 200) << list.text;
    ASSERT_EQ(list.body.size(), 1u) << list.text;
    const Json& m = list.body[0];
    EXPECT_EQ(m["tittel"], d == Damage::one_byte ? "B\xEF\xBF\xBD" "dsjettmøte" : "Budsjettmøte") << m;
    EXPECT_EQ(m["status"]["steg"], d == Damage::one_byte ? "ferdig" : "feilet") << m;
    EXPECT_EQ(m["startet"], 1'796'119'200'000) << m;
    const Json t = told(*page, "mote");
    EXPECT_EQ(t.value("kept", -1), 1) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    EXPECT_EQ(speaker_names(*page).size(), 3u);
    EXPECT_EQ(page->call("sorvi_mote_list").body[0]["tittel"], m["tittel"]) << "read the same again";
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedMeeting, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

class DamagedSpeakerNames : public testing::TestWithParam<Damage> {};

// The speakers' names: each that still reads is shown, a new name keeps
// them, and the damaged file is kept aside and told.
TEST_P(DamagedSpeakerNames, EveryNameThatStillReadsIsShownAndKeptThroughARename) {
    const Damage d = GetParam();
    std::string damaged;
    test::HeadlessProgram vokra(meeting_damaged_in("talernavn.json", d, d == Damage::one_byte ? "Kari" : "\"andre-2\"", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    std::map<std::string, std::string> want = {{"deg", "Kari"}, {"andre-1", "Per"}, {"andre-2", ""}};
    if (d == Damage::cut) want["deg"] = "";
    if (d == Damage::one_byte) want = {{"deg", "K\xEF\xBF\xBDri"}, {"andre-1", "Per"}, {"andre-2", "Ola"}};
    EXPECT_EQ(speaker_names(*page), want);
    const Json t = told(*page, "talere");
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    auto r = page->call_args("sorvi_mote_taler_navn", Json{{"id", kMeeting}, {"taler", "andre-2"}, {"navn", "Ola"}});
    EXPECT_EQ(r.status, 200) << r.text;
    want["andre-2"] = "Ola";
    EXPECT_EQ(speaker_names(*page), want);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedSpeakerNames, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// Each transcript line's speaker id, by its line id, as the meeting's page gets them.
std::map<std::string, std::string> who_said(test::PageSession& page) {
    auto r = page.call_args("sorvi_mote_get", Json{{"id", kMeeting}});
    EXPECT_EQ(r.status, 200) << r.text;
    std::map<std::string, std::string> out;
    for (const auto& l : r.body["transkript"]) out[l.value("sid", "")] = l.value("taler", "");
    return out;
}

class DamagedSpeakers : public testing::TestWithParam<Damage> {};

// Who said each line: every line's speaker that still reads is shown, kept
// through a rename and on disk, and the damaged file is kept aside and told.
TEST_P(DamagedSpeakers, EachLinesSpeakerThatStillReadsIsShownKeptAndTheRestToldWhere) {
    const Damage d = GetParam();
    std::string damaged;
    test::HeadlessProgram vokra(meeting_damaged_in("talere.json", d, "\"S0002\"", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    std::map<std::string, std::string> want = {{"S0001", "deg"}, {"S0002", ""}, {"S0003", "andre-2"}};
    if (d == Damage::cut) want["S0003"] = "";
    EXPECT_EQ(who_said(*page), want);
    std::map<std::string, std::string> names = {{"deg", "Kari"}, {"andre-2", "Ola"}};
    if (d == Damage::cut) names.erase("andre-2");
    EXPECT_EQ(speaker_names(*page), names);
    const Json t = told(*page, "replikker");
    EXPECT_EQ(t.value("kept", -1), d == Damage::cut ? 1 : 2) << t;
    const fs::path file = vokra.data_dir() / "moter" / kMeeting / "talere.json";
    EXPECT_EQ(t.value("file", ""), file.string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    auto r = page->call_args("sorvi_mote_taler_navn", Json{{"id", kMeeting}, {"taler", "deg"}, {"navn", "Kari Nord"}});
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(who_said(*page), want);
    EXPECT_EQ(speaker_names(*page).at("deg"), "Kari Nord");
    auto on_disk = sorvi::mote::lagring::parse_speaker_map(platform::read_file(file).value_or(""));
    ASSERT_TRUE(on_disk) << "what was read is written back whole";
    std::erase_if(want, [](const auto& kv) { return kv.second.empty(); });
    EXPECT_EQ(*on_disk, want);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedSpeakers, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- a meeting's minutes: three decisions, three tasks, a summary ----

const std::vector<std::string> kDecisions = {"Vedtak en", "Vedtak to", "Vedtak tre"};
const std::vector<std::string> kTasks = {"Oppgave en", "Oppgave to", "Oppgave tre"};
constexpr const char* kSummary = "Budsjettet for neste år ble gjennomgått.";

void write_minutes(const fs::path& data) {
    namespace r = sorvi::mote::referat;
    r::Referat m;
    m.sammendrag = kSummary;
    const auto item = [](r::Typ type, const std::string& text) {
        r::Punkt p;
        p.type = type;
        p.tekst = text;
        return p;
    };
    for (const auto& t : kDecisions) m.beslutninger.push_back(item(r::Typ::Beslutning, t));
    for (const auto& t : kTasks) m.oppgaver.push_back(item(r::Typ::Oppgave, t));
    m.motor = r::Motor::Claude;
    ASSERT_TRUE(r::save(data / "moter" / kMeeting, m));
}

// A start with the meeting and its minutes, its `file` holding `bytes`.
test::HeadlessProgram::Options meeting_with(const std::string& file, const std::string& bytes) {
    test::HeadlessProgram::Options o;
    o.prepare = [file, bytes](const fs::path& data) {
        write_meeting(data);
        write_minutes(data);
        ASSERT_TRUE(platform::write_private_file(data / "moter" / kMeeting / file, bytes));
    };
    return o;
}

// The meeting as its page gets it.
Json meeting_page(test::PageSession& page) {
    auto r = page.call_args("sorvi_mote_get", Json{{"id", kMeeting}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
}

// The texts of one of the minutes' lists, as the meeting's page gets them.
std::vector<std::string> minutes_list(const Json& minutes, const char* key) {
    std::vector<std::string> out;
    for (const auto& p : minutes.value(key, Json::array())) out.push_back(p.value("tekst", ""));
    return out;
}

class DamagedTranscript : public testing::TestWithParam<Damage> {};

// The transcript: every line that still reads is shown with its speaker,
// the damaged file is kept aside and told, and what was read is on disk whole.
TEST_P(DamagedTranscript, EveryLineThatStillReadsIsShownAndTheRestToldWhere) {
    const Damage d = GetParam();
    // Cut inside the last line, the second line's head overwritten, a bad byte in it.
    std::string damaged = "[S0001 ~00:00] Hei.\n[S0002 ~00:01] Hallo.\n[S0003 ~00:02] God dag.\n";
    if (d == Damage::cut) damaged.resize(damaged.find("dag.") + 2);
    if (d == Damage::garbled) damaged.replace(damaged.find("[S0002"), 14, "\x01#}]\"{x\x01#}]\"{x");
    if (d == Damage::one_byte) damaged[damaged.find("Hallo") + 1] = '\xFF';
    test::HeadlessProgram vokra(meeting_with("transkript.txt", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    std::vector<std::string> want = {"Hei.", "Hallo.", "God dag."};
    if (d == Damage::cut) want[2] = "God da";
    if (d == Damage::garbled) want.erase(want.begin() + 1);
    if (d == Damage::one_byte) want[1] = "H\xEF\xBF\xBD" "llo.";
    std::vector<std::string> shown;
    const Json got = meeting_page(*page);
    for (const auto& l : got["transkript"]) shown.push_back(l.value("tekst", ""));
    EXPECT_EQ(shown, want) << got.dump();
    EXPECT_EQ(who_said(*page).at("S0003"), "andre-2");
    const Json t = told(*page, "transkript");
    EXPECT_EQ(t.value("kept", -1), static_cast<int>(want.size())) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    const std::string on_disk = platform::read_file(vokra.data_dir() / "moter" / kMeeting / "transkript.txt").value_or("");
    EXPECT_EQ(sorvi::mote::lagring::parse_transcript(on_disk).size(), want.size()) << on_disk;
    EXPECT_TRUE(on_disk.ends_with('\n')) << on_disk;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedTranscript, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

class DamagedMinutes : public testing::TestWithParam<Damage> {};

// The minutes: each decision and task that still reads is shown (a bad
// byte costs one character), the damaged file is kept aside and told, and
// what was read is on disk whole.
TEST_P(DamagedMinutes, EachPartThatStillReadsIsShownKeptAndTheRestToldWhere) {
    const Damage d = GetParam();
    // Cut inside the second task; garbled at the second decision; one bad byte in it.
    const std::string mark = d == Damage::cut ? kTasks[1] : kDecisions[1];
    std::string damaged;
    test::HeadlessProgram::Options o;
    o.prepare = [&](const fs::path& data) {
        write_meeting(data);
        write_minutes(data);
        const fs::path p = data / "moter" / kMeeting / "referat.json";
        damaged = damage_list(*platform::read_file(p), d, mark);
        ASSERT_TRUE(platform::write_private_file(p, damaged));
    };
    test::HeadlessProgram vokra(o);
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    auto r = page->call_args("sorvi_mote_get", Json{{"id", kMeeting}});
    ASSERT_EQ(r.status, 200) << r.text;
    const Json minutes = r.body["referat"];
    ASSERT_TRUE(minutes.is_object()) << r.text;
    EXPECT_EQ(minutes.value("sammendrag", ""), kSummary) << minutes;
    std::vector<std::string> decisions = kDecisions, tasks = kTasks;
    if (d == Damage::cut) tasks = {kTasks[0]};
    if (d == Damage::garbled) decisions = {kDecisions[0], kDecisions[2]};
    if (d == Damage::one_byte) decisions[1] = "V\xEF\xBF\xBD" "dtak to";
    EXPECT_EQ(minutes_list(minutes, "beslutninger"), decisions) << minutes;
    EXPECT_EQ(minutes_list(minutes, "oppgaver"), tasks) << minutes;
    EXPECT_EQ(minutes.value("motor", ""), d == Damage::cut ? "lokal" : "claude") << minutes;
    const Json t = told(*page, "referat");
    EXPECT_GT(t.value("kept", -1), 0) << t;
    const fs::path file = vokra.data_dir() / "moter" / kMeeting / "referat.json";
    EXPECT_EQ(t.value("file", ""), file.string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    auto on_disk = sorvi::mote::referat::from_file_text(platform::read_file(file).value_or(""));
    ASSERT_TRUE(on_disk) << "what was read is written back whole";
    EXPECT_EQ(on_disk->beslutninger.size(), decisions.size());
    EXPECT_EQ(on_disk->oppgaver.size(), tasks.size());
    r = page->call_args("sorvi_mote_get", Json{{"id", kMeeting}});
    EXPECT_EQ(r.body["referat"], minutes) << "read the same again";
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedMinutes, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

class DamagedFeedback : public testing::TestWithParam<Damage> {};

// The thumb on a meeting's minutes: what of it still reads is shown, the
// damaged file is kept aside and told, and a new thumb replaces it.
TEST_P(DamagedFeedback, WhatStillReadsIsShownAndTheRestToldWhere) {
    const Damage d = GetParam();
    const std::string text = "{\n  \"verdi\": \"ned\",\n  \"grunn\": \"feil_navn\",\n  \"motor\": \"claude\"\n}";
    const std::string damaged = damage_at(text, d, d == Damage::cut ? "\"motor\"" : d == Damage::garbled ? "\"grunn\"" : "claude");
    test::HeadlessProgram vokra(meeting_with("tilbakemelding.json", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    Json want = {{"verdi", "ned"}, {"grunn", "feil_navn"}, {"motor", "claude"}};
    if (d == Damage::cut) want["motor"] = "";
    if (d == Damage::garbled) want["grunn"] = nullptr;
    if (d == Damage::one_byte) want["motor"] = "c\xEF\xBF\xBD" "aude";
    EXPECT_EQ(meeting_page(*page)["tilbakemelding"], want);
    const Json t = told(*page, "tilbakemelding");
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    auto r = page->call_args("sorvi_mote_tilbakemelding", Json{{"id", kMeeting}, {"verdi", "opp"}, {"grunn", nullptr}});
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(meeting_page(*page)["tilbakemelding"].value("verdi", ""), "opp");
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedFeedback, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

class DamagedMeetingNotes : public testing::TestWithParam<Damage> {};

// The user's own notes of a meeting: every character that still reads is
// shown, the damaged file is kept aside and told, and an edit keeps them.
TEST_P(DamagedMeetingNotes, WhatStillReadsIsShownKeptThroughAnEditAndTheRestToldWhere) {
    const Damage d = GetParam();
    const std::string notes = "Spør Per om budsjettet.\nMøtet neste uke: tirsdag.\nHusk kaffe.";
    const std::size_t at = notes.find("øtet") + 1;  // inside the "ø"
    std::string damaged = notes, expected;
    switch (d) {
        case Damage::cut:
            damaged.resize(at);
            expected = notes.substr(0, at - 1) + "\xEF\xBF\xBD";
            break;
        case Damage::garbled:
            damaged.replace(at - 1, 6, "\x01\xFF#}\xC3]");
            expected = notes.substr(0, at - 1) + "\x01\xEF\xBF\xBD#}\xEF\xBF\xBD]" + notes.substr(at + 5);
            break;
        case Damage::one_byte:
            damaged[at] = '\xFF';
            expected = notes.substr(0, at - 1) + "\xEF\xBF\xBD\xEF\xBF\xBD" + notes.substr(at + 1);
            break;
    }
    test::HeadlessProgram vokra(meeting_with("notater.txt", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    EXPECT_EQ(meeting_page(*page).value("notater", "<none>"), expected);
    const Json t = told(*page, "motenotater");
    EXPECT_EQ(t.value("kept", -1), 1) << t;
    EXPECT_EQ(t.value("file", ""), (vokra.data_dir() / "moter" / kMeeting / "notater.txt").string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    auto r = page->call_args("sorvi_mote_update", Json{{"id", kMeeting}, {"endring", {{"notater", expected + "\nOg melk."}}}});
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(meeting_page(*page).value("notater", "<none>"), expected + "\nOg melk.");
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedMeetingNotes, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the record of deleted notes ----

class DamagedDeletedNotes : public testing::TestWithParam<Damage> {};

// The record of deleted notes, five, the third damaged: each deletion that
// still reads stays through the next, and the damaged file is kept aside
// and told.
TEST_P(DamagedDeletedNotes, EachDeletionThatStillReadsStaysThroughTheNextAndTheRestToldWhere) {
    const Damage d = GetParam();
    std::string text = "{";
    for (int i = 1; i <= 5; ++i) text += (i > 1 ? ",\"" : "\"") + std::string("aaaaaaaaaaaaaaaa0") + std::to_string(i) + "\":" + std::to_string(1000 * i);
    text += "}";
    const std::string damaged = damage_at(text, d, d == Damage::one_byte ? "3000" : "\"aaaaaaaaaaaaaaaa03\"");
    const fs::path graves = sorvi::notat::notes_dir({}, std::nullopt) / "graver.json";
    test::HeadlessProgram vokra(holding(graves, damaged));
    const fs::path file = vokra.data_dir() / graves;
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    auto made = page->call("sorvi_notat_ny");
    ASSERT_EQ(made.status, 200) << made.text;
    const std::string id = made.body.value("id", "");
    EXPECT_EQ(page->call_args("sorvi_notat_slett", Json{{"id", id}}).status, 200);
    std::set<std::string> want = {"aaaaaaaaaaaaaaaa01", "aaaaaaaaaaaaaaaa02", id};
    if (d != Damage::cut) want.insert({"aaaaaaaaaaaaaaaa04", "aaaaaaaaaaaaaaaa05"});
    const Json t = told(*page, "notatsletting");
    EXPECT_EQ(t.value("kept", -1), static_cast<int>(want.size()) - 1) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    const Json kept = Json::parse(platform::read_file(file).value_or("{}"));
    std::set<std::string> on_disk;
    for (auto it = kept.begin(); it != kept.end(); ++it) on_disk.insert(it.key());
    EXPECT_EQ(on_disk, want);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedDeletedNotes, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the settings ----

class DamagedSettings : public testing::TestWithParam<Damage> {};

// The settings file damaged at its fourth setting: the settings that still
// read whole are in force, the others at their defaults, a change keeps
// them, and the damaged file is kept aside and told.
TEST_P(DamagedSettings, TheSettingsThatStillReadAreKeptThroughAChangeAndTheRestToldWhere) {
    const Damage d = GetParam();
    const std::string text = R"({
  "settings": {
    "onboarding_completed": true,
    "history_limit": 7,
    "custom_words": ["Ålesund", "Trondheim"],
    "hold_threshold_ms": 321,
    "app_language": "en",
    "paste_delay_ms": 77
  }
})";
    const std::string damaged = damage_at(text, d, d == Damage::one_byte ? "Trondheim" : "\"hold_threshold_ms\"");
    test::HeadlessProgram vokra(holding("settings_store.json", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    auto r = page->call("get_app_settings");
    ASSERT_EQ(r.status, 200) << r.text;
    Json want_words = Json::array({"Ålesund", d == Damage::one_byte ? "T\xEF\xBF\xBD" "ondheim" : "Trondheim"});
    EXPECT_EQ(r.body["onboarding_completed"], true) << r.text;
    EXPECT_EQ(r.body["history_limit"], 7) << r.text;
    EXPECT_EQ(r.body["custom_words"], want_words) << r.text;
    EXPECT_EQ(r.body["hold_threshold_ms"] == 321, d == Damage::one_byte) << r.text;
    EXPECT_EQ(r.body["app_language"] == "en", d != Damage::cut) << r.text;
    EXPECT_EQ(r.body["paste_delay_ms"] == 77, d != Damage::cut) << r.text;
    const Json t = told(*page, "innstillinger");
    EXPECT_EQ(t.value("kept", -1), d == Damage::cut ? 3 : d == Damage::garbled ? 5 : 6) << t;
    const fs::path aside = t.value("kept_as", "");
    EXPECT_TRUE(aside.filename().string().starts_with("settings_store.json.korrupt-")) << aside;
    EXPECT_EQ(platform::read_file(aside).value_or("<none>"), damaged) << "kept aside byte for byte";

    EXPECT_EQ(page->call_args("update_history_limit", Json{{"limit", 9}}).status, 200);
    r = page->call("get_app_settings");
    EXPECT_EQ(r.body["history_limit"], 9) << r.text;
    EXPECT_EQ(r.body["custom_words"], want_words) << r.text;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedSettings, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the dismissed word suggestions: five, the third damaged ----

class DamagedDismissals : public testing::TestWithParam<Damage> {};

// Each dismissal that still reads stays dismissed through the next one, and
// the damaged file is kept aside and told.
TEST_P(DamagedDismissals, EachDismissalThatStillReadsStaysThroughTheNextAndTheRestToldWhere) {
    const Damage d = GetParam();
    const std::vector<std::string> keys = {">ordeen", ">ordto", ">ordtre", ">ordfire", ">ordfem"};
    const std::string damaged = damage_at(Json(keys).dump(), d, "ordtre");
    test::HeadlessProgram vokra(holding("ordforslag-avvist.json", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    EXPECT_EQ(page->call("sorvi_dict_suggestions").status, 200);
    std::vector<std::string> want = kept_names(keys, d);
    if (d == Damage::one_byte) want[2] = ">o\xEF\xBF\xBD" "dtre";
    const Json t = told(*page, "ordforslag");
    EXPECT_EQ(t.value("kept", -1), static_cast<int>(want.size())) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    auto r = page->call_args("sorvi_dict_suggestion_dismiss", Json{{"word", "Nyord"}, {"spoken", nullptr}});
    EXPECT_EQ(r.status, 200) << r.text;
    want.push_back(">nyord");
    const auto on_disk = Json::parse(platform::read_file(vokra.data_dir() / "ordforslag-avvist.json").value_or("[]"));
    EXPECT_EQ(sorted(on_disk.get<std::vector<std::string>>()), sorted(want));
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedDismissals, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the assistants' access ----

class DamagedAccess : public testing::TestWithParam<Damage> {};

// The assistants' switches that still read keep their place, a pending
// deletion of the synced rows among them, through a change of another.
TEST_P(DamagedAccess, TheSwitchesThatStillReadAreKeptThroughAChangeAndTheRestToldWhere) {
    const Damage d = GetParam();
    const std::string text = "{\n  \"lokal\": false,\n  \"synk\": true,\n  \"synk_transkript\": true,\n"
                             "  \"venter_sletting\": true,\n  \"venter_sletting_for\": \"u1\"\n}";
    const std::string damaged =
        damage_at(text, d, d == Damage::cut ? "\"venter_sletting_for\"" : d == Damage::garbled ? "\"synk_transkript\"" : "u1");
    test::HeadlessProgram vokra(holding(fs::path("mcp") / "tilgang.json", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    auto r = page->call("sorvi_mcp_status");
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["synk"], true) << r.text;
    EXPECT_EQ(r.body["synk_transkript"], d != Damage::garbled) << r.text;
    const Json t = told(*page, "assistenter");
    EXPECT_EQ(t.value("kept", -1), d == Damage::cut ? 4 : d == Damage::garbled ? 4 : 5) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    r = page->call_args("sorvi_mcp_set_lokal", Json{{"pa", true}});
    EXPECT_EQ(r.status, 200) << r.text;
    const auto on_disk = Json::parse(platform::read_file(vokra.data_dir() / "mcp" / "tilgang.json").value_or("{}"));
    EXPECT_EQ(on_disk.value("lokal", false), true) << on_disk;
    EXPECT_EQ(on_disk.value("synk", false), true) << on_disk;
    EXPECT_EQ(on_disk.value("venter_sletting", false), true) << "the pending deletion is not forgotten: " << on_disk;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedAccess, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the sync states: the test build signed in against a back end here ----

// An account on the back end played on 127.0.0.1, and a start of the test
// build pointed at it whose data folder `prepare` fills for that account.
struct SignedInStart {
    backend_fake::Backend backend;
    std::string user_id;
    // `metadata`: the account's own settings on the back end.
    explicit SignedInStart(Json metadata = Json::object()) {
        backend.start();
        auto& user = backend.add_user("kari@example.no", "hemmelig-passord");
        user.metadata = std::move(metadata);
        user_id = user.id;
    }
    test::HeadlessProgram::Options options(std::function<void(const fs::path&)> prepare) const {
        test::HeadlessProgram::Options o;
        o.program = VOKRA_TEST_APP;
        o.env = {{"SORVI_BACKEND_URL", backend.base()}, {"SPDLOG_LEVEL", "info"}};
        o.prepare = std::move(prepare);
        return o;
    }
    // Signs in through the page, as the account view does.
    static void sign_in(test::PageSession& page) {
        auto r = page.call_args("sorvi_auth_password_sign_in",
                                Json{{"email", "kari@example.no"}, {"password", "hemmelig-passord"}});
        ASSERT_EQ(r.status, 200) << r.text;
    }
};

class DamagedWordListSync : public testing::TestWithParam<Damage> {};

// Five words agreed with the account, the third then deleted here and the
// first deleted here too; the sync state damaged at the third. The sync
// brings back no word deleted here, deletes none here, carries the first
// deletion (whose agreement still reads) to the account, and the damaged
// state is kept aside and told.
TEST_P(DamagedWordListSync, NoWordDeletedHereComesBackAndTheRestIsToldWhere) {
    const Damage d = GetParam();
    SignedInStart account;
    const std::vector<std::string> words = {"Alta", "Bodø", "Hamar", "Larvik", "Moss"};
    std::string damaged;
    fs::path state;
    test::HeadlessProgram vokra(account.options([&](const fs::path& data) {
        namespace ds = sorvi::dict_store;
        ds::Entries here;
        ds::synk::SynkTilstand agreed{account.user_id, {}};
        for (std::size_t i = 0; i < words.size(); ++i) {
            ds::SorviDictEntry e{"manuell-" + std::to_string(i), ds::SorviDictKind::ord, {}, words[i]};
            const auto row = ds::synk::row_of(e);
            ASSERT_TRUE(row);
            agreed.rader[row->nokkel] = ds::synk::fingerprint(*row);
            account.backend.put_word_row(account.user_id, Json::parse(strict_json::to_text(*row)));
            if (words[i] != "Alta" && words[i] != "Hamar") here.push_back(e);
        }
        const fs::path list = ds::dictionary_path(data, account.user_id);
        fs::create_directories(list.parent_path());
        ASSERT_TRUE(ds::write_entries(list, here));
        state = ds::synk::state_path(data, account.user_id);
        damaged = damage_at(ds::synk::state_text(agreed), d, "hamar");
        ASSERT_TRUE(platform::write_private_file(state, damaged));
    }));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    SignedInStart::sign_in(*page);
    auto r = page->call("sorvi_ordliste_synk");
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(sorted(names_of(*page, "get_sorvi_dictionary", "written")),
              (std::vector<std::string>{"Bodø", "Larvik", "Moss"}))
        << "no word deleted here came back, none here was deleted";
    std::vector<std::string> there;
    for (const auto& row : account.backend.word_rows(account.user_id)) there.push_back(row.value("skrevet", ""));
    // Alta's agreement still reads: its deletion here reaches the account.
    // Hamar's was lost: it stays there, not fetched here.
    EXPECT_EQ(there, (std::vector<std::string>{"Bodø", "Hamar", "Larvik", "Moss"}));
    const Json t = told(*page, "ordlistesynk");
    EXPECT_EQ(t.value("kept", -1), d == Damage::cut ? 2 : 4) << t;
    EXPECT_EQ(t.value("file", ""), state.string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";

    // The next sync, from the state written after this one, still does not
    // bring Hamar back.
    r = page->call("sorvi_ordliste_synk");
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(sorted(names_of(*page, "get_sorvi_dictionary", "written")),
              (std::vector<std::string>{"Bodø", "Larvik", "Moss"}));
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedWordListSync, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// Whether `done` holds within `bound`, looked at every 20 ms.
bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    for (const auto end = std::chrono::steady_clock::now() + bound; !done();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class DamagedMinutesSync : public testing::TestWithParam<Damage> {};

// Five meetings' minutes this computer sent to the account, all deleted
// here since; the record of what was sent damaged at the third. The sync
// deletes on the account each whose record still reads, and none whose
// record was lost (it may be another computer's); the damaged record is
// kept aside and told.
TEST_P(DamagedMinutesSync, EachSentRowWhoseRecordStillReadsIsDeletedAndNoOtherAndTheRestToldWhere) {
    const Damage d = GetParam();
    SignedInStart account;
    const std::vector<std::string> ids = {"20261201-100000-aa01", "20261201-100000-aa02", "20261201-100000-aa03",
                                          "20261201-100000-aa04", "20261201-100000-aa05"};
    Json listed = Json::array();
    for (const auto& id : ids) listed.push_back({{"mote_id", id}});
    account.backend.script("GET", "/rest/v1/mote_referat", {200, listed.dump()}, true);
    account.backend.script("DELETE", "/rest/v1/mote_referat", {204, ""}, true);
    std::string damaged;
    test::HeadlessProgram vokra(account.options([&](const fs::path& data) {
        fs::create_directories(data / "mcp");
        ASSERT_TRUE(platform::write_private_file(data / "mcp" / "tilgang.json",
                                                 R"({"lokal":false,"synk":true,"synk_transkript":false})"));
        sorvi::mcp::synk::Record sent{account.user_id, {}};
        for (std::size_t i = 0; i < ids.size(); ++i) sent.rader[ids[i]] = std::string(63, 'a') + char('0' + i);
        damaged = damage_at(sent.to_text(), d, ids[2]);
        ASSERT_TRUE(platform::write_private_file(data / "mcp" / "synk.json", damaged));
    }));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    SignedInStart::sign_in(*page);
    auto r = page->call_args("sorvi_mcp_set_synk", Json{{"synk", true}, {"transkript", false}});
    ASSERT_EQ(r.status, 200) << r.text;
    const Json t = told(*page, "motesynk");
    EXPECT_EQ(t.value("kept", -1), d == Damage::cut ? 2 : 4) << t;
    EXPECT_EQ(t.value("file", ""), (vokra.data_dir() / "mcp" / "synk.json").string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    // The pass lists the table and ends with the team's folders fetched.
    ASSERT_TRUE(within(20s, [&] {
        bool listed = false;
        for (const auto& q : account.backend.requests()) {
            listed = listed || q.path == "/rest/v1/mote_referat";
            if (listed && q.path == "/rest/v1/rpc/vokra_team_mapper") return true;
        }
        return false;
    }));
    std::vector<std::string> deleted;
    for (const auto& q : account.backend.requests("/rest/v1/mote_referat"))
        if (q.method == "DELETE") {
            const auto in = q.query.find("mote_id");
            ASSERT_NE(in, q.query.end());
            deleted.push_back(in->second);
        }
    const std::string kept = d == Damage::cut ? "in.(" + ids[0] + "," + ids[1] + ")"
                                              : "in.(" + ids[0] + "," + ids[1] + "," + ids[3] + "," + ids[4] + ")";
    EXPECT_EQ(deleted, std::vector<std::string>{kept});
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedMinutesSync, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

class DamagedNotesSwitch : public testing::TestWithParam<Damage> {};

// The notes-sync switch as last known, damaged: nothing of it reads, so it
// is kept aside and told, and the account's switch (on) is read again and
// written in its place at the sync that signing in starts.
TEST_P(DamagedNotesSwitch, TheAccountsSwitchIsReadAgainAndTheDamagedOneToldWhere) {
    const Damage d = GetParam();
    SignedInStart account(Json{{"vokra_notat_synk", true}});
    const std::string damaged = damage_at("{\"pa\":true}", d, d == Damage::garbled ? "\"pa\"" : "true");
    fs::path file;
    test::HeadlessProgram vokra(account.options([&](const fs::path& data) {
        file = sorvi::notat::notes_dir(data, account.user_id) / "synk.json";
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(platform::write_private_file(file, damaged));
    }));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    SignedInStart::sign_in(*page);
    const Json t = told(*page, "notatsynk");
    EXPECT_EQ(t.value("kept", -1), 0) << t;
    EXPECT_EQ(t.value("file", ""), file.string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    Json status;
    EXPECT_TRUE(within(20s, [&] {
        status = page->call("sorvi_notat_synk_status").body;
        return status.value("pa", false);
    })) << status;
    EXPECT_EQ(platform::read_file(file).value_or("<none>"), "{\"pa\":true}");
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedNotesSwitch, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the record of the owner migration ----

class DamagedOwnerRecord : public testing::TestWithParam<Damage> {};

// eier.json damaged, signed out, with words made without an account and an
// older sync state naming an account: the damaged record still says the
// migration ran, so the words stay in the list instead of going to that
// account, and the record is kept aside and told.
TEST_P(DamagedOwnerRecord, TheWordsMadeWithoutAnAccountStayAndTheRestIsToldWhere) {
    const Damage d = GetParam();
    const ListStore words = word_list();
    const std::string damaged = damage_at("{\n  \"aktiv\": null,\n  \"migrert\": true\n}", d,
                                          d == Damage::one_byte ? "aktiv" : "\"migrert\"");
    test::HeadlessProgram::Options o;
    o.prepare = [&](const fs::path& data) {
        words.write(data);
        ASSERT_TRUE(platform::write_private_file(data / "ordliste-synk.json", R"({"user_id": "u-gammel-konto", "rader": {}})"));
        ASSERT_TRUE(platform::write_private_file(data / "eier.json", damaged));
    };
    test::HeadlessProgram vokra(o);
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    const Json t = told(*page, "eier");
    EXPECT_EQ(t.value("kept", -1), 1) << t;
    EXPECT_EQ(t.value("file", ""), (vokra.data_dir() / "eier.json").string()) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    EXPECT_EQ(sorted(words.read(*page)), sorted(words.names));
    EXPECT_FALSE(fs::exists(vokra.data_dir() / "ordlister" / "u-gammel-konto.json"));
    EXPECT_EQ(platform::read_file(vokra.data_dir() / "eier.json").value_or(""), "{\n  \"aktiv\": null,\n  \"migrert\": true\n}");
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedOwnerRecord, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the feedback identity of this install ----

class DamagedFeedbackIdentity : public testing::TestWithParam<Damage> {};

// The file that ties the feedback sent from here together, damaged: the
// next feedback keeps it aside byte for byte before a new one is written,
// and the window is told.
TEST_P(DamagedFeedbackIdentity, IsKeptAsideBeforeANewOneAndTheWindowTold) {
    const Damage d = GetParam();
    const std::string text = R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","install_secret":")" +
                             std::string(64, 'c') + R"("})";
    const std::string damaged = damage_at(text, d, d == Damage::garbled ? "\"install_secret\"" : "cccc");
    test::HeadlessProgram vokra(holding("feedback-install.json", damaged));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    auto r = page->call_args("sorvi_send_tilbakemelding", Json{{"melding", "Fin app"}, {"kontakt", ""}});
    EXPECT_NE(r.status, 200) << "nowhere to send it: " << r.text;
    const Json t = told(*page, "installasjon");
    EXPECT_EQ(t.value("kept", -1), 0) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    const auto now = Json::parse(platform::read_file(vokra.data_dir() / "feedback-install.json").value_or("{}"));
    EXPECT_EQ(now.value("install_secret", "").size(), 64u) << now;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedFeedbackIdentity, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- the latency log: five dictations' records, the third damaged ----

class DamagedLatencyLog : public testing::TestWithParam<Damage> {};

// With the latency records switched on, a log damaged in its third record:
// every record that still reads stays in the log, the damaged log is kept
// aside byte for byte and the window told.
TEST_P(DamagedLatencyLog, EveryRecordThatStillReadsStaysAndTheRestIsToldWhere) {
    const Damage d = GetParam();
    const std::int64_t now_ms = std::time(nullptr) * 1000LL;
    std::string text;
    for (int i = 1; i <= 5; ++i) {
        sorvi::latency::Record r;
        r.at_unix_ms = now_ms - 60'000 * (6 - i);
        r.app_version = "versjon-" + std::to_string(i);
        r.audio_s = i;
        text += sorvi::latency::record_line(r) + "\n";
    }
    const std::string damaged = damage_at(text, d, d == Damage::one_byte ? "versjon-3" : "\"at_unix_ms\":" + std::to_string(now_ms - 180'000));
    test::HeadlessProgram::Options o;
    o.prepare = [&](const fs::path& data) {
        fs::create_directories(data / "diagnostics");
        ASSERT_TRUE(platform::write_private_file(data / "diagnostics" / "latency.jsonl", damaged));
        ASSERT_TRUE(platform::write_private_file(
            data / "settings_store.json",
            R"({"settings":{"onboarding_completed":true,"sorvi":{"diag":{"save_latency":true}}}})"));
    };
    test::HeadlessProgram vokra(o);
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    const Json t = told(*page, "latens");
    const std::vector<std::string> want = d == Damage::cut       ? std::vector<std::string>{"versjon-1", "versjon-2"}
                                          : d == Damage::garbled ? std::vector<std::string>{"versjon-1", "versjon-2", "versjon-4", "versjon-5"}
                                                                 : std::vector<std::string>{"versjon-1", "versjon-2", "v\xEF\xBF\xBDrsjon-3",
                                                                                            "versjon-4", "versjon-5"};
    EXPECT_EQ(t.value("kept", -1), static_cast<int>(want.size())) << t;
    EXPECT_EQ(platform::read_file(t.value("kept_as", "")).value_or("<none>"), damaged) << "kept aside byte for byte";
    std::vector<std::string> on_disk;
    const std::string log = platform::read_file(vokra.data_dir() / "diagnostics" / "latency.jsonl").value_or("");
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        if (auto r = sorvi::latency::read_record_line(std::string_view(log).substr(at, end - at))) on_disk.push_back(r->app_version);
    EXPECT_EQ(on_disk, want) << log;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedLatencyLog, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

// ---- history.db: 400 dictations, damaged in its pages ----

constexpr int kRows = 400;

void write_history(const fs::path& data) {
    {
        auto h = managers::history::HistoryManager::create({}, data / "history.db", data / "recordings");
        ASSERT_TRUE(h) << h.error().message;
        (*h)->wait_for_background();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "history.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // Of the last hours: the retention keeps them.
    const std::int64_t now = std::time(nullptr);
    for (int i = 1; i <= kRows; ++i) {
        const std::string sql = "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                                "VALUES ('f" + std::to_string(i) + ".wav', " + std::to_string(now - kRows + i) +
                                ", 't', 'diktat " + std::to_string(i) + " " + std::string(150, char('a' + i % 26)) + "')";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void damage_pages(std::string& b, Damage d) {
    const std::size_t page = 4096;
    const std::size_t pages = b.size() / page;
    switch (d) {
        case Damage::cut: b.resize(pages * 55 / 100 * page); break;
        case Damage::garbled:
            for (std::size_t i = pages * 45 / 100 * page; i < (pages * 45 / 100 + 3) * page; ++i)
                b[i] = static_cast<char>((i * 7919 + 13) % 251);
            break;
        case Damage::one_byte: b[pages / 2 * page] = '\x55'; break;
    }
}

// The ids SQLite still gives when each is asked for alone (of a cut file,
// from its whole pages under a header that counts them).
std::set<std::int64_t> readable_ids(std::string bytes, const fs::path& scratch) {
    const std::size_t whole = bytes.size() / 4096;
    bytes.resize(whole * 4096);
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(28 + i)] = static_cast<char>(whole >> (24 - 8 * i));
    EXPECT_TRUE(platform::write_private_file(scratch, bytes));
    std::set<std::int64_t> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(scratch.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM transcription_history WHERE id = ?1", -1, &s, nullptr) == SQLITE_OK)
        for (int id = 1; id <= kRows; ++id) {
            sqlite3_reset(s);
            sqlite3_bind_int(s, 1, id);
            if (sqlite3_step(s) == SQLITE_ROW) out.insert(id);
        }
    sqlite3_finalize(s);
    sqlite3_close(db);
    fs::remove(scratch);
    return out;
}

// Every row History shows, page by page as the view asks for them.
std::set<std::int64_t> shown_ids(test::PageSession& page) {
    std::set<std::int64_t> out;
    Json cursor = nullptr;
    for (int pages = 0; pages < 20; ++pages) {
        auto r = page.call_args("get_history_entries", Json{{"cursor", cursor}, {"limit", 100}});
        EXPECT_EQ(r.status, 200) << r.text;
        if (r.status != 200) break;
        for (const auto& e : r.body["entries"]) out.insert(e["id"].get<std::int64_t>());
        if (!r.body.value("has_more", false) || r.body["entries"].empty()) break;
        cursor = r.body["entries"].back()["id"];
    }
    return out;
}

class DamagedHistory : public testing::TestWithParam<Damage> {};

TEST_P(DamagedHistory, EveryRowStillReadIsShownKeptThroughAChangeAndTheRestToldWhere) {
    std::string damaged;
    std::set<std::int64_t> readable;
    test::HeadlessProgram::Options o;
    o.prepare = [&](const fs::path& data) {
        write_history(data);
        damaged = *platform::read_file(data / "history.db");
        damage_pages(damaged, GetParam());
        ASSERT_TRUE(platform::write_private_file(data / "history.db", damaged));
        readable = readable_ids(damaged, data.parent_path() / "oracle.db");
    };
    test::HeadlessProgram vokra(o);
    ASSERT_GT(readable.size(), 0u);
    ASSERT_LT(readable.size(), static_cast<std::size_t>(kRows));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.failure();
    EXPECT_EQ(shown_ids(*page), readable);
    const Json t = told(*page, "historikk");
    EXPECT_EQ(t.value("kept", -1), static_cast<int>(readable.size())) << t;
    const fs::path aside = t.value("kept_as", "");
    EXPECT_TRUE(aside.string().starts_with((vokra.data_dir() / "history.db.korrupt-").string())) << aside;
    EXPECT_EQ(platform::read_file(aside).value_or("<none>"), damaged) << "kept aside byte for byte";

    const std::int64_t some = *readable.begin();
    auto r = page->call_args("toggle_history_entry_saved", Json{{"id", some}});
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(shown_ids(*page), readable);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedHistory, testing::Values(Damage::cut, Damage::garbled, Damage::one_byte),
                         [](const auto& info) { return damage_name(info.param); });

}  // namespace
