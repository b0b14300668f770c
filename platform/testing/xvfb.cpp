/*
 * Runs a private Xvfb server and points DISPLAY at it for as long as the object lives. The server
 * picks a free display number and reports it through a pipe, and start() returns an object only
 * after a connection to that display has worked. DISPLAY belongs to the whole process, so nested
 * instances must end in reverse order to restore it properly.
 */
#include "platform/testing/xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace platform::testing {

std::unique_ptr<Xvfb> Xvfb::start(std::string* why) {
    auto fail = [&](std::string text) -> std::unique_ptr<Xvfb> {
        if (why) *why = std::move(text);
        return nullptr;
    };
    int fds[2];
    if (::pipe(fds) != 0) return fail("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-nolisten", "tcp", "-screen", "0",
                                     "1024x768x24", "-noreset"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawnp returns the error code itself instead of setting errno.
    if (rc != 0) {
        ::close(fds[0]);
        return fail(std::string("Xvfb could not be started: ") + std::strerror(rc));
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The ten seconds apply to each byte. With the parent's write end closed, a server that exits
    // early causes end of file, which ends the loop at once.
    while (::poll(&p, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return fail("Xvfb did not report a display");
    }
    // From here the object owns the process, so the failure return below also stops the server and
    // restores DISPLAY through the destructor.
    std::unique_ptr<Xvfb> x(new Xvfb());
    x->pid_ = pid;
    x->display_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) {
        x->had_display_ = true;
        x->previous_display_ = old;
    }
    ::setenv("DISPLAY", x->display_.c_str(), 1);
    if (Display* d = XOpenDisplay(x->display_.c_str())) XCloseDisplay(d);
    else return fail("Xvfb does not answer on " + x->display_);
    return x;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (had_display_) ::setenv("DISPLAY", previous_display_.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

}  // namespace platform::testing
