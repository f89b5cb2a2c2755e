/*
 * Parses CIDR texts into a 16-byte address and a prefix length counted over all 128 bits, and
 * tests addresses against a list of such ranges. Ranges and tested addresses go through the same
 * parser, so both families compare byte by byte. Nothing is kept between calls.
 */
#include "relay/cidr.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace tolvex::relay {
namespace {

// 16 bytes, an IPv4 address in its IPv4-mapped form, so one range table
// serves both families.
std::optional<std::array<std::uint8_t, 16>> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isMappedV4(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

Result<Cidr> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  auto addr = parseAddress(text.substr(0, slash));
  if (!addr) return fail("invalid CIDR \"" + std::string(text) + "\"");
  Cidr c;
  c.addr = *addr;
  int max = isMappedV4(*addr) ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    std::string_view n = text.substr(slash + 1);
    // Three digits at most keep the number below 1000, so it cannot overflow before the range
    // check.
    if (n.empty() || n.size() > 3) return fail("invalid CIDR \"" + std::string(text) + "\"");
    bits = 0;
    for (char ch : n) {
      if (ch < '0' || ch > '9') return fail("invalid CIDR \"" + std::string(text) + "\"");
      bits = bits * 10 + (ch - '0');
    }
    if (bits > max) return fail("invalid CIDR \"" + std::string(text) + "\"");
  }
  c.bits = bits + (max == 32 ? 96 : 0);
  return c;
}

std::vector<Cidr> privateRanges() {
  std::vector<Cidr> out;
  for (const char* r :
       {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"})
    out.push_back(*parseCidr(r));
  return out;
}

bool inRanges(const std::vector<Cidr>& ranges, std::string_view ip) {
  auto a = parseAddress(ip);
  if (!a) return false;
  for (const auto& r : ranges) {
    int full = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(a->data(), r.addr.data(), full) != 0) continue;
    if (rest != 0) {
      auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if ((((*a)[full] ^ r.addr[full]) & mask) != 0) continue;
    }
    return true;
  }
  return false;
}

}  // namespace tolvex::relay
