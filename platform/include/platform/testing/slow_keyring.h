#pragma once
// For tests: a keyring (org.freedesktop.secrets) on a private session bus
// that takes its time, as one starting on a busy machine or waiting for the
// user to unlock it does: each OpenSession is answered, with a refusal, only
// after `delay`. A program that opens it waits that long, then goes on
// without a keyring.
//
//   platform::testing::SlowKeyring keyring(desk.bus().address(), 3s);
//   ASSERT_TRUE(keyring.ok()) << keyring.error();
//   keyring.asked();   // true once a program waits for it
#include <chrono>
#include <memory>
#include <string>

namespace platform::testing {

class SlowKeyring {
public:
    SlowKeyring(const std::string& bus_address, std::chrono::milliseconds delay);
    ~SlowKeyring();
    SlowKeyring(const SlowKeyring&) = delete;
    SlowKeyring& operator=(const SlowKeyring&) = delete;

    bool ok() const;
    const std::string& error() const;
    // Whether a session was asked for.
    bool asked() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
