/*
 * Decides from /proc whether a process group still has a member that is not a zombie, using a
 * parser that returns the part of a stat line after the command name.
 */
#include "platform/base/proc_stat.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {

std::optional<std::string> stat_fields(const std::string& path) {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name may itself hold ')' or spaces, so the last ')' ends it: "7 (a) b) S 1 7"
    // gives "S 1 7".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto from = line.find_first_not_of(' ', close + 1);
    if (from == std::string::npos) return std::nullopt;
    return line.substr(from);
}

bool process_group_runs(pid_t group) {
    // EPERM means the group exists but may not be signalled, so the scan goes on.
    if (::kill(-group, 0) != 0 && errno != EPERM) return false;
    DIR* proc = ::opendir("/proc");
    // Without /proc the signal probe is the sole evidence, and it found the group.
    if (proc == nullptr) return true;
    bool live = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const auto fields = stat_fields(std::string("/proc/") + e->d_name + "/stat");
        if (!fields) continue;
        std::istringstream rest(*fields);
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        // A zombie still answers the signal probe, so its state has to be checked here.
        if (pgrp == group && state != 'Z') {
            live = true;
            break;
        }
    }
    ::closedir(proc);
    return live;
}

}  // namespace platform
