/*
 * Checks the data and log folders worked out for an application name, with each environment passed
 * in as an argument.
 */
#include "platform/shell/paths.h"

#include <gtest/gtest.h>

namespace {

using platform::system::FakeEnvironment;

TEST(ShellPaths, DataFolderFollowsXdgThenHome) {
    struct Case {
        FakeEnvironment env;
        std::optional<std::string> want;
    };
    // An empty or relative XDG_DATA_HOME counts as unset: "rel/share" with HOME=/home/u still
    // gives /home/u/.local/share/no.vokra.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}}, "/x/share/no.vokra"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/no.vokra"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/no.vokra"},
        {{{"XDG_DATA_HOME", "rel/share"}, {"HOME", "/home/u"}}, "/home/u/.local/share/no.vokra"},
        {{}, std::nullopt},
        {{{"HOME", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = platform::shell::app_data_dir(c.env, "no.vokra");
        if (c.want) {
            // Fatal, because the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << *c.want;
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
    FakeEnvironment home{{"HOME", "/home/u"}};
    EXPECT_EQ(*platform::shell::app_log_dir(home, "no.vokra"), "/home/u/.local/share/no.vokra/logs");
    // HOME is usable here, so the name alone causes the refusal: joined on, "../x" would land in
    // /home/u/.local/x, outside the share folder.
    EXPECT_FALSE(platform::shell::app_data_dir(home, "../x").has_value());
}

}  // namespace
