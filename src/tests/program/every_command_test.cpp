// Every command of the catalogue called against the real headless program,
// through its page shell with the window's token, as a page would, with what
// a faulty page can send: no arguments, blank ones, and each argument of
// the wrong type (the others plausible, so that the later ones are reached
// too). Every call must be answered, once, with JSON, and none may end the
// program or hang it.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "command_frame/handler.h"
#include "headless_program.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Commands whose purpose is to end this process (a restart): not called.
const std::set<std::string_view> kEndsTheProcess = {"sorvi_start_pa_nytt"};

// A value the argument's type reads, as a page would send it.
Json plausible(const command_frame::Param& p) {
    const std::string_view t = p.type;
    if (p.optional) return nullptr;
    if (t == "string") return "";
    if (t == "bool") return false;
    if (t == "u64" || t == "u32" || t == "u16" || t == "usize" || t == "i64" || t == "f64" || t == "f32") return 0;
    return Json::object();
}

// What a faulty page may put in an argument's place.
const Json kWrong[] = {
    42, -1, 1.5, 1e308, Json(18446744073709551615ull), Json(std::numeric_limits<std::int64_t>::min()),
    "x", std::string("\0x", 2), true, nullptr, Json::array(), Json::object(), Json::array({1, "a", nullptr}),
    Json{{"a", Json{{"b", Json::array()}}}}, std::string(100000, 'a'), "../../../../etc/passwd",
};

struct Call {
    std::string name, body;
};

// Calls seen to end the program from outside, as they were made.
const Call kSeen[] = {
    {"sorvi_copy", R"({"text":"abc"})"},
    {"sorvi_copy", R"({"text":""})"},
    {"sorvi_mappe_navn", R"({"id":7,"navn":"Kunder"})"},
    {"sorvi_mappe_navn", R"({"id":{"a":1},"navn":"Kunder"})"},
};

std::vector<Call> calls_for(const command_frame::Command& c) {
    std::vector<Call> out;
    const std::string name(c.name);
    for (const auto& seen : kSeen)
        if (seen.name == name) out.push_back(seen);
    for (const char* body : {"{}", "null", "[]", "\"x\"", "7"}) out.push_back({name, body});
    std::vector<const command_frame::Param*> args;
    for (const auto& p : c.params)
        if (p.kind == command_frame::Param::Kind::arg) args.push_back(&p);
    if (args.empty()) return out;
    Json blank = Json::object(), base = Json::object();
    for (const auto* p : args) {
        blank[std::string(p->key)] = "";
        base[std::string(p->key)] = plausible(*p);
    }
    out.push_back({name, blank.dump()});
    out.push_back({name, base.dump()});
    for (const auto* p : args)
        for (const auto& w : kWrong) {
            Json body = base;
            body[std::string(p->key)] = w;
            out.push_back({name, body.dump()});
            Json missing = base;
            missing.erase(std::string(p->key));
            out.push_back({name, missing.dump()});
        }
    return out;
}

TEST(EveryCommand, MissingBlankAndWrongTypedArgumentsAreAnsweredAndNeverEndTheProgram) {
    // A call that ends the program is noted and the program started again,
    // so that one run names every such call, not only the first.
    std::unique_ptr<test::HeadlessProgram> vokra;
    std::unique_ptr<test::PageSession> page;
    std::string ended_err;
    auto start = [&] {
        page.reset();
        vokra = std::make_unique<test::HeadlessProgram>();
        if (!vokra->wait_for_window()) return false;
        page = vokra->open_page();
        return page != nullptr;
    };
    ASSERT_TRUE(start()) << vokra->failure();

    std::vector<std::string> faults;
    for (const auto& command : command_frame::command_table()) {
        if (kEndsTheProcess.contains(command.name)) continue;
        for (const auto& call : calls_for(command)) {
            const auto r = page->call(call.name, call.body, 30s);
            const std::string what = call.name + " " + call.body.substr(0, 120);
            // A call left unanswered by a program that is going down is its end, not a hang.
            if (const auto st = r.status == 0 ? vokra->wait(3s) : std::nullopt; st || !vokra->running()) {
                faults.push_back(what + ": the program ended (" + (st ? st->to_string() : "?") + ")");
                ended_err += "--- after " + what + ":\n" + vokra->err();
                ASSERT_TRUE(start()) << vokra->failure();
                continue;
            }
            if (r.status == 0) faults.push_back(what + ": no answer within 30 s");
            else if (r.status != 200 && r.status != 400)
                faults.push_back(what + ": answered " + std::to_string(r.status));
            else if (r.body.is_discarded())
                faults.push_back(what + ": an answer that is not JSON: " + r.text.substr(0, 200));
        }
    }
    for (const auto& f : faults) ADD_FAILURE() << f;
    const auto st = vokra->quit();
    EXPECT_TRUE(st && st->to_string() == "exit status: 0") << (st ? st->to_string() : "still running") << vokra->err();
    if (!ended_err.empty()) std::fprintf(stderr, "stderr of the programs that ended:\n%s\n", ended_err.c_str());
}

}  // namespace

// A value far longer than any a page means, in each argument's place (the
// others plausible), and in the page shell's own services: a refusal quotes
// at most a short prefix of it, never cut inside a character, and says the
// rest of what it has to say.
TEST(EveryCommand, ARefusalQuotesOnlyAShortPrefixOfALongValue) {
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page();
    ASSERT_TRUE(page) << vokra.failure();
    // One odd byte first, so that a cut by bytes would fall inside a character.
    std::string value = "x";
    while (value.size() < (1u << 16)) value += "øå";
    // More of the value than any refusal may quote.
    const std::string quoted_too_much = value.substr(0, 1 + 2 * 300);

    struct Call {
        std::string name;
        Json args;
    };
    std::vector<Call> calls = {
        {"plugin:path|resolve_directory", {{"directory", value}}},
        {"plugin:path|resolve_directory", {{"directory", "AppData"}, {"path", Json::array({value})}}},
        {"plugin:window|is_visible", {{"label", value}}},
        {"plugin:event|emit_to", {{"target", value}, {"event", "x"}}},
        {"plugin:fs|read_text_file", {{"path", value}}},
        {"plugin:opener|open_url", {{"url", value}}},
    };
    for (const auto& command : command_frame::command_table()) {
        if (kEndsTheProcess.contains(command.name)) continue;
        Json base = Json::object();
        for (const auto& p : command.params)
            if (p.kind == command_frame::Param::Kind::arg) base[std::string(p.key)] = plausible(p);
        for (const auto& p : command.params) {
            if (p.kind != command_frame::Param::Kind::arg) continue;
            Json args = base;
            args[std::string(p.key)] = value;
            calls.push_back({std::string(command.name), std::move(args)});
        }
    }
    std::size_t refused = 0;
    for (const auto& c : calls) {
        std::string key;
        for (const auto& [k, v] : c.args.items())
            if (v == value || (v.is_array() && v.size() == 1 && v[0] == value)) key = k;
        SCOPED_TRACE(c.name + " " + key);
        const auto r = page->call_args(c.name, c.args, 30s);
        ASSERT_NE(r.status, 0) << "no answer\n" << vokra.failure();
        if (r.status == 200) continue;
        ++refused;
        ASSERT_TRUE(r.body.is_string()) << r.text.substr(0, 300);
        const std::string text = r.body.get<std::string>();
        EXPECT_LT(text.size(), 2000u) << text.substr(0, 300);
        EXPECT_EQ(text.find(quoted_too_much), std::string::npos) << text.substr(0, 300);
        EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text.substr(0, 300);  // U+FFFD: a cut character
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}
