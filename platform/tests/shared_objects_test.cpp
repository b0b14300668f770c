// The libraries an ELF file names, read from the file: the test program's own
// list is the one the loader followed, and files that are not whole 64-bit
// ELF objects name none.
#include <link.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system/shared_objects.h"
#include "platform/testing/temp_dir.h"

namespace fs = std::filesystem;
using platform::system::needed_libraries;

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The files the loader mapped for this process, by name, in its order (the
// program itself and the kernel's vDSO have no path).
std::vector<std::string> loaded_objects() {
    std::vector<std::string> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find('/') != std::string::npos) static_cast<std::vector<std::string>*>(data)->push_back(fs::path(name).filename().string());
            return 0;
        },
        &out);
    return out;
}

TEST(NeededLibraries, TheProgramsOwnAreTheLoadersFirstObjects) {
    const auto needed = needed_libraries("/proc/self/exe");
    ASSERT_FALSE(needed.empty());
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    // The loader maps a program's own dependencies first, in the program's order.
    const auto loaded = loaded_objects();
    ASSERT_GE(loaded.size(), needed.size());
    EXPECT_EQ(std::vector<std::string>(loaded.begin(), loaded.begin() + static_cast<long>(needed.size())), needed);
}

TEST(NeededLibraries, FilesThatAreNoWholeElfObjectNameNone) {
    platform::testing::TempDir dir("needed");
    const std::string exe = file_text("/proc/self/exe");
    ASSERT_GT(exe.size(), 4096u);
    std::string other_class = exe;
    other_class[EI_CLASS] = ELFCLASS32;
    std::string far_headers = exe;
    reinterpret_cast<Elf64_Ehdr*>(far_headers.data())->e_phoff = exe.size() + 1;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "#!/bin/sh\necho not a library\n"},
        {"only the ELF header", exe.substr(0, sizeof(Elf64_Ehdr))},
        {"cut after the program headers", exe.substr(0, 4096)},
        {"another ELF class", other_class},
        {"program headers past the end", far_headers},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "file";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(needed_libraries(path), std::vector<std::string>{}) << c.what;
    }
    EXPECT_EQ(needed_libraries(dir.path() / "missing.so"), std::vector<std::string>{});
    EXPECT_EQ(needed_libraries(dir.path()), std::vector<std::string>{}) << "a folder";
}

}  // namespace
