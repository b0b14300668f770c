// Files a stranger plants where the program writes: links under the names
// of takes, meeting tracks, support bundles, the log, the history database
// and the stores. The real program, started as a user starts it, writes
// through none of them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "headless_program.h"
#include "pcm_wav.h"
#include "platform/testing/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string bytes_of(const fs::path& p) { return platform::read_file(p).value_or("<unreadable>"); }

// A start whose data folder `prepare` fills first.
test::HeadlessProgram::Options prepared(std::function<void(const fs::path&)> prepare) {
    test::HeadlessProgram::Options o;
    o.prepare = std::move(prepare);
    return o;
}

// A WAV of a second whose header sizes were never filled in, as a killed
// recorder leaves it.
void write_unfinished_wav(const fs::path& p) {
    ASSERT_TRUE(test::write_pcm16_wav(p, 16000, 1, 16000));
    std::string b = bytes_of(p);
    ASSERT_GT(b.size(), 44u);
    b.replace(4, 4, std::string(4, '\0'));
    b.replace(40, 4, std::string(4, '\0'));
    ASSERT_TRUE(platform::write_private_file(p, b));
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

Json history(test::PageSession& page) {
    auto r = page.call_args("get_history_entries", Json{{"cursor", nullptr}, {"limit", 50}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("entries", Json::array());
}

// A link under a take's name and links under a recording meeting's track
// names, each to a WAV elsewhere with unset sizes; a real unfinished take
// beside them.
TEST(PlantedFiles, TheStartUpRecoveryWritesThroughNoLink) {
    const std::time_t now = std::time(nullptr);
    const std::string planted = "orvik-" + std::to_string(now - 300) + ".wav";
    const std::string real = "orvik-" + std::to_string(now - 200) + ".wav";
    const std::string meeting = "20250314-090500-ab12";
    fs::path victims;
    std::map<std::string, std::string> before;
    test::HeadlessProgram vokra(prepared([&](const fs::path& data) {
        victims = data.parent_path() / "elsewhere";
        fs::create_directories(victims);
        fs::create_directories(data / "recordings");
        for (const char* v : {"take.wav", "mic.wav", "system.wav"}) {
            write_unfinished_wav(victims / v);
            before[v] = bytes_of(victims / v);
        }
        fs::create_symlink(victims / "take.wav", data / "recordings" / planted);
        write_unfinished_wav(data / "recordings" / real);
        const fs::path dir = data / "moter" / meeting;
        fs::create_directories(dir);
        fs::create_symlink(victims / "mic.wav", dir / "mikrofon.wav");
        fs::create_symlink(victims / "system.wav", dir / "system.wav");
        const Json meta = {{"id", meeting},           {"tittel", "Planlegging"}, {"startet", 1741939500000},
                           {"varighet_s", 0.0},        {"status", {{"steg", "tar_opp"}}}};
        ASSERT_TRUE(platform::write_private_file(dir / "meta.json", meta.dump(2)));
    }));
    auto page = vokra.settled_page();
    ASSERT_TRUE(page);
    // The real take comes back as the one row; the meeting pass has run
    // once the meeting is no longer recording.
    ASSERT_TRUE(platform::testing::eventually([&] { return history(*page).size() == 1; }, 20s)) << history(*page);
    ASSERT_TRUE(platform::testing::eventually(
        [&] {
            auto list = page->call("sorvi_mote_list");
            return list.status == 200 && list.body.is_array() && list.body.size() == 1 &&
                   list.body[0]["status"]["steg"] != "tar_opp";
        },
        20s))
        << page->call("sorvi_mote_list").text;
    const Json rows = history(*page);
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["file_name"], "orvik-" + std::to_string(now - 200) + "-venter.wav");
    for (const auto& [name, bytes] : before) EXPECT_EQ(bytes_of(victims / name), bytes) << name << " was written";
    const fs::path recordings = vokra.data_dir() / "recordings";
    EXPECT_FALSE(fs::exists(fs::symlink_status(recordings / ("orvik-" + std::to_string(now - 300) + "-venter.wav"))));
    const std::string log = vokra.log();
    for (const std::string& name : {planted, std::string("mikrofon.wav"), std::string("system.wav")})
        EXPECT_NE(log.find(name + " alone: it is not a regular file"), std::string::npos) << name << "\n" << log;
}

// The support bundle into a folder the user chose, where a stranger planted
// links under the names the bundle would take this minute and the next.
TEST(PlantedFiles, TheSupportBundleIsANewPrivateFileNeverWrittenThroughALink) {
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page();
    ASSERT_TRUE(page);
    const fs::path folder = vokra.home() / "valgt";
    const fs::path victim = vokra.home() / "victim.txt";
    fs::create_directories(folder);
    ASSERT_TRUE(platform::write_private_file(victim, "the stranger's target\n"));
    std::vector<fs::path> links;
    for (std::time_t t = std::time(nullptr), end = t + 120; t <= end; t += 60) {
        std::tm local{};
        ::localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M", &local);
        links.push_back(folder / (std::string("vokra-logg-") + stamp + ".zip"));
        fs::create_symlink(victim, links.back());
    }
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        auto r = page->call_args("sorvi_send_logg", Json{{"mappe", folder.string()}});
        ASSERT_EQ(r.status, 200) << r.text;
        const std::string name = r.body.value("fil", "");
        EXPECT_TRUE(name.starts_with("vokra-logg-") && name.ends_with(".zip")) << name;
        names.insert(name);
        const fs::path zip = folder / name;
        EXPECT_TRUE(S_ISREG(mode_of(zip))) << name;
        EXPECT_EQ(mode_of(zip) & 0777, 0600u) << name;
        EXPECT_EQ(bytes_of(zip).substr(0, 2), "PK") << name;
    }
    EXPECT_EQ(names.size(), 2u) << "a second bundle replaced the first";
    EXPECT_EQ(bytes_of(victim), "the stranger's target\n");
    for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(l)) << l;
}

// A file elsewhere as its owner left it: bytes and mode.
struct Victim {
    fs::path path;
    std::string bytes;
    unsigned mode = 0;
    void note() {
        bytes = bytes_of(path);
        mode = mode_of(path);
    }
};

// Another program's SQLite database with a table of its own.
void write_other_database(const fs::path& p) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE theirs(x); INSERT INTO theirs VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

std::uint64_t links_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// A string member of an answer, or "" when the answer is not an object.
std::string member(const Json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

// What the program keeps under a planted name, driven by the page: a step
// that makes it write the file, and what the file then holds.
struct Planted {
    std::string name;  // under the data folder
    std::string own;   // what the program keeps instead
    bool sqlite = false;
};

const std::string kMeeting = "20250314-090500-ab12";
const std::string kNote = "aaaa1111bbbb2222cc";

// The files the program keeps in its data folder and writes at start or on
// a command: the log, the history database, the settings, the word list
// (its words and replacements), the dismissed suggestions, a note, the
// notes' record of deleted ones and a meeting's speaker names.
std::vector<Planted> planted_stores() {
    std::vector<Planted> out;
    for (const auto& [name, sqlite] : std::vector<std::pair<std::string, bool>>{
             {"logs/orvik.log", false},
             {"history.db", true},
             {"settings_store.json", false},
             {"dictionary.json", false},
             {"ordforslag-avvist.json", false},
             {"notater/uten-konto/n/" + kNote + ".json", false},
             {"notater/uten-konto/graver.json", false},
             {"moter/" + kMeeting + "/talernavn.json", false}})
        out.push_back({name, platform::kept_name(name, 1).string(), sqlite});
    return out;
}

// A finished meeting of the user's own.
void write_meeting(const fs::path& data) {
    const fs::path dir = data / "moter" / kMeeting;
    fs::create_directories(dir);
    const Json meta = {{"id", kMeeting},      {"tittel", "Planlegging"}, {"startet", 1741939500000},
                       {"varighet_s", 2.0},   {"status", {{"steg", "ferdig"}}}};
    ASSERT_TRUE(platform::write_private_file(dir / "meta.json", meta.dump(2)));
    ASSERT_TRUE(test::write_pcm16_wav(dir / "mikrofon.wav", 16000, 1, 32000));
}

// A meeting of the user's, and a link to a file elsewhere under every
// store's name (and, with `kept_too`, under its first kept name).
void plant_links(const fs::path& data, const std::vector<Planted>& planted, bool kept_too) {
    const fs::path victim = data.parent_path() / "victim";
    ASSERT_TRUE(platform::write_private_file(victim, "someone else's\n"));
    write_meeting(data);
    for (const auto& p : planted) {
        fs::create_directories((data / p.name).parent_path());
        fs::create_symlink(victim, data / p.name);
        if (kept_too) fs::create_symlink(victim, data / p.own);
    }
}

// Each store's write through the page: a setting, a word and a replacement,
// a dismissed suggestion, a note saved, a note deleted, a speaker named, and
// the support bundle.
void write_every_store(test::HeadlessProgram& vokra, test::PageSession& page) {
    EXPECT_EQ(page.call_args("change_theme_setting", Json{{"theme", "dark"}}).status, 200);
    for (const Json& entry : {Json{{"kind", "ord"}, {"written", "Vokra"}},
                              Json{{"kind", "erstatt"}, {"spoken", {"sorvi"}}, {"written", "Sørvi"}}}) {
        auto r = page.call_args("sorvi_dict_add", Json{{"entry", entry}});
        EXPECT_EQ(r.status, 200) << r.text;
    }
    auto dismissed = page.call_args("sorvi_dict_suggestion_dismiss", Json{{"word", "Orvik"}});
    EXPECT_EQ(dismissed.status, 200) << dismissed.text;
    auto saved = page.call_args("sorvi_notat_lagre", Json{{"id", kNote}, {"tekst", "Handleliste"}});
    EXPECT_EQ(saved.status, 200) << saved.text;
    auto made = page.call("sorvi_notat_ny");
    EXPECT_EQ(made.status, 200) << made.text;
    auto gone = page.call_args("sorvi_notat_slett", Json{{"id", member(made.body, "id")}});
    EXPECT_EQ(gone.status, 200) << gone.text;
    auto named = page.call_args("sorvi_mote_taler_navn", Json{{"id", kMeeting}, {"taler", "deg"}, {"navn", "Kari"}});
    EXPECT_EQ(named.status, 200) << named.text;
    auto bundle = page.call_args("sorvi_send_logg", Json{{"mappe", vokra.home().string()}});
    EXPECT_EQ(bundle.status, 200) << bundle.text;
}

// What the page reads back of every store's write (with `notes` notes in all).
void expect_every_write_read_back(test::PageSession& page, std::size_t notes = 1) {
    auto settings = page.call("get_app_settings");
    EXPECT_EQ(settings.body["theme"], "dark") << settings.text;
    auto words = page.call("get_sorvi_dictionary");
    EXPECT_NE(words.text.find("Vokra"), std::string::npos) << words.text;
    EXPECT_NE(words.text.find("Sørvi"), std::string::npos) << words.text;
    auto list = page.call("sorvi_notat_liste");
    EXPECT_EQ(list.body.size(), notes) << list.text;
    auto note = page.call_args("sorvi_notat_hent", Json{{"id", kNote}});
    EXPECT_EQ(member(note.body, "tekst"), "Handleliste") << note.text;
    auto suggestions = page.call("sorvi_dict_suggestions");
    EXPECT_EQ(suggestions.status, 200) << suggestions.text;
    auto meeting = page.call_args("sorvi_mote_get", Json{{"id", kMeeting}});
    EXPECT_EQ(meeting.status, 200) << meeting.text;
}

// Symbolic links, then hard links, under the names of every file the program
// keeps in its data folder, each to a file of someone else's; the page then
// writes each store. Every victim keeps its bytes and mode, every planted
// entry stays as it was planted, the warning is in the log and the program
// goes on with files of its own.
TEST(PlantedFiles, NoStoreIsEverWrittenThroughALink) {
    const std::vector<Planted> planted = planted_stores();
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard links" : "symbolic links");
        std::vector<Victim> victims;
        test::HeadlessProgram vokra(prepared([&](const fs::path& data) {
            const fs::path elsewhere = data.parent_path() / "elsewhere";
            fs::create_directories(elsewhere);
            write_meeting(data);
            for (const auto& p : planted) {
                Victim v;
                v.path = elsewhere / fs::path(p.name).filename();
                if (p.sqlite) {
                    write_other_database(v.path);
                } else {
                    ASSERT_TRUE(platform::write_private_file(v.path, "someone else's " + p.name + "\n"));
                }
                fs::permissions(v.path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
                v.note();
                fs::create_directories((data / p.name).parent_path());
                if (hard) {
                    fs::create_hard_link(v.path, data / p.name);
                } else {
                    fs::create_symlink(v.path, data / p.name);
                }
                victims.push_back(std::move(v));
            }
        }));
        auto page = vokra.settled_page();
        ASSERT_TRUE(page) << vokra.failure();
        write_every_store(vokra, *page);
        expect_every_write_read_back(*page);
        EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");

        const fs::path data = vokra.data_dir();
        const std::string log = bytes_of(data / "logs/orvik.vokra-kept.log");
        for (std::size_t i = 0; i < planted.size(); ++i) {
            const auto& p = planted[i];
            const auto& v = victims[i];
            const std::string now = bytes_of(v.path);
            EXPECT_TRUE(now == v.bytes) << p.name << " was written through: " << v.bytes.size() << " bytes, now "
                                        << now.size();
            EXPECT_EQ(mode_of(v.path), v.mode) << p.name;
            if (hard) {
                EXPECT_EQ(links_of(data / p.name), 2u) << p.name;
            } else {
                std::error_code ec;
                EXPECT_EQ(fs::read_symlink(data / p.name, ec), v.path) << p.name << " is no longer the planted link";
            }
            EXPECT_TRUE(S_ISREG(mode_of(data / p.own))) << p.own;
            EXPECT_EQ(links_of(data / p.own), 1u) << p.own;
            EXPECT_NE(log.find("Left " + (data / p.name).string() + " alone"), std::string::npos) << p.name << "\n" << log;
        }
        EXPECT_NE(bytes_of(data / "settings_store.vokra-kept.json").find("\"dark\""), std::string::npos);
        EXPECT_NE(bytes_of(data / "moter" / kMeeting / "talernavn.vokra-kept.json").find("Kari"), std::string::npos);
    }
}

// The user removes the planted links: at the next start the program's own
// files come back under their names, moved, not copied, and nothing the user
// stored is lost. Where the user put a file of their own under a name, that
// one is kept and the program's file beside it is left as it was.
TEST(PlantedFiles, OnceTheLinksAreGoneTheProgramsOwnFilesComeBackUnderTheirNames) {
    const std::vector<Planted> planted = planted_stores();
    test::HeadlessProgram first(prepared([&](const fs::path& data) { plant_links(data, planted, false); }));
    auto page = first.settled_page();
    ASSERT_TRUE(page) << first.failure();
    write_every_store(first, *page);
    ASSERT_EQ(first.quit()->to_string(), "exit status: 0");

    // The user's own dismissed list under its name, beside the program's.
    const std::string users_own = "[\"brukerens\"]";
    const std::string programs_own = bytes_of(first.data_dir() / "ordforslag-avvist.vokra-kept.json");
    test::HeadlessProgram again(prepared([&](const fs::path& data) {
        fs::copy(first.data_dir(), data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& p : planted) fs::remove(data / p.name);
        ASSERT_TRUE(platform::write_private_file(data / "ordforslag-avvist.json", users_own));
    }));
    auto back = again.settled_page();
    ASSERT_TRUE(back) << again.failure();
    expect_every_write_read_back(*back);
    // A deletion reads the record of deleted notes before it adds to it.
    auto made = back->call("sorvi_notat_ny");
    EXPECT_EQ(back->call_args("sorvi_notat_slett", Json{{"id", member(made.body, "id")}}).status, 200);
    ASSERT_EQ(again.quit()->to_string(), "exit status: 0");

    const fs::path data = again.data_dir();
    for (const auto& p : planted) {
        if (p.name == "ordforslag-avvist.json") continue;
        EXPECT_TRUE(S_ISREG(mode_of(data / p.name))) << p.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / p.own))) << p.own << " is still there";
    }
    EXPECT_NE(bytes_of(data / "moter" / kMeeting / "talernavn.json").find("Kari"), std::string::npos);
    EXPECT_EQ(bytes_of(data / "ordforslag-avvist.json"), users_own);
    EXPECT_EQ(bytes_of(data / "ordforslag-avvist.vokra-kept.json"), programs_own);
    EXPECT_NE(again.log().find("Kept " + (data / "ordforslag-avvist.json").string()), std::string::npos)
        << again.log();
}

// A note whose id is the other's with "-2" after it, as an earlier version
// named the file it kept beside a link: with a link under the first note's
// name, saving and deleting that note leave the second one as it was.
TEST(PlantedFiles, ANoteNamedLikeAKeptFileStaysTheUsersOwn) {
    const std::string first = kNote, second = kNote + "-2";
    test::HeadlessProgram before;
    auto page = before.settled_page();
    ASSERT_TRUE(page) << before.failure();
    for (const auto& [id, text] : {std::pair{first, "Første"}, std::pair{second, "Andre"}}) {
        auto saved = page->call_args("sorvi_notat_lagre", Json{{"id", id}, {"tekst", text}});
        ASSERT_EQ(saved.status, 200) << saved.text;
    }
    ASSERT_EQ(before.quit()->to_string(), "exit status: 0");

    const fs::path notes = "notater/uten-konto/n";
    test::HeadlessProgram vokra(prepared([&](const fs::path& data) {
        fs::copy(before.data_dir(), data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path victim = data.parent_path() / "victim.json";
        ASSERT_TRUE(platform::write_private_file(victim, "someone else's\n"));
        fs::remove(data / notes / (first + ".json"));
        fs::create_symlink(victim, data / notes / (first + ".json"));
    }));
    auto again = vokra.settled_page();
    ASSERT_TRUE(again) << vokra.failure();
    auto saved = again->call_args("sorvi_notat_lagre", Json{{"id", first}, {"tekst", "Ny tekst"}});
    ASSERT_EQ(saved.status, 200) << saved.text;
    const auto text_of = [&](const std::string& id) {
        return member(again->call_args("sorvi_notat_hent", Json{{"id", id}}).body, "tekst");
    };
    EXPECT_EQ(text_of(first), "Ny tekst");
    EXPECT_EQ(text_of(second), "Andre");
    EXPECT_EQ(again->call("sorvi_notat_liste").body.size(), 2u);
    EXPECT_NE(bytes_of(vokra.data_dir() / notes / (second + ".json")).find("Andre"), std::string::npos);

    auto gone = again->call_args("sorvi_notat_slett", Json{{"id", first}});
    ASSERT_EQ(gone.status, 200) << gone.text;
    EXPECT_EQ(text_of(second), "Andre");
    auto left = again->call("sorvi_notat_liste");
    ASSERT_EQ(left.body.size(), 1u) << left.text;
    EXPECT_EQ(left.body[0]["id"], second);
    EXPECT_EQ(bytes_of(vokra.data_dir().parent_path() / "victim.json"), "someone else's\n");
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
}

// Links under every store's name and under its first kept name: the
// program keeps each store under the next kept name and reads it back.
// Then the files as an earlier version left them, "<stem>-3<ext>" once the
// links under the name and "<stem>-2<ext>" are gone: each comes back under
// its name, and a note of the user's named like such a file stays theirs.
TEST(PlantedFiles, StoresKeptUnderAnyNameComeBackUnderTheirOwn) {
    const std::vector<Planted> planted = planted_stores();
    test::HeadlessProgram chained(prepared([&](const fs::path& data) { plant_links(data, planted, true); }));
    auto page = chained.settled_page();
    ASSERT_TRUE(page) << chained.failure();
    write_every_store(chained, *page);
    expect_every_write_read_back(*page);
    ASSERT_EQ(chained.quit()->to_string(), "exit status: 0");
    for (const auto& p : planted)
        EXPECT_TRUE(S_ISREG(mode_of(chained.data_dir() / platform::kept_name(p.name, 2)))) << p.name;

    const std::string users_note = kNote + "-5";
    test::HeadlessProgram earlier(prepared([&](const fs::path& data) {
        fs::copy(chained.data_dir(), data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& p : planted) {
            const fs::path name = data / p.name;
            fs::remove(name);
            fs::remove(data / p.own);
            const fs::path kept = data / platform::kept_name(p.name, 2);
            const fs::path old = name.parent_path() / (name.stem().string() + "-3" + name.extension().string());
            for (const char* c : {"", "-wal", "-shm", "-journal"})
                if (fs::exists(kept.string() + c)) fs::rename(kept.string() + c, old.string() + c);
        }
        const Json note = {{"id", users_note}, {"tekst", "Brukerens"}, {"opprettet", 1}, {"endret", 1}};
        ASSERT_TRUE(platform::write_private_file(data / "notater/uten-konto/n" / (users_note + ".json"), note.dump()));
    }));
    auto back = earlier.settled_page();
    ASSERT_TRUE(back) << earlier.failure();
    expect_every_write_read_back(*back, 2);
    auto note = back->call_args("sorvi_notat_hent", Json{{"id", users_note}});
    EXPECT_EQ(member(note.body, "tekst"), "Brukerens") << note.text;
    // A deletion reads the record of deleted notes before it adds to it.
    auto made = back->call("sorvi_notat_ny");
    EXPECT_EQ(back->call_args("sorvi_notat_slett", Json{{"id", member(made.body, "id")}}).status, 200);
    ASSERT_EQ(earlier.quit()->to_string(), "exit status: 0");
    const fs::path data = earlier.data_dir();
    for (const auto& p : planted) {
        const fs::path name = data / p.name;
        EXPECT_TRUE(S_ISREG(mode_of(name))) << p.name;
        EXPECT_FALSE(fs::exists(name.parent_path() / (name.stem().string() + "-3" + name.extension().string())))
            << p.name;
    }
    EXPECT_NE(bytes_of(data / "moter" / kMeeting / "talernavn.json").find("Kari"), std::string::npos);
    EXPECT_NE(bytes_of(data / "notater/uten-konto/n" / (users_note + ".json")).find("Brukerens"), std::string::npos);
}

// The data folders a user may lead elsewhere (a synced folder): each is
// followed, the log says once where its files go, and the files are there.
TEST(PlantedFiles, ADataFolderThatIsALinkIsFollowedAndTheLogSaysWhere) {
    const std::vector<std::string> folders = {"logs", "notater", "mcp", "moter"};
    fs::path elsewhere;
    test::HeadlessProgram vokra(prepared([&](const fs::path& data) {
        elsewhere = data.parent_path() / "synced";
        write_meeting(data);
        for (const auto& f : folders) {
            fs::create_directories(elsewhere / f);
            if (fs::exists(data / f)) {
                fs::rename(data / f, elsewhere / "moved");
                fs::remove_all(elsewhere / f);
                fs::rename(elsewhere / "moved", elsewhere / f);
            }
            fs::create_symlink(elsewhere / f, data / f);
        }
    }));
    auto page = vokra.settled_page();
    ASSERT_TRUE(page) << vokra.failure();
    auto saved = page->call_args("sorvi_notat_lagre", Json{{"id", kNote}, {"tekst", "Handleliste"}});
    EXPECT_EQ(saved.status, 200) << saved.text;
    auto named = page->call_args("sorvi_mote_taler_navn", Json{{"id", kMeeting}, {"taler", "deg"}, {"navn", "Kari"}});
    EXPECT_EQ(named.status, 200) << named.text;
    const fs::path data = vokra.data_dir();
    ASSERT_TRUE(platform::testing::eventually(
        [&] { return vokra.log().find("The folder " + (data / "moter").string()) != std::string::npos; }, 20s))
        << vokra.log();
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
    const std::string log = bytes_of(elsewhere / "logs" / "orvik.log");
    for (const auto& f : folders) {
        const std::string line = "The folder " + (data / f).string() + " is a symbolic link: its files are kept in " +
                                 fs::canonical(elsewhere / f).string();
        const auto at = log.find(line);
        EXPECT_NE(at, std::string::npos) << f << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << f << " said twice";
        EXPECT_TRUE(fs::is_symlink(data / f)) << f;
    }
    EXPECT_NE(bytes_of(elsewhere / "notater/uten-konto/n" / (kNote + ".json")).find("Handleliste"), std::string::npos);
    EXPECT_NE(bytes_of(elsewhere / "moter" / kMeeting / "talernavn.json").find("Kari"), std::string::npos);
}

}  // namespace
