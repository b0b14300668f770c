#include <string>
#include <vector>

#include "app_main.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return app_main(args);
}
