#pragma once
// Address ranges written as CIDR ("10.0.0.0/8", "fc00::/7"): who may
// register, and which wakeup URLs may be registered.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvex::relay {

struct Cidr {
  std::array<std::uint8_t, 16> addr{};  // IPv4 in the IPv4-mapped IPv6 form
  int bits = 0;                         // of the 128
};

// "a.b.c.d/n", "x::y/n", or a bare address (one host).
Result<Cidr> parseCidr(std::string_view text);
// Loopback and the private ranges of IPv4 and IPv6.
std::vector<Cidr> privateRanges();
// ip is textual ("10.1.2.3", "::1", "[::1]"); false when it does not parse.
bool inRanges(const std::vector<Cidr>& ranges, std::string_view ip);

}  // namespace tolvex::relay
