#pragma once
// A parsed absolute address. Parsing goes through libcurl's URL parser, so the
// host the policy checks is the host the transfer connects to (curl decodes
// percent escapes in hosts and normalises numeric IPv4 forms such as 127.1).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorvi::net {

class Url {
public:
    // Any scheme is accepted; a relative or malformed address is refused
    // with libcurl's description of the fault.
    static std::expected<Url, std::string> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }  // lower case
    // The host as written after decoding (IPv6 in brackets, case and a
    // trailing dot kept); empty when the address has none.
    const std::string& host() const { return host_; }
    const std::string& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    // The port the address names or its scheme's default; 0 when unknown.
    std::uint16_t port() const { return port_; }
    // The normalised address, as sent.
    const std::string& text() const { return text_; }
    // The path, dot segments removed ("/" when the address has none).
    const std::string& path() const { return path_; }

private:
    std::string scheme_, host_, user_, text_, path_;
    std::optional<std::string> password_;
    std::uint16_t port_ = 0;
};

// Form encoding of a query name or value: letters, digits and * - . _
// kept, a space as "+", every other byte as %XX.
std::string form_encode(std::string_view text);

}  // namespace sorvi::net
