#include "sorvi/mote/spor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/base/log.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/lagring.h"

namespace fs = std::filesystem;

namespace sorvi::mote::jobb {

namespace {

void put16(std::string& s, std::uint16_t v) {
    s += char(v & 0xff);
    s += char(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
std::uint32_t get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t get16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

struct Layout {
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;     // as the header says
    std::uint64_t size_field_at = 0;  // where the data size is stored
};

// Walks the chunks of a RIFF/WAVE file up to its "data" chunk and checks
// the format.
std::optional<Layout> read_layout(std::FILE* f) {
    unsigned char riff[12];
    if (std::fread(riff, 1, 12, f) != 12) return std::nullopt;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
    bool format_ok = false;
    std::uint64_t at = 12;
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char head[8];
        if (std::fread(head, 1, 8, f) != 8) return std::nullopt;
        const std::uint32_t size = get32(head + 4);
        at += 8;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16) return std::nullopt;
            unsigned char fmt[16];
            if (std::fread(fmt, 1, 16, f) != 16) return std::nullopt;
            const auto tag = get16(fmt), channels = get16(fmt + 2), bits = get16(fmt + 14);
            const auto rate = get32(fmt + 4);
            format_ok = (tag == 1 || tag == 0xFFFE) && channels == 1 && rate == kTrackRate && bits == 16;
            if (!format_ok) return std::nullopt;
            if (std::fseek(f, long(at + size + (size & 1)), SEEK_SET) != 0) return std::nullopt;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!format_ok) return std::nullopt;
            return Layout{at, size, at - 4};
        } else if (std::fseek(f, long(at + size + (size & 1)), SEEK_SET) != 0) {
            return std::nullopt;
        }
        at += size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

std::string wav_header(std::uint64_t samples) {
    const std::uint64_t bytes = std::min<std::uint64_t>(samples * 2, 0xFFFFFFFFull - 36);
    std::string h;
    h.reserve(kWavHeaderBytes);
    h += "RIFF";
    put32(h, std::uint32_t(36 + bytes));
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, 1);
    put16(h, 1);
    put32(h, kTrackRate);
    put32(h, kTrackRate * 2);
    put16(h, 2);
    put16(h, 16);
    h += "data";
    put32(h, std::uint32_t(bytes));
    return h;
}

std::optional<TrackReader> TrackReader::open(const fs::path& path) {
    TrackReader r;
    r.file_.reset(std::fopen(path.c_str(), "rbe"));
    if (!r.file_) return std::nullopt;
    r.buffer_ = std::make_unique<char[]>(kTrackBuffer);
    std::setvbuf(r.file_.get(), r.buffer_.get(), _IOFBF, kTrackBuffer);
    auto layout = read_layout(r.file_.get());
    if (!layout) return std::nullopt;
    struct stat st {};
    if (::fstat(::fileno(r.file_.get()), &st) != 0) return std::nullopt;
    const std::uint64_t held = std::uint64_t(st.st_size) > layout->data_offset ? st.st_size - layout->data_offset : 0;
    r.data_offset_ = layout->data_offset;
    r.length_ = std::min(layout->data_size, held) / 2;
    if (!r.seek(0)) return std::nullopt;
    return r;
}

std::size_t TrackReader::read(std::span<std::int16_t> out) {
    const std::uint64_t left = length_ - pos_;
    const std::size_t want = std::size_t(std::min<std::uint64_t>(out.size(), left));
    if (want == 0) return 0;
    unsigned char* raw = reinterpret_cast<unsigned char*>(out.data());
    const std::size_t got = std::fread(raw, 2, want, file_.get());
    for (std::size_t i = 0; i < got; ++i) out[i] = std::int16_t(get16(raw + 2 * i));
    pos_ += got;
    return got;
}

bool TrackReader::seek(std::uint64_t sample) {
    if (sample > length_) sample = length_;
    if (std::fseek(file_.get(), long(data_offset_ + sample * 2), SEEK_SET) != 0) return false;
    pos_ = sample;
    return true;
}

std::optional<TrackReader> open_track(const fs::path& meeting_dir, std::string_view name) {
    return TrackReader::open(meeting_dir / std::string(name));
}

std::expected<MeetingAudio, std::string> open_audio(const fs::path& meeting_dir) {
    MeetingAudio a;
    a.mic = open_track(meeting_dir, lagring::kMicTrack);
    a.system = open_track(meeting_dir, lagring::kSystemTrack);
    if (!a.mic && !a.system) return std::unexpected(std::string("no audio"));
    a.length = std::max(a.mic ? a.mic->length() : 0, a.system ? a.system->length() : 0);
    return a;
}

bool repair_header(const fs::path& path) {
    // Only a regular file is written: a link (or a folder, a pipe) planted
    // under a track's name is left alone.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (fd >= 0 || e == ELOOP)
            platform::log::warn(kTarget, "Left {} alone: it is not a regular file", path.string());
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(fd, "r+b"), &std::fclose);
    if (!f) {
        ::close(fd);
        return false;
    }
    auto layout = read_layout(f.get());
    if (!layout) return false;
    const std::uint64_t size = std::uint64_t(st.st_size);
    if (size < layout->data_offset) return false;
    std::uint64_t data = (size - layout->data_offset) & ~std::uint64_t(1);
    data = std::min<std::uint64_t>(data, 0xFFFFFFFFull - layout->data_offset);
    if (data == layout->data_size) return true;
    std::string riff, d;
    put32(riff, std::uint32_t(layout->data_offset - 8 + data));
    put32(d, std::uint32_t(data));
    if (std::fseek(f.get(), 4, SEEK_SET) != 0 || std::fwrite(riff.data(), 1, 4, f.get()) != 4) return false;
    if (std::fseek(f.get(), long(layout->size_field_at), SEEK_SET) != 0 || std::fwrite(d.data(), 1, 4, f.get()) != 4)
        return false;
    if (std::fflush(f.get()) != 0) return false;
    ::fsync(::fileno(f.get()));
    return true;
}

}  // namespace sorvi::mote::jobb
