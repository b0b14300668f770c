#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/base/log.h"

namespace platform::shell {

namespace {
constexpr size_t kWindow = 4096;
constexpr std::string_view kTarget = "platform::shell::assets";
}  // namespace

std::optional<std::string> brotli_decode(std::string_view stored, size_t initial_capacity) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!st) return std::nullopt;
    std::string out;
    out.reserve(initial_capacity);
    unsigned char in_buf[kWindow];
    unsigned char out_buf[kWindow];
    size_t pos = 0;
    size_t avail_in = 0;
    const unsigned char* next_in = in_buf;
    while (true) {
        if (avail_in == 0 && pos < stored.size()) {
            avail_in = std::min(kWindow, stored.size() - pos);
            std::copy_n(stored.data() + pos, avail_in, in_buf);
            pos += avail_in;
            next_in = in_buf;
        }
        size_t avail_out = kWindow;
        unsigned char* next_out = out_buf;
        auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(out_buf), kWindow - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream make it no stream of ours.
            if (avail_in != 0 || pos != stored.size()) return std::nullopt;
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && pos == stored.size()) return std::nullopt;
    }
}

std::optional<std::string> TableAssetProvider::get_asset(std::string_view key) const {
    auto it = std::lower_bound(table_.entries.begin(), table_.entries.end(), key,
                               [](const WebAssetEntry& e, std::string_view k) { return e.path < k; });
    if (it == table_.entries.end() || it->path != key) return std::nullopt;
    return brotli_decode(it->stored, it->stored.size());
}

std::vector<std::pair<std::string_view, std::string_view>> TableAssetProvider::list_assets() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& e : table_.entries) out.emplace_back(e.path, e.stored);
    return out;
}

std::vector<CspHashSource> TableAssetProvider::hash_sources_for(std::string_view key) const {
    std::vector<CspHashSource> out(table_.global_hashes.begin(), table_.global_hashes.end());
    for (const auto& p : table_.pages)
        if (p.page == key) out.insert(out.end(), p.sources.begin(), p.sources.end());
    return out;
}

std::optional<ResolvedPage> resolve_page(const AssetProvider& assets, std::string_view request_path) {
    std::string p(request_path);
    if (!p.empty() && p.front() == '/') p.erase(0, 1);
    if (p.empty()) p = "index.html";
    auto key = [](const std::string& s) { return s.starts_with('/') ? s : "/" + s; };
    if (auto a = assets.get_asset(key(p))) return ResolvedPage{key(p), std::move(*a)};
    for (const char* suffix : {".html", "/index.html"}) {
        log::debug(kTarget, "Asset `{}` not found; fallback to {}{}", p, p, suffix);
        const std::string k = key(p + suffix);
        if (auto a = assets.get_asset(k)) return ResolvedPage{k, std::move(*a)};
    }
    log::debug(kTarget, "Asset `{}` not found; fallback to index.html", p);
    if (auto a = assets.get_asset("/index.html")) return ResolvedPage{"/index.html", std::move(*a)};
    return std::nullopt;
}

}  // namespace platform::shell
