/*
 * Decides from an address's text alone whether it points at this machine or a private network.
 * web_address_host cuts the host out of an http or https URL and lowercases it; is_local_host then
 * sorts it as an IPv6 literal, a localhost name or an IPv4 number, and hands numeric addresses to
 * the range tables. A numeric form that can't be read counts as local, while an ordinary name
 * doesn't. No name is looked up and no state is kept, so the functions may be called in any order.
 */
#include "web/address_rules.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/base_address.hpp"
#include "web/fetch_text.hpp"

namespace zentaro {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lowercase only: the hex and "0x" tests here rely on a host that web_address_host has already
// lowercased.
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Keeps empty parts and returns at least one, so callers may use back() even for an empty host.
// The views point into host and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = host.find('.', start)) != std::string_view::npos; start = dot + 1)
    parts.push_back(host.substr(start, dot - start));
  parts.push_back(host.substr(start));
  return parts;
}

// One part of an IPv4 address as a browser reads it: 0x hex, 0-led octal, or decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && part[1] == 'x') {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" reads as zero, but an empty part, as in "1..2", is an error.
  if (part.empty()) return base == 16 ? std::optional<std::uint64_t>(0) : std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (is_hex(c)) {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part and a to f in a decimal one, so "08" fails rather than
    // reading as 8.
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked at each digit, so the 64-bit value can't wrap however long the part is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// The last part alone decides whether the host is meant as an IPv4 address: "1.2.example" is a
// name, while "example.1" is a number and later fails as invalid.
bool ends_in_number(const std::vector<std::string_view>& parts) {
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && last[1] == 'x') {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

// invalid is kept apart from not_one because is_local_host treats the first as local and the
// second as an ordinary name.
enum class Ipv4 { not_one, invalid, valid };

Ipv4 parse_ipv4(std::string_view host, std::uint32_t& address) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, but a lone empty part stays so that parts is never empty.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (!ends_in_number(parts)) return Ipv4::not_one;
  if (parts.size() > 4) return Ipv4::invalid;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return Ipv4::invalid;
    numbers[i] = *n;
  }
  std::uint64_t value = 0;
  // Each part but the last fills one byte from the top.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (numbers[i] > 255) return Ipv4::invalid;
    value |= numbers[i] << (8 * (3 - i));
  }
  const std::uint64_t last = numbers[parts.size() - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return Ipv4::invalid;
  address = static_cast<std::uint32_t>(value + last);
  return Ipv4::valid;
}

bool in_range(std::uint32_t address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (network & mask);
}

std::uint32_t v4(int a, int b, int c, int d) {
  // Widened to unsigned before the shift, since 192 << 24 doesn't fit a signed int.
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

bool is_local_ipv4(std::uint32_t a) {
  return in_range(a, v4(0, 0, 0, 0), 8) ||       // "this network"
         in_range(a, v4(10, 0, 0, 0), 8) ||     // private
         in_range(a, v4(100, 64, 0, 0), 10) ||  // shared (carrier-grade NAT)
         in_range(a, v4(127, 0, 0, 0), 8) ||    // loopback
         in_range(a, v4(169, 254, 0, 0), 16) ||  // link-local
         in_range(a, v4(172, 16, 0, 0), 12) ||  // private
         in_range(a, v4(192, 0, 0, 0), 24) ||   // protocol assignments
         in_range(a, v4(192, 168, 0, 0), 16) ||  // private
         in_range(a, v4(198, 18, 0, 0), 15) ||  // benchmarking
         in_range(a, v4(224, 0, 0, 0), 3);      // multicast, reserved, broadcast
}

bool is_local_ipv6(std::string_view literal) {
  const std::string text(literal);
  if (text.find('%') != std::string::npos) return true;  // zone ids: link-local by nature
  std::array<unsigned char, 16> b{};
  // A literal that doesn't parse is treated as local, so callers refuse it unless local hosts are
  // allowed.
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return true;
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // Reads four bytes as an IPv4 address, so that an IPv6 form carrying one is judged by the same
  // table.
  auto embedded = [&](std::size_t at) { return v4(b[at], b[at + 1], b[at + 2], b[at + 3]); };
  if (zero(0, 16)) return true;                                     // ::
  if (zero(0, 15) && b[15] == 1) return true;                       // ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                           // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;           // fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;           // fec0::/10
  if (b[0] == 0xFF) return true;                                    // multicast
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return is_local_ipv4(embedded(12));  // ::ffff:a.b.c.d
  if (zero(0, 12)) return is_local_ipv4(embedded(12));              // ::a.b.c.d
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12))
    return is_local_ipv4(embedded(12));                             // 64:ff9b::/96
  // Here the IPv4 address follows the 16-bit prefix: 2002:7f00:1:: carries 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return is_local_ipv4(embedded(2));  // 2002::/16
  return false;
}

}  // namespace

std::optional<std::string> web_address_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // A browser reads any run of slashes (or backslashes) after the scheme as "//".
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The authority must be cut off before the search for '@', or an '@' in the path or query would
  // be taken for the end of the user info.
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on, which is how is_local_host knows an IPv6 literal; colons inside them
    // aren't a port.
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // Decoded only after the split, so an escaped '/' or '@' can't move the host's bounds.
  // Lowercasing comes last, to cover letters that were escaped too.
  auto decoded = percent_decode(host);
  if (!decoded || decoded->empty()) return std::nullopt;
  std::string out;
  for (char c : *decoded) out += lower(c);
  return out;
}

bool is_local_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) return is_local_ipv6(host.substr(1, host.size() - 2));
  if (host.find(':') != std::string_view::npos) return is_local_ipv6(host);
  std::string name(host);
  // "localhost." and "localhost" name the same host, so the root dot goes before the comparisons.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return true;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  std::uint32_t address = 0;
  switch (parse_ipv4(name, address)) {
    case Ipv4::not_one: return false;
    case Ipv4::invalid: return true;
    case Ipv4::valid: return is_local_ipv4(address);
  }
  return true;
}

bool picture_address_allowed(std::string_view url, bool local_allowed) {
  const auto host = web_address_host(url);
  // An address without a readable http or https host is refused even when local_allowed is set.
  if (!host) return false;
  return local_allowed || !is_local_host(*host);
}

// True as soon as one of the three hosts is local; a base that yields no host is passed over.
bool search_hosts_are_local(const WebAddresses& addresses) {
  for (const std::string* base : {&addresses.search_host, &addresses.answers_host, &addresses.images_host}) {
    const auto host = web_address_host(base_address(*base));
    if (host && is_local_host(*host)) return true;
  }
  return false;
}

}  // namespace zentaro
