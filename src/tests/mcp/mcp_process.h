/*
 * Starts the program as a child with pipes on its standard input and output, so a test can talk to
 * it as a client would. A test checks started(), sends bytes and takes answers with line();
 * closing the input then tells the child that no more will come, after which rest() and wait()
 * collect the remaining output and the exit code. Bytes read past a newline stay in buf_, which
 * line() and rest() share. The exit status is kept once collected, so the destructor kills only a
 * child nobody has waited for.
 */
#pragma once
// The built program as a tool server, on pipes: lines in, answers out.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace mcp_test {

class McpProcess {
public:
    explicit McpProcess(const std::filesystem::path& data) {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write
        // end of its own input, close_input() would never give it end of file.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string d = data.string();
        std::vector<std::string> args = {VOKRA_EXE, "--mcp", "--mcp-data", d};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets just these two variables, so the tester's own environment cannot affect
        // the answers.
        std::vector<std::string> env_s = {"TZ=Europe/Oslo", "HOME=" + d};
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, VOKRA_EXE, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~McpProcess() {
        close_input();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    bool send(std::string_view bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // A pipe may take only part of the bytes, so the loop goes on from where the last
            // write stopped.
            ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
            if (n <= 0) return false;
            off += std::size_t(n);
        }
        return true;
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // The next answer line (without its newline); none at the end or after 10 s.
    std::optional<std::string> line() {
        while (true) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            // The limit starts anew with each wait for more bytes.
            if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, std::size_t(n));
        }
    }
    // Everything left on standard output.
    std::string rest() {
        std::string all = buf_;
        buf_.clear();
        while (auto l = line()) all += *l + "\n";
        // Adds a last piece that has no newline.
        all += buf_;
        buf_.clear();
        return all;
    }
    int wait() {
        if (!status_) {
            int ws = 0;
            ::waitpid(pid_, &ws, 0);
            // Death by signal is given as the shell does it, so SIGKILL (9) gives 137.
            status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
    std::optional<int> status_;
};

}  // namespace mcp_test
