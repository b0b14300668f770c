/*
 * Decides from the first bytes of a file whether it has the expected model format, and gives the
 * reason as text when it has not. wrong_file_format reads at most kFormatHeadBytes and hands them
 * to wrong_format, which picks the check for the format; an empty optional means the bytes passed.
 * The integer helpers do no bounds test, so each check compares the size first and only then reads
 * at fixed offsets.
 */
#include "managers/model/file_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "managers/model/gguf_header.h"

namespace managers::model {

namespace {

// Starts at the highest byte, so the value is little-endian on any machine: 03 00 00 00 gives 3.
// Without the cast, a byte above 0x7f could be sign-extended over the bits already gathered.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint64_t u64_at(std::string_view b, std::size_t at) {
    return u32_at(b, at) | (static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32);
}

std::int32_t i32_at(std::string_view b, std::size_t at) { return static_cast<std::int32_t>(u32_at(b, at)); }

std::optional<std::string> not_gguf(std::string_view b) {
    if (b.size() < 24 || b.substr(0, 4) != "GGUF") return "it is not a GGUF file";
    const std::uint32_t version = u32_at(b, 4);
    if (version != 2 && version != 3) return "it is a GGUF file of version " + std::to_string(version);
    // The tensor count is at offset 8 and the pair count at 16. A header without pairs is refused
    // here, although parse_gguf_header would accept it.
    if (u64_at(b, 8) > kGgufMaxPairs || u64_at(b, 16) == 0 || u64_at(b, 16) > kGgufMaxPairs)
        return std::string("its GGUF header's counts are out of bounds");
    return std::nullopt;
}

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;

std::optional<std::string> not_whisper_ggml(std::string_view b) {
    if (b.size() < 56 || u32_at(b, 0) != kGgmlMagic) return "it is neither a GGUF file nor a Whisper model file";
    // Counts the i32 fields behind the magic: at(12) covers bytes 52 to 55, hence the minimum of
    // 56.
    const auto at = [&](int i) { return i32_at(b, 4 + 4 * static_cast<std::size_t>(i)); };
    // Ten sizes, the file type, then the mel filter bank's two sizes.
    bool sound = at(0) > 0 && at(0) <= 1'000'000 && at(11) == at(9) && at(12) == 201;
    for (int i = 1; i <= 9; ++i) sound = sound && at(i) > 0 && at(i) <= 65'536;
    if (!sound) return std::string("its Whisper header's sizes are out of range");
    return std::nullopt;
}

std::optional<std::string> not_onnx(std::string_view b) {
    // Field 1 (ir_version) as a varint: the tag byte 0x08, then the value.
    if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0x08) return "it is not an ONNX model";
    std::uint64_t version = 0;
    std::size_t i = 1;
    // Seven bits per byte, lowest group first, until a byte with a clear top bit: 08 0a gives
    // version 10 with i left at 1.
    for (int shift = 0; i < b.size() && shift < 64; shift += 7, ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        version |= static_cast<std::uint64_t>(c & 0x7f) << shift;
        if (!(c & 0x80)) break;
    }
    // After a break i is still inside the view, so i at the end means the varint was cut off.
    if (i >= b.size() || version == 0 || version > 64) return std::string("its ONNX IR version is out of range");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> wrong_format(std::string_view head, ModelFormat format) {
    switch (format) {
        case ModelFormat::gguf: return not_gguf(head);
        case ModelFormat::onnx: return not_onnx(head);
        case ModelFormat::speech:
            if (head.substr(0, 4) == "GGUF") return not_gguf(head);
            return not_whisper_ggml(head);
    }
    return std::string("unknown format");
}

std::optional<std::string> wrong_file_format(const std::filesystem::path& path, ModelFormat format) {
    // With O_NOFOLLOW a symbolic link as the last path component fails to open and is reported as
    // unreadable.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::string("it cannot be read: ") + std::strerror(errno);
    std::string head(kFormatHeadBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Drops the zero filling, so a short file fails the size tests instead of being judged on
    // padding.
    head.resize(got);
    return wrong_format(head, format);
}

}  // namespace managers::model
