// The address rule of common/http: which peers a request may reach.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json_record.hpp"

namespace nuvra::http {

namespace {

std::array<std::uint8_t, 4> v4_at(const IpAddress& address, std::size_t offset) {
    return {address.bytes[offset], address.bytes[offset + 1], address.bytes[offset + 2], address.bytes[offset + 3]};
}

bool is_public_v4(std::array<std::uint8_t, 4> a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    if ((a[0] & 0xF0) == 224) return false;
    if (a == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    return true;
}

bool zero(const IpAddress& address, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (address.bytes[i] != 0) return false;
    return true;
}

bool trusted(const Url& url, const std::vector<std::string>& origins) {
    for (const std::string& origin : origins) {
        auto parsed = parse_url(origin);
        if (parsed && same_origin(*parsed, url)) return true;
    }
    return false;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string owned(text);
    IpAddress address;
    if (::inet_pton(AF_INET, owned.c_str(), address.bytes.data()) == 1) return address;
    address.v6 = true;
    if (::inet_pton(AF_INET6, owned.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

bool is_public(const IpAddress& address) {
    if (!address.v6) return is_public_v4(v4_at(address, 0));
    const auto& b = address.bytes;
    if (zero(address, 0, 16)) return false;                                  // ::
    if (zero(address, 0, 15) && b[15] == 1) return false;                    // ::1
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                 // fe80::/10
    if ((b[0] & 0xFE) == 0xFC) return false;                                 // fc00::/7
    if (b[0] == 0xFF) return false;                                          // ff00::/8
    // Addresses that carry an IPv4 address are judged by it too.
    const bool mapped = zero(address, 0, 10) && b[10] == 0xFF && b[11] == 0xFF;  // ::ffff:0:0/96
    const bool compatible = zero(address, 0, 12);                                // ::/96
    const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B;
    const bool nat64_well_known = nat64 && zero(address, 4, 12);                 // 64:ff9b::/96
    const bool nat64_local = nat64 && b[4] == 0x00 && b[5] == 0x01;              // 64:ff9b:1::/48
    if ((mapped || compatible || nat64_well_known || nat64_local) && !is_public_v4(v4_at(address, 12))) return false;
    // A /48 local-use NAT64 prefix puts the IPv4 address around the reserved octet 8.
    if (nat64_local && !is_public_v4({b[6], b[7], b[9], b[10]})) return false;
    if (b[0] == 0x20 && b[1] == 0x02 && !is_public_v4(v4_at(address, 2))) return false;  // 2002::/16
    return true;
}

std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(fmt::format("cannot resolve {}: {}", json_record::shown_plain(host), ::gai_strerror(rc)));
    std::vector<IpAddress> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        IpAddress address;
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        } else if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            address.v6 = true;
            std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::expected<std::optional<IpAddress>, HttpError> checked_address(const Url& url, const AddressRule& rule) {
    if (trusted(url, rule.trusted_origins)) return std::optional<IpAddress>();
    const HttpError refused(HttpError::Kind::Refused,
                            fmt::format("{} is a private, local, link-local, or non-routable address", url.origin()));
    // An IPv6 literal keeps its brackets in the URL; a numeric IPv4 host is already dotted.
    const bool bracketed = url.host.size() > 2 && url.host.front() == '[' && url.host.back() == ']';
    const std::string host = bracketed ? url.host.substr(1, url.host.size() - 2) : url.host;
    std::vector<IpAddress> addresses;
    if (auto literal = IpAddress::parse(host)) {
        addresses.push_back(*literal);
    } else {
        if (bracketed) return std::unexpected(refused);
        auto resolved = rule.resolve(host, url.port);
        if (!resolved) return std::unexpected(HttpError(HttpError::Kind::Connect, std::move(resolved.error())));
        addresses = std::move(*resolved);
    }
    if (addresses.empty()) return std::unexpected(refused);
    for (const IpAddress& address : addresses)
        if (!rule.allowed(address)) return std::unexpected(refused);
    return std::optional<IpAddress>(addresses.front());
}

}  // namespace nuvra::http
