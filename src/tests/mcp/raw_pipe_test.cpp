// The built program as a tool server, fed bytes the assistants' SDK never
// sends: framing at the line limit, invalid UTF-8, batches, notifications,
// the peer's own answers, and local access switched off mid-run.
#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "mcp/mcp_process.h"
#include "sorvi/mcp/server.h"

namespace {

using namespace mcp_test;
using Json = nlohmann::json;

// The filler is line_bytes less the head and the tail, 29 + 2 bytes: asking for 40 gives nine a's.
// The newline is not counted, so a caller that wants the whole line at a given size asks for one
// byte less. Below 31 the unsigned subtraction wraps and the string constructor throws.
std::string padded_ping(std::size_t line_bytes) {
    // {"id":1,"method":"ping","x":"aaaa..."} of exactly line_bytes bytes.
    const std::string head = R"({"id":1,"method":"ping","x":")", tail = R"("})";
    return head + std::string(line_bytes - head.size() - tail.size(), 'a') + tail;
}

struct RawPipe : ::testing::Test {
    DataFolder f;
    // All the lines at once, input closed; the answers and the exit status.
    std::pair<std::vector<std::string>, int> run(const std::string& input) {
        // EXPECT and not ASSERT below, since an ASSERT returns without a value and cannot stand in
        // a function that returns one.
        McpProcess p(f.data());
        EXPECT_TRUE(p.started());
        p.send(input);
        // The end of input must come before the reading: it is what ends the program, and with it
        // the answers that the loop collects until line() has no more.
        p.close_input();
        std::vector<std::string> out;
        while (auto l = p.line()) out.push_back(*l);
        return {out, p.wait()};
    }
};

// A request gets an answer when it carries an id, even a null one. A call without an id is a
// notification and gives no line, and an id with a result or an error is an answer from the peer.
// An id with neither those nor a text method is an invalid request.
TEST_F(RawPipe, MessagesAnsweredOrIgnoredLineByLine) {
    struct Case {
        std::string input;
        std::vector<std::string> out;
    };
    const std::string ok1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    // A batch of nothing but notifications gives no line at all, while a mixed batch gives an
    // array of the answers that exist: three entries, one a ping, give one. The case without a
    // newline has to stay last, or the next case's input would run on in the same line.
    const std::vector<Case> cases = {
        {R"({"method":"notifications/initialized"})" "\n" R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_folders"}})" "\n", {}},
        {R"({"id":7,"result":{}})" "\n" R"({"id":7,"error":{"code":1,"message":"x"}})" "\n", {}},
        {R"({"id":7})" "\n", {R"({"error":{"code":-32600,"message":"invalid request"},"id":7,"jsonrpc":"2.0"})"}},
        {R"({"id":7,"method":5})" "\n", {R"({"error":{"code":-32600,"message":"invalid request"},"id":7,"jsonrpc":"2.0"})"}},
        {R"({"id":null,"method":"ping"})" "\n", {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
        {" \t \n[]\n" R"([{"method":"a"},{"method":"b"}])" "\n", {}},
        {R"([{"id":1,"method":"ping"},{"method":"x"},5])" "\n", {"[" + ok1 + "]"}},
        {"{\n{}{}\n", {R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"}},
        {R"({"id":2,"method":"nope"})" "\n", {R"({"error":{"code":-32601,"message":"method not found"},"id":2,"jsonrpc":"2.0"})"}},
        {"5\n\"x\"\n", {}},
        {R"({"id":1,"method":"ping"})", {ok1}},  // the last line, without a newline
    };
    // The server keeps nothing between lines: one run serves every case.
    std::string input;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        input += c.input;
        want.insert(want.end(), c.out.begin(), c.out.end());
    }
    // The whole list is compared in order, so an answer to a line that should be silent shows up
    // as a shift of all that follow it.
    auto [out, status] = run(input);
    EXPECT_EQ(out, want);
    EXPECT_EQ(status, 0);
}

TEST_F(RawPipe, TheLineLimitIsAMebibyteWithItsNewline) {
    const std::string ok1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const std::string too_large = R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})";
    const std::size_t limit = sorvi::mcp::server::kLineLimit;
    // With a limit of 100, 99 bytes and a newline would pass and 100 and a newline would not. The
    // small ping after the refused line shows that reading resumes at the next line. The last
    // input has no newline and spans several limits, yet must give one refusal and not one per
    // limit.
    auto [out, status] = run(padded_ping(limit - 1) + "\n" + padded_ping(limit) + "\n" + R"({"id":1,"method":"ping"})" "\n" +
                             padded_ping(3 * limit + 17));
    EXPECT_EQ(out, (std::vector<std::string>{ok1, too_large, ok1, too_large}));
    EXPECT_EQ(status, 0);
}

TEST_F(RawPipe, InvalidUtf8ReachesTheToolsAsReplacementCharacters) {
    // The title holds U+FFFD itself, so the query's stray byte matches once it has been replaced
    // by that character. The literals are split before "an" because the a would otherwise be read
    // as one more hex digit of the escape.
    f.meeting("moote-utf8-1", kNov13, "Pl\xef\xbf\xbd" "an");
    auto [out, status] = run("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"search_meetings\","
                             "\"arguments\":{\"query\":\"pl\xff" "an\"}}}\n");
    ASSERT_EQ(out.size(), 1u);
    const Json a = Json::parse(out[0]);
    EXPECT_EQ(a["result"]["structuredContent"]["results"].size(), 1u) << out[0];
    EXPECT_EQ(status, 0);
}

TEST_F(RawPipe, LocalAccessOffEndsTheRunAtTheNextLine) {
    McpProcess p(f.data());
    ASSERT_TRUE(p.send(R"({"id":1,"method":"ping"})" "\n"));
    // Waiting for the answer makes sure the first line was handled while access was still on;
    // otherwise the switch below could overtake it.
    EXPECT_TRUE(p.line().has_value());
    f.set_local(false);
    // An empty line asks for nothing, yet it is enough to make the program look at the switch
    // again. It must then exit with 0 and write nothing more.
    ASSERT_TRUE(p.send("\n"));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.rest(), "");

    McpProcess off(f.data());
    // The input is neither written to nor closed here, so a program that waited for a line would
    // not get to its exit.
    EXPECT_EQ(off.wait(), 0);  // off at start: nothing is read
}

}  // namespace
