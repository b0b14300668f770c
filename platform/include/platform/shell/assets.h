#pragma once
// The embedded pages. The build turns every file of web/ into one entry of a
// constant table: its key (the path with a leading "/") and its bytes as one
// brotli stream, plus a "'sha256-...'" policy source per script. The asset
// provider reads the table; the page server resolves request paths through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

enum class HashKind { script, style };

struct CspHashSource {
    HashKind kind;
    std::string_view text;
};

struct WebAssetEntry {
    std::string_view path;    // "/index.html"
    std::string_view stored;  // one complete brotli stream
};

struct PageHashSources {
    std::string_view page;
    std::span<const CspHashSource> sources;
};

// Entries sorted by path (byte order), so a lookup is a binary search.
struct WebAssetTable {
    std::span<const WebAssetEntry> entries;
    std::span<const CspHashSource> global_hashes;
    std::span<const PageHashSources> pages;
};

class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual void start() {}
    // The decompressed bytes of the entry whose path equals the key (byte
    // for byte), or nothing: also when its stream is corrupt or cut short.
    virtual std::optional<std::string> get_asset(std::string_view key) const = 0;
    // (path, stored bytes) in table order, borrowed from the table.
    virtual std::vector<std::pair<std::string_view, std::string_view>> list_assets() const = 0;
    // The global sources in stored order, then the page's own.
    virtual std::vector<CspHashSource> hash_sources_for(std::string_view key) const = 0;
};

class TableAssetProvider final : public AssetProvider {
public:
    explicit TableAssetProvider(const WebAssetTable& table) : table_(table) {}
    std::optional<std::string> get_asset(std::string_view key) const override;
    std::vector<std::pair<std::string_view, std::string_view>> list_assets() const override;
    std::vector<CspHashSource> hash_sources_for(std::string_view key) const override;

private:
    const WebAssetTable& table_;
};

// Decodes one complete brotli stream through 4096-byte windows; nothing when
// it is corrupt or ends early.
std::optional<std::string> brotli_decode(std::string_view stored, size_t initial_capacity);

// The page server's resolution of a request path: "" and "/" give
// "index.html"; an unknown path p is tried as p, p.html and p/index.html
// (each miss logged at debug), then answered with "/index.html".
struct ResolvedPage {
    std::string key;    // the key finally served
    std::string bytes;
};
std::optional<ResolvedPage> resolve_page(const AssetProvider& assets, std::string_view request_path);

}  // namespace platform::shell
