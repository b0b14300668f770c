#include <string>
#include <vector>

#include "app_main.h"
#include "platform/base/lifetime.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Threads of the program may outlive main's return by the quit's bound:
    // the process ends without static destruction under them.
    platform::lifetime::end_process(app_main(args));
}
