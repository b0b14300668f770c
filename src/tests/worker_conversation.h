/*
 * Starts a worker executable with its three standard streams piped and lets a test exchange
 * protocol frames with it in step: one call writes a request, another blocks until the next reply
 * is read. From the start a background thread gathers standard error into a string guarded by a
 * mutex, so the worker cannot stall on a full error pipe while the test waits for a reply. Closing
 * the input tells the worker to end; waiting for its exit closes the input first. A reply that
 * cannot be read is recorded as a test failure and replaced by a made-up Error, so the calling
 * test can carry on.
 */
#pragma once
// Talks to a worker process frame by frame, as its supervisor would, and
// collects its standard error.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_supervisor/protocol.h"
#include "platform/system/process.h"

namespace test {

class WorkerConversation {
public:
    WorkerConversation(const std::string& exe, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        platform::system::SpawnRequest r;
        r.program = exe;
        r.args = std::move(args);
        r.env_changes = std::move(env);
        r.stdin_mode = r.stdout_mode = r.stderr_mode = platform::system::Stdio::Pipe;
        auto c = platform::system::process_spawner().spawn(r);
        // Throws because the fatal ASSERT macros return from the function they stand in and cannot
        // be used in a constructor.
        if (!c) throw std::runtime_error("cannot start " + exe + ": " + c.error().message());
        child_ = std::move(*c);
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        err_reader_ = std::thread([this, err = std::make_shared<platform::system::Fd>(child_->take_stderr())] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(err->get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard lk(mu_);
                err_.append(buf, static_cast<std::size_t>(n));
            }
        });
        reader_.emplace(out_.get());
    }
    ~WorkerConversation() {
        in_.reset();
        // A worker that has not ended within five seconds of losing its input is killed, so a
        // failed test cannot hang here. The thread is joined after that, since its read ends when
        // the error pipe is closed at the other end.
        if (!child_->status() && !child_->wait_for(std::chrono::seconds(5))) child_->kill(SIGKILL);
        child_->wait();
        if (err_reader_.joinable()) err_reader_.join();
    }

    void send_bytes(const std::string& bytes) {
        ASSERT_TRUE(platform::system::write_all(in_.get(), bytes.data(), bytes.size()));
    }
    void send(const engine_supervisor::protocol::Request& r, std::span<const float> samples = {}) {
        auto frame = engine_supervisor::protocol::encode_request(r, samples);
        ASSERT_TRUE(frame) << frame.error();
        send_bytes(*frame);
    }
    // The next reply (a decoding failure or the end of output fails the test).
    engine_supervisor::protocol::Response reply() {
        auto json = reader_->read_json_section();
        if (!json || !*json) {
            ADD_FAILURE() << "no reply; stderr: " << stderr_text();
            return engine_supervisor::protocol::response::Error{"<no reply>"};
        }
        last_json_ = **json;
        // Each frame has a PCM section, even if empty. Left unread, its length field would be
        // taken for the JSON length of the next reply.
        auto pcm = reader_->read_pcm_section();
        EXPECT_TRUE(pcm && pcm->empty());
        auto r = engine_supervisor::protocol::decode_response(**json);
        if (!r) {
            ADD_FAILURE() << r.error();
            return engine_supervisor::protocol::response::Error{"<undecodable>"};
        }
        return *r;
    }
    // The text of an Error reply ("" for any other reply).
    std::string error_reply() {
        auto r = reply();
        auto* e = std::get_if<engine_supervisor::protocol::response::Error>(&r);
        return e != nullptr ? e->message : "";
    }
    const std::string& last_json() const { return last_json_; }
    // Everything left on standard output once the worker has ended.
    std::string rest_of_output() { return platform::system::read_to_end(out_.get()).value_or(""); }

    void close_input() { in_.reset(); }
    platform::system::ExitStatus wait() {
        close_input();
        auto st = child_->wait_for(std::chrono::seconds(20));
        if (!st) {
            ADD_FAILURE() << "the worker did not end";
            child_->kill(SIGKILL);
            st = child_->wait();
        }
        return *st;
    }
    std::string stderr_text() {
        std::lock_guard lk(mu_);
        return err_;
    }
    // Standard error once the worker has ended.
    std::string final_stderr() {
        // The exit comes first, as the reading thread stops at the end of the stream; joining it
        // then guarantees the last bytes are in the string. Call this once: a second join on the
        // emptied thread would throw.
        wait();
        err_reader_.join();
        err_reader_ = std::thread();
        return stderr_text();
    }
    pid_t pid() const { return child_->pid(); }

private:
    std::unique_ptr<platform::system::Child> child_;
    platform::system::Fd in_, out_;
    std::optional<engine_supervisor::protocol::FrameReader> reader_;
    std::thread err_reader_;
    std::mutex mu_;
    std::string err_;
    std::string last_json_;
};

}  // namespace test
