/*
 * Opens the FFmpeg and soxr libraries at run time and fills a table of function pointers from
 * them. soxr() and av() each pass their library names to loaded(), which runs load() once per
 * table type and keeps its outcome, good or bad, for the rest of the process.
 */
#include "audio_toolkit/audio/media_libraries.h"

#include <dlfcn.h>

#include <initializer_list>
#include <vector>

namespace audio_toolkit::media {
namespace {

// The libraries of the versions the headers describe, by their sonames.
std::string soname(const char* name, int major) { return std::string("lib") + name + ".so." + std::to_string(major); }

// Opens the libraries (kept for the life of the process) and looks each
// function up in them; the first failure, or "".
template <class Table>
std::string load(Table& t, std::initializer_list<std::string> names) {
    std::vector<void*> handles;
    for (const std::string& n : names) {
        // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, not in a later
        // call.
        void* h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char* why = dlerror();
            return "cannot open " + n + ": " + (why != nullptr ? why : "unknown error");
        }
        handles.push_back(h);
    }
    auto find = [&](auto& slot, const char* name) -> bool {
        // The first library that has the name wins, in the order given.
        for (void* h : handles)
            if (void* f = dlsym(h, name)) {
                slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
                return true;
            }
        return false;
    };
    std::string missing;
// Once a name is missing the remaining lookups are skipped, so the error names the first one.
#define VOKRA_MEDIA_FIND(name) \
    if (missing.empty() && !find(t.name, #name)) missing = std::string("no function ") + #name;
    VOKRA_SOXR_FUNCTIONS(VOKRA_MEDIA_FIND)
    if constexpr (requires { t.avformat_open_input; }) {
        VOKRA_AV_FUNCTIONS(VOKRA_MEDIA_FIND)
    }
#undef VOKRA_MEDIA_FIND
    return missing;
}

template <class Table>
std::expected<const Table*, std::string> loaded(std::initializer_list<std::string> names) {
    // Function statics are initialised once even when threads race. A failed load is not retried.
    static Table table;
    static const std::string error = load(table, names);
    if (!error.empty()) return std::unexpected(error);
    return &table;
}

}  // namespace

std::expected<const Soxr*, std::string> soxr() { return loaded<Soxr>({"libsoxr.so.0"}); }

std::expected<const Av*, std::string> av() {
    return loaded<Av>({soname("avutil", LIBAVUTIL_VERSION_MAJOR), soname("avcodec", LIBAVCODEC_VERSION_MAJOR),
                       soname("avformat", LIBAVFORMAT_VERSION_MAJOR), "libsoxr.so.0"});
}

}  // namespace audio_toolkit::media
