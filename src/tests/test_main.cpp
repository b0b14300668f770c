// The test program's entry: a worker role first (the supervisor starts the
// running executable), else the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/process.h"
#include "konto/keyring_child.h"
#include "mote/recorder_child.h"
#include "polish/sidecar_owner.h"
#include "road/clipboard_manager_child.h"
#include "road/unruly_owner_child.h"
#include "test_worker.h"

int main(int argc, char** argv) {
    // Done ahead of the role checks so that it holds for the worker roles as well as for the
    // tests.
    platform::system::ignore_sigpipe();
    // A role counts only as the first argument. Its function gets the whole argv, program name
    // included, and its return value becomes the exit status. These checks stay ahead of
    // InitGoogleTest, so a worker's standard output carries nothing from the test framework.
    if (argc > 1 && std::string(argv[1]) == "--transcribe-worker")
        return test_worker::serve(std::vector<std::string>(argv, argv + argc));
    if (argc > 1 && std::string(argv[1]) == polish_test::kSidecarOwnerRole)
        return polish_test::sidecar_owner(std::vector<std::string>(argv, argv + argc));
    if (argc > 1 && std::string(argv[1]) == mote_test::kRecorderChildRole)
        return mote_test::recorder_child(std::vector<std::string>(argv, argv + argc));
    if (argc > 1 && std::string(argv[1]) == road::kClipboardManagerRole)
        return road::clipboard_manager_child(std::vector<std::string>(argv, argv + argc));
    if (argc > 1 && std::string(argv[1]) == road::kUnrulyOwnerRole)
        return road::unruly_owner_child(std::vector<std::string>(argv, argv + argc));
    if (argc > 1 && std::string(argv[1]) == konto_test::kKeyringStoreRole)
        return konto_test::keyring_store(std::vector<std::string>(argv, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has by now taken its own flags out of argv; the result is nonzero when a test
    // failed.
    return RUN_ALL_TESTS();
}
