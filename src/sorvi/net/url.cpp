/*
 * Splits an address into its parts with libcurl's URL parser, and encodes text for form bodies.
 * Url::parse copies the parts out, so the result holds plain values and no libcurl handle.
 */
#include "sorvi/net/url.h"

#include <curl/curl.h>

#include <memory>

namespace sorvi::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};

// An absent part and a failed read both give nullopt. libcurl's string must be released with
// curl_free, which owned does even if the copy throws.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(raw);
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::unexpected(std::string("no URL parser (out of memory, or libcurl not loaded)"));
    const std::string copy(text);
    // The flag lets unknown schemes parse, so refusing them is left to callers such as check_url.
    // An address without a scheme is an error.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    Url url;
    url.scheme_ = part(u.get(), CURLUPART_SCHEME).value_or("");
    url.host_ = part(u.get(), CURLUPART_HOST).value_or("");
    url.user_ = part(u.get(), CURLUPART_USER).value_or("");
    // Stays optional, so that callers can test for its presence.
    url.password_ = part(u.get(), CURLUPART_PASSWORD);
    url.text_ = part(u.get(), CURLUPART_URL).value_or(copy);
    url.path_ = part(u.get(), CURLUPART_PATH).value_or("/");
    // The flag supplies the scheme's own port when none is written, such as 443 for https.
    if (auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        try {
            url.port_ = static_cast<std::uint16_t>(std::stoul(*port));
        } catch (const std::exception&) {
            url.port_ = 0;
        }
    }
    return url;
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 127 gives a valid index into kHex: 0xC3 becomes "%C3". As a
    // whole, "a b&c" becomes "a+b%26c".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace sorvi::net
