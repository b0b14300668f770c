#pragma once
// A role of the test program as a process of its own (the test program
// started again with the role's arguments): up once it has made its file,
// killed and reaped at the end.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/spawn.h"

namespace road {

class RoleChild {
public:
    // `what` names it in why(); `stderr_file` keeps what it printed.
    RoleChild(const std::string& what, const std::vector<std::string>& argv, const std::filesystem::path& file,
              const std::filesystem::path& stderr_file, const platform::testing::EnvChanges& env = {});
    ~RoleChild();
    RoleChild(const RoleChild&) = delete;
    RoleChild& operator=(const RoleChild&) = delete;
    bool ok() const { return pid_ > 0 && why_.empty(); }
    const std::string& why() const { return why_; }

private:
    pid_t pid_ = -1;
    std::string why_;
};

}  // namespace road
