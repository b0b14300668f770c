// The assistants' own SDK against the built program.
#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "run_process.h"

namespace {

using namespace mcp_test;

// The checks on listing, calling and being cut off are left to the script run by node; this test
// lays out the data and sees the exit status. The script is told where the SDK, the program and
// the data folder are, and which meeting to use.
TEST(McpSdkClient, TheSdkConnectsListsCallsAndIsCutOffWithLocalAccess) {
    const fs::path sdk = VOKRA_MCP_SDK;
    ASSERT_TRUE(fs::exists(sdk / "package.json")) << "run tools/setup.sh: " << sdk;
    DataFolder f;
    sorvi::mote::referat::Referat r;
    r.sammendrag = "Vi ble enige om budsjettet.";
    r.beslutninger = {punkt("Budsjett for 2026", "Kari")};
    auto dir = f.meeting("moote-sdk-0001", kNov13, "Budsjettmøte", "u1", "Kari\nOla", "m1", r);
    write_text(dir / "transkript.txt", "[S0001 ~00:00] Hei.\n");
    f.meeting("moote-sdk-0002", kNov13 - kHour, "Planlegging");
    f.folders(R"([{"id":"m1","navn":"Økonomi","opprettet":1}])");
    auto run = test::run_process(VOKRA_NODE, {"node", VOKRA_MCP_SDK_SCRIPT, sdk.string(), VOKRA_EXE,
                                                   f.data().string(), "moote-sdk-0001"});
    // The script's own output is the one trace of which step failed, so both streams go into the
    // message.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
