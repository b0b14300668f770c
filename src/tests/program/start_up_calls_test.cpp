// The first moments of a start, as a page meets them: the calls a page makes
// as soon as its window exists are answered once the set-up is done (never
// refused because a manager is not there yet), and what the program sends
// the window before the page listens reaches the page when it does.
#include <gtest/gtest.h>

#include <future>

#include "headless_program.h"

namespace {

using namespace std::chrono_literals;

// What a page asks for on load, each needing a manager the set-up makes.
const std::pair<const char*, const char*> kOnLoad[] = {
    {"get_history_entries", "{}"},       {"sorvi_get_stats", R"({"days":7})"},
    {"get_model_load_status", "{}"},     {"get_current_model", "{}"},
    {"get_available_models", "{}"},      {"is_recording", "{}"},
    {"sorvi_oppdatering_status", "{}"},  {"get_latency_summary", "{}"},
    {"sorvi_kontakt", "{}"},             {"sorvi_notat_liste", "{}"},
    {"get_sorvi_dictionary", "{}"},      {"sorvi_mote_list", "{}"},
    {"get_secure_input_status", "{}"},   {"sorvi_kalender_status", "{}"},
};

TEST(StartUpCalls, APageThatAsksAsSoonAsItsWindowExistsGetsAnswers) {
    test::HeadlessProgram vokra;
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto page = vokra.open_page();
    ASSERT_TRUE(page);
    std::vector<std::future<test::PageSession::Reply>> replies;
    for (const auto& [name, body] : kOnLoad)
        replies.push_back(std::async(std::launch::async, [&page, name, body] { return page->call(name, body, 20s); }));
    for (size_t i = 0; i < replies.size(); ++i) {
        const auto r = replies[i].get();
        const std::string name = kOnLoad[i].first;
        EXPECT_NE(r.status, 0) << name << " got no answer";
        EXPECT_EQ(r.text.find("state not managed"), std::string::npos) << name << ": " << r.text;
        EXPECT_EQ(r.status, 200) << name << ": " << r.text;
    }
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

// The always-on microphone cannot open without a sound server: the set-up
// tells the page ("microphone-unavailable") long before a page listens.
TEST(StartUpCalls, AnEventSentBeforeThePageListensReachesItWhenItDoes) {
    test::HeadlessProgram::Options o;
    o.prepare = [](const std::filesystem::path& data) {
        ASSERT_TRUE(platform::write_private_file(data / "settings_store.json",
                                                 R"({"settings":{"always_on_microphone":true}})"));
    };
    test::HeadlessProgram vokra(o);
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto page = vokra.open_page();
    ASSERT_TRUE(page);
    // Long after the set-up told the page, which has not listened yet.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (page->call("get_history_entries").status != 200 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(vokra.log().find("The always-on microphone could not be opened"), std::string::npos) << vokra.log();
    std::this_thread::sleep_for(200ms);

    page->listen();
    ASSERT_TRUE(page->wait_open());
    ASSERT_TRUE(page->wait_event([](const auto& e) { return e["event"] == "microphone-unavailable"; }, 5s))
        << "events: " << nlohmann::json(page->events()).dump();
    const auto events = page->events();
    const auto n = std::count_if(events.begin(), events.end(),
                                 [](const auto& e) { return e["event"] == "microphone-unavailable"; });
    EXPECT_EQ(n, 1) << "handed over once";
    for (const auto& e : events) {
        if (e["event"] == "microphone-unavailable") { EXPECT_TRUE(e["payload"]["error"].is_string()) << e.dump(); }
    }

    // The next page of the window (a reload) does not get it again.
    page->stop_events();
    page->listen();
    ASSERT_TRUE(page->wait_open());
    ASSERT_EQ(page->call("get_history_entries").status, 200);
    for (const auto& e : page->events()) EXPECT_NE(e["event"], "microphone-unavailable") << "given twice";
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace

// A recordings folder no take can be written into (here a file in its
// place) is told at start-up, before any take, with the folder and why.
TEST(StartUpCalls, ARecordingsFolderThatCannotBeWrittenIsToldBeforeTheFirstTake) {
    test::HeadlessProgram::Options o;
    o.prepare = [](const std::filesystem::path& data) {
        ASSERT_TRUE(platform::write_private_file(data / "recordings", "not a folder"));
    };
    test::HeadlessProgram vokra(o);
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->wait_event([](const auto& e) { return e["event"] == "recordings-unwritable"; }, 10s))
        << "events: " << nlohmann::json(page->events()).dump() << "\n" << vokra.log();
    for (const auto& e : page->events()) {
        if (e["event"] != "recordings-unwritable") continue;
        EXPECT_EQ(e["payload"]["folder"], (vokra.data_dir() / "recordings").string()) << e.dump();
        EXPECT_EQ(e["payload"]["error"], "Not a directory") << e.dump();
        EXPECT_EQ(e["payload"]["kind"], "ikke_mappe") << e.dump();
    }
    EXPECT_NE(vokra.log().find("cannot be written (Not a directory); takes are kept in memory only"), std::string::npos)
        << vokra.log();
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}
