#pragma once
// For tests that look at what the program draws: a fontconfig file of the
// test's own, which names only font files that set-up installs (whatever
// else the machine has) and draws every generic family name in the set's
// families, so that text has the same widths on every machine.
//
//   const auto conf = platform::testing::write_fontconfig(dir, platform::testing::font_set("noto").value());
//   env["FONTCONFIG_FILE"] = conf.string();
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

// The font files a set uses (globs, each in a folder of its own) and the
// families the generic names stand for.
struct FontSet {
    std::vector<std::string> files;
    std::string sans;
    std::string serif;
    std::string mono;
};

// The files of fonts-dejavu-core.
inline std::vector<std::string> dejavu_files() {
    std::vector<std::string> out;
    for (const char* f : {"DejaVuSans", "DejaVuSans-Bold", "DejaVuSansMono", "DejaVuSansMono-Bold", "DejaVuSerif",
                          "DejaVuSerif-Bold"})
        out.push_back(std::string("/usr/share/fonts/truetype/dejavu/") + f + ".ttf");
    return out;
}

// One family of fonts-dejavu-core for every generic name.
inline FontSet one_family_fonts(const std::string& family) { return {dejavu_files(), family, family, family}; }

// The fonts a Debian desktop draws text in: "dejavu" (fonts-dejavu-core, a
// machine no desktop brought other fonts to) or "noto" (fonts-noto-core,
// which Debian's desktops bring, with DejaVu beside it).
inline std::optional<FontSet> font_set(std::string_view name) {
    const auto dejavu = dejavu_files();
    if (name == "dejavu") return FontSet{dejavu, "DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono"};
    if (name == "noto") {
        auto files = dejavu;
        for (const char* f : {"NotoSans-*.ttf", "NotoSerif-*.ttf"})
            files.push_back(std::string("/usr/share/fonts/truetype/noto/") + f);
        // fonts-noto-core has no monospaced family: DejaVu's stands for it.
        return FontSet{files, "Noto Sans", "Noto Serif", "DejaVu Sans Mono"};
    }
    return std::nullopt;
}

// The fontconfig file of `set`, with its cache in `cache_dir` (beside the
// machine's own cache, read only).
inline std::string fontconfig_text(const FontSet& set, const std::filesystem::path& cache_dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> dirs;
    std::string accept;
    for (const auto& f : set.files) {
        const auto dir = fs::path(f).parent_path().string();
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
        accept += "      <glob>" + f + "</glob>\n";
    }
    std::string out =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    for (const auto& d : dirs) out += "  <dir>" + d + "</dir>\n";
    out += "  <cachedir>" + cache_dir.string() + "</cachedir>\n  <cachedir>/var/cache/fontconfig</cachedir>\n";
    // Only the set's files, of all that its folders hold.
    out += "  <selectfont>\n    <rejectfont>\n";
    for (const auto& d : dirs) out += "      <glob>" + d + "/*</glob>\n";
    out += "    </rejectfont>\n    <acceptfont>\n" + accept + "    </acceptfont>\n  </selectfont>\n";
    const auto alias = [&](const char* name, const std::string& family) {
        out += "  <match target=\"pattern\"><test name=\"family\"><string>" + std::string(name) +
               "</string></test><edit name=\"family\" mode=\"prepend\" binding=\"strong\"><string>" + family +
               "</string></edit></match>\n";
    };
    for (const char* name : {"system-ui", "sans-serif", "sans", "ui-sans-serif", "cursive", "fantasy", "emoji"})
        alias(name, set.sans);
    for (const char* name : {"serif", "ui-serif"}) alias(name, set.serif);
    for (const char* name : {"monospace", "mono", "ui-monospace"}) alias(name, set.mono);
    out += "  <match target=\"pattern\"><edit name=\"family\" mode=\"append_last\"><string>" + set.sans +
           "</string></edit></match>\n"
           "  <match target=\"font\">\n"
           "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
           "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
           "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
           "    <edit name=\"autohint\" mode=\"assign\"><bool>false</bool></edit>\n"
           "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
           "    <edit name=\"lcdfilter\" mode=\"assign\"><const>lcddefault</const></edit>\n"
           "    <edit name=\"embeddedbitmap\" mode=\"assign\"><bool>false</bool></edit>\n"
           "  </match>\n</fontconfig>\n";
    return out;
}

// Writes `dir`/fonts.conf (and its cache folder) for `set`; its path, or
// nullopt when it could not be written.
inline std::optional<std::filesystem::path> write_fontconfig(const std::filesystem::path& dir, const FontSet& set) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir / "cache", ec);
    const auto file = dir / "fonts.conf";
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return std::nullopt;
    const auto text = fontconfig_text(set, dir / "cache");
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok ? std::optional<fs::path>(file) : std::nullopt;
}

}  // namespace platform::testing
