#pragma once
// Which outside addresses a reply may make the page load by itself (its
// pictures): web addresses only, and none on this machine or its local
// networks, unless the configured search services themselves live there (as
// in tests, where every outside host is on 127.0.0.1).

#include <optional>
#include <string>
#include <string_view>

#include "web/web_addresses.hpp"

namespace zentaro {

// The host of an http or https address, lower-cased and percent-decoded
// (an IPv6 address keeps its brackets); none for any other address.
std::optional<std::string> web_address_host(std::string_view url);

// Whether a host names this machine or a private, shared, link-local or
// reserved range: "localhost" and its subdomains, IPv4 literals in any of the
// forms a browser reads (127.1, 0x7f000001, 2130706433 ...), IPv6 literals
// (loopback, unique-local, link-local, multicast, and those embedding such
// an IPv4 address). A host that ends in a number but is no valid IPv4
// address counts as local: a browser refuses it or reads it some other way.
bool is_local_host(std::string_view host);

// An http or https address whose host is not local, or any http or https
// address when `local_allowed`.
bool picture_address_allowed(std::string_view url, bool local_allowed);

// Whether the search services (results page, instant answers, image search)
// are configured on local hosts: then pictures from local hosts are allowed.
bool search_hosts_are_local(const WebAddresses& addresses);

}  // namespace zentaro
