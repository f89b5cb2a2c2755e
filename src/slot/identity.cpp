// Slot identity.

#include "slot/identity.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/quote.hpp"

namespace tolvex::slot {

namespace {

// Both prefixes end in the hyphen and are compared case-sensitively from the start of an element,
// so "my-tolvex-slot-1" and "Tolvex-Slot-1" do not match.
constexpr std::string_view kWorktreePrefix = "tolvex-slot-";
constexpr std::string_view kPodPrefix = "kube-slot-";

// The slot number when element is prefix followed directly by a decimal
// integer > 0 that fits int64; anything after the digits is ignored.
std::optional<std::int64_t> slotNumber(std::string_view element, std::string_view prefix) {
  if (!element.starts_with(prefix)) return std::nullopt;
  std::string_view rest = element.substr(prefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // A sign is not a digit, so "tolvex-slot--1" and "tolvex-slot-+1" stop here with no number.
  if (digits == 0) return std::nullopt;
  std::int64_t n = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char c : rest.substr(0, digits)) {
    int d = c - '0';
    // Tested before the multiplication because signed overflow is undefined. With n =
    // 922337203685477580, a next digit of 7 gives exactly kMax and passes; for 8 the bound drops
    // to 922337203685477579 and the number is rejected.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // Only zero can get caught here, as in "0" or "000".
  if (n <= 0) return std::nullopt;
  return n;
}

// Lexical path clean with the usual rules: collapse "//" and ".", resolve
// ".." against earlier elements, "." for an empty result.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the named element before it. With nothing to cancel, a relative path keeps
      // it and a rooted one drops it: "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  // The slash stays in the part handed to cleanPath, so "/w" yields "/" and not "."; a path
  // without a slash yields ".".
  std::size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

}  // namespace

Result<SlotInfo> currentSlotInfo(const Env& env) {
  // The value is not parsed, so "tolvex-slot-4" set here gets port 19999, not 20002.
  if (auto slot = env.get("TOLVEX_SLOT"); slot && !slot->empty())
    return SlotInfo{*slot, kDefaultSlotPort};
  if (auto fromHost = slotInfoFromHostname(env)) return fromHost;
  // Checked before the walk so that the error names the cause instead of reporting an empty path
  // as being outside a worktree.
  if (env.cwd.empty()) {
    std::string why = env.cwdError.empty() ? "working directory unknown" : env.cwdError;
    return failWrap("getting working directory", Error(why));
  }
  return slotInfoFromPath(env.cwd);
}

Result<SlotInfo> slotInfoFromHostname(const Env& env) {
  if (!env.hostnameError.empty()) return failWrap("reading hostname", Error(env.hostnameError));
  return slotInfoFromHostnameStr(env.hostname);
}

Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname) {
  std::size_t i = 0;
  while (true) {
    std::size_t dot = hostname.find('.', i);
    std::string_view component =
        hostname.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (auto n = slotNumber(component, kPodPrefix))
      return SlotInfo{std::string(kPodPrefix) + std::to_string(*n), kDefaultSlotPort};
    // Breaking after the match attempt lets the last component, or a host name without dots, be
    // tried too.
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return fail("hostname " + text::quote(hostname) + " contains no kube-slot-N component");
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string current(path);
  // Each round tries one element and then moves to the parent. The walk ends where dirName returns
  // its own input: "/" for a rooted path, "." for a relative one.
  while (true) {
    std::string element = baseName(current);
    // N + 19998 must stay representable; a number that large is no slot.
    if (auto n = slotNumber(element, kWorktreePrefix);
        n && *n <= std::numeric_limits<std::int64_t>::max() - kWorktreePortBase)
      return SlotInfo{element, *n + kWorktreePortBase};
    // The port is fixed here, so this number needs no upper bound beyond fitting int64.
    if (slotNumber(element, kPodPrefix)) return SlotInfo{element, kDefaultSlotPort};
    std::string parent = dirName(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  return fail("not inside a tolvex-slot-N or kube-slot-N worktree (current path: " +
              std::string(path) + ")");
}

}  // namespace tolvex::slot
