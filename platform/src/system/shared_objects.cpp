#include "platform/system/shared_objects.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

namespace platform::system {

std::vector<std::string> needed_libraries(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    auto read_at = [&in](std::uint64_t offset, void* to, std::size_t n) {
        in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(in.read(static_cast<char*>(to), static_cast<std::streamsize>(n)));
    };
    Elf64_Ehdr eh{};
    if (!read_at(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr))
        return {};
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    if (!read_at(eh.e_phoff, ph.data(), ph.size() * sizeof(Elf64_Phdr))) return {};
    // The dynamic section names its string table by address: its place in
    // the file is that of the loaded segment holding the address.
    auto file_offset = [&ph](std::uint64_t addr) -> std::optional<std::uint64_t> {
        for (const auto& p : ph)
            if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz) return addr - p.p_vaddr + p.p_offset;
        return std::nullopt;
    };
    constexpr std::uint64_t kLargest = 1u << 24;  // of the dynamic section and its string table
    for (const auto& p : ph) {
        if (p.p_type != PT_DYNAMIC) continue;
        if (p.p_filesz > kLargest) return {};
        std::vector<Elf64_Dyn> dyn(p.p_filesz / sizeof(Elf64_Dyn));
        if (!read_at(p.p_offset, dyn.data(), dyn.size() * sizeof(Elf64_Dyn))) return {};
        std::uint64_t strtab = 0, strsz = 0;
        std::vector<std::uint64_t> names;
        for (const auto& d : dyn) {
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) names.push_back(d.d_un.d_val);
            if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
            if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
        }
        const auto at = file_offset(strtab);
        if (!at || strsz == 0 || strsz > kLargest) return {};
        std::string table(strsz, '\0');
        if (!read_at(*at, table.data(), table.size())) return {};
        std::vector<std::string> out;
        for (auto n : names) {
            if (n >= table.size()) return {};
            out.emplace_back(table.c_str() + n);
        }
        return out;
    }
    return {};
}

}  // namespace platform::system
