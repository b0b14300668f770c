// Writes the embedded asset table: every given file under ROOT becomes one
// entry keyed "/" + its path relative to ROOT, stored as one brotli stream
// (22-bit window); every ".js" file adds a "'sha256-<base64>'" script source.
// A page's module script is followed by a <link rel="modulepreload"> for
// every module it imports, directly or not, so that the web view asks for
// the whole graph at once instead of one level of imports after another.
//
//   vokra_asset_table <root> <out.cpp> <file>... [@<root> <file>...]...
//
// An argument "@<root>" makes the files after it relative to that root.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gen_files.h"

namespace fs = std::filesystem;

namespace {

std::string compress(const std::string& data) {
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(out_size);
    return out;
}

std::string sha256_source(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// A C++ string literal of arbitrary bytes (octal escapes, which never run on).
std::string literal(const std::string& bytes) {
    std::string out = "\"";
    size_t col = 0;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            col += 1;
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
            col += 4;
        }
        if (col > 100) {
            out += "\"\n\"";
            col = 0;
        }
    }
    return out + "\"";
}

// The keys of the modules a script imports statically ("import ... from",
// "import '...'", "export ... from"), resolved against its own key; those
// that name no module of the table are left out. A dynamic import(...), a
// type in a comment, waits for its time.
std::vector<std::string> static_imports(const std::string& key, const std::string& js,
                                        const std::map<std::string, std::string>& modules) {
    static const std::regex import_re(R"((?:^|[\s;}])(?:import|export)\s+(?:[^'"`;()]*?\s+from\s*)?['"]([^'"\n]+)['"])");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(js.begin(), js.end(), import_re); it != std::sregex_iterator(); ++it) {
        const std::string spec = (*it)[1];
        std::string resolved;
        if (spec.starts_with('/')) resolved = fs::path(spec).lexically_normal().generic_string();
        else if (spec.starts_with("./") || spec.starts_with("../"))
            resolved = (fs::path(key).parent_path() / spec).lexically_normal().generic_string();
        if (modules.contains(resolved)) out.push_back(resolved);
    }
    return out;
}

// The page with a modulepreload link after each module script for every
// module of its graph (in the order the imports are met, each once). A
// modulepreload link the page names itself (a module it imports later, as
// the main window's first view) gets the links of its own graph after it.
std::string with_module_preloads(const std::string& key, const std::string& html,
                                 const std::map<std::string, std::string>& modules) {
    static const std::regex script_re(
        R"re(<script type="module" src="([^"]+)"></script>|<link rel="modulepreload" href="([^"]+)">)re");
    std::string out;
    std::set<std::string> listed;
    auto last = html.cbegin();
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script_re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out.append(last, m[0].second);
        last = m[0].second;
        const std::string src = m[1].matched ? m[1].str() : m[2].str();
        const std::string entry = src.starts_with('/') ? src : (fs::path(key).parent_path() / src).lexically_normal().generic_string();
        listed.insert(entry);
        std::vector<std::string> queue{entry};
        for (size_t i = 0; i < queue.size(); ++i) {
            auto found = modules.find(queue[i]);
            if (found == modules.end()) continue;
            for (const auto& dep : static_imports(queue[i], found->second, modules))
                if (listed.insert(dep).second) {
                    queue.push_back(dep);
                    out += "\n<link rel=\"modulepreload\" href=\"" + dep + "\">";
                }
        }
    }
    out.append(last, html.cend());
    return out;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 3) {
        std::cerr << "usage: vokra_asset_table <root> <out.cpp> <file>...\n";
        return 2;
    }
    fs::path root = fs::canonical(argv[1]);
    const fs::path out_path = argv[2];
    struct Item {
        std::string key;
        std::string stored;
        std::string hash;
    };
    // Every file's key and text; the pages are written once all scripts are known.
    std::vector<std::pair<std::string, fs::path>> files;
    std::map<std::string, std::string> modules;
    for (int i = 3; i < argc; ++i) {
        if (argv[i][0] == '@') {
            root = fs::canonical(argv[i] + 1);
            continue;
        }
        const fs::path f = fs::canonical(argv[i]);
        const std::string key = "/" + fs::relative(f, root).generic_string();
        files.emplace_back(key, f);
        if (f.extension() == ".js") modules[key] = gen::read_all(f);
    }
    std::vector<Item> items;
    for (const auto& [key, f] : files) {
        std::string data = gen::read_all(f);
        if (f.extension() == ".html") data = with_module_preloads(key, data, modules);
        Item it{key, compress(data), {}};
        if (f.extension() == ".js") it.hash = sha256_source(data);
        items.push_back(std::move(it));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

    std::ostringstream o;
    o << "// Generated by vokra_asset_table from the files of web/; do not edit.\n"
         "#include \"platform/shell/assets.h\"\n\nnamespace {\n\nusing namespace platform::shell;\n\n";
    for (size_t i = 0; i < items.size(); ++i)
        o << "const char s" << i << "[] =\n" << literal(items[i].stored) << ";\n\n";
    o << "const WebAssetEntry entries[] = {\n";
    for (size_t i = 0; i < items.size(); ++i)
        o << "    {" << literal(items[i].key) << ", {s" << i << ", " << items[i].stored.size() << "}},\n";
    o << "};\n\nconst CspHashSource global_hashes[] = {\n";
    size_t hashes = 0;
    for (const auto& it : items)
        if (!it.hash.empty()) {
            o << "    {HashKind::script, " << literal(it.hash) << "},\n";
            ++hashes;
        }
    if (hashes == 0) o << "    {HashKind::script, \"\"},\n";
    o << "};\n\n// Each page's own sources: none (no page carries an inline script).\nconst PageHashSources pages[] = {\n";
    size_t pages = 0;
    for (const auto& it : items)
        if (it.key.ends_with(".html")) {
            o << "    {" << literal(it.key) << ", {}},\n";
            ++pages;
        }
    if (pages == 0) o << "    {\"\", {}},\n";
    o << "};\n\n}  // namespace\n\nnamespace web {\n\nconst platform::shell::WebAssetTable& embedded_assets() {\n"
         "    static const platform::shell::WebAssetTable table{\n"
         "        {entries, " << items.size() << "}, {global_hashes, " << hashes << "}, {pages, " << pages << "}};\n"
         "    return table;\n}\n\n}  // namespace web\n";

    gen::write_if_changed(out_path, o.str());
    return 0;
} catch (const std::exception& e) {
    std::cerr << "vokra_asset_table: " << e.what() << "\n";
    return 1;
}
