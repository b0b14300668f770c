#pragma once
// For tests: xclip as another X client. XclipOwner holds the CLIPBOARD
// selection (or the PRIMARY one: what the user last selected) with a text
// (or data of one type) (in the foreground, stopped by its pid when the
// object goes); xclip_out reads what the selection holds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::testing {

// The selection's text as xclip reads it ("" when there is none); `target`
// names another target ("TARGETS", a marker type); `selection` is
// "clipboard" or "primary".
inline std::string xclip_out(const std::string& target = {}, const std::string& selection = "clipboard") {
    std::string cmd = "xclip -selection " + selection + " -o";
    if (!target.empty()) cmd += " -t '" + target + "'";
    cmd += " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class XclipOwner {
public:
    // `type` names the one target it offers ("image/png", "text/html");
    // none: text.
    explicit XclipOwner(const std::string& text, const std::string& type = {}, const std::string& selection = "clipboard") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<const char*> argv = {"xclip", "-selection", selection.c_str(), "-i", "-quiet"};
        if (!type.empty()) argv.insert(argv.end(), {"-t", type.c_str()});
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "xclip", &fa, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        (void)!::write(fds[1], text.data(), text.size());
        ::close(fds[1]);
        // It owns the selection once it answers with the text.
        for (int i = 0; i < 400 && pid_ > 0 && xclip_out(type, selection) != text; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~XclipOwner() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XclipOwner(const XclipOwner&) = delete;
    XclipOwner& operator=(const XclipOwner&) = delete;
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace platform::testing
