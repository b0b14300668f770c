#pragma once
// A data folder with meeting folders written file by file, as the meeting
// job and the user's edits leave them: "meta.json", the owner marker and
// any of the other files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi/mote/lagring.h"
#include "temp_dir.h"

namespace mote_test {

inline void write_text(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct MeetingFolders {
    test::TempDir dir{"i40-moter"};
    const std::filesystem::path& data() const { return dir.path(); }
    std::filesystem::path folder(std::string_view id) const { return dir.path() / "moter" / std::string(id); }

    // A meeting folder with its record and, when given, its owner marker.
    std::filesystem::path add(const std::string& id, std::int64_t startet, const std::string& tittel,
                              const std::optional<std::string>& owner = std::nullopt,
                              sorvi::mote::Status status = sorvi::mote::Status::ferdig()) const {
        sorvi::mote::MoteMeta m;
        m.id = id;
        m.tittel = tittel;
        m.startet = startet;
        m.status = status;
        auto f = folder(id);
        write_text(f / "meta.json", sorvi::mote::lagring::meta_file_text(m));
        if (owner) write_text(f / "eier", *owner + "\n");
        return f;
    }
    void edit(const std::string& id, auto change) const {
        auto m = sorvi::mote::lagring::read_meta(folder(id));
        change(*m);
        write_text(folder(id) / "meta.json", sorvi::mote::lagring::meta_file_text(*m));
    }
    void file(const std::string& id, std::string_view name, std::string_view bytes) const {
        write_text(folder(id) / std::string(name), bytes);
    }
};

}  // namespace mote_test
