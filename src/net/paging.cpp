/*
 * Decides from a reply's headers and counts whether a listing has another page. hasNextPage asks
 * linkTarget for the "next" link, and linkTarget cuts the header into links and lets hasRel judge
 * the parameters of each. The scan uses views into the header, and only the target found is copied
 * out.
 */
#include "net/paging.hpp"

#include <algorithm>

#include "base/numbers.hpp"
#include "base/strings.hpp"

namespace tolvex {
namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a link's parameters (the text after its `>` up to the next link)
// name rel among its space-separated relation types.
bool hasRel(std::string_view params, std::string_view rel) {
  while (!params.empty()) {
    std::size_t semi = 0;
    // A semicolon inside quotes doesn't end the parameter, so title="a; rel=next" stays one piece.
    for (bool quoted = false; semi < params.size() && (quoted || params[semi] != ';'); ++semi)
      if (params[semi] == '"') quoted = !quoted;
    std::string_view param = trimOws(params.substr(0, semi));
    // The last parameter has no semicolon, so semi + 1 would pass the end and substr would throw
    // without the min.
    params = params.substr(std::min(semi + 1, params.size()));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !text::equalFold(trimOws(param.substr(0, eq)), "rel"))
      continue;
    std::string_view value = trimOws(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Whole words are compared, so "nextpage" doesn't match "next".
    for (const auto& type : text::fields(value))
      if (text::equalFold(type, rel)) return true;
  }
  return false;
}

}  // namespace

std::string linkTarget(std::string_view header, std::string_view rel) {
  // Links are `<target>` and parameters; a comma ends a link only outside
  // the brackets and outside a quoted value.
  std::size_t at = 0;
  while ((at = header.find('<', at)) != std::string_view::npos) {
    auto close = header.find('>', at + 1);
    if (close == std::string_view::npos) return "";
    std::string_view target = header.substr(at + 1, close - at - 1);
    std::size_t end = close + 1;
    bool quoted = false;
    for (; end < header.size() && (quoted || header[end] != ','); ++end)
      if (header[end] == '"') quoted = !quoted;
    if (hasRel(header.substr(close + 1, end - close - 1), rel)) return std::string(target);
    // Resumes at the comma or the end, past any "<" within this link's parameters.
    at = end;
  }
  return "";
}

bool hasNextPage(const HeaderList& headers, std::size_t pageItems, std::size_t itemsRead,
                 std::optional<std::int64_t> bodyTotal) {
  if (pageItems == 0) return false;
  // A Link header settles it even without a "next" link; the totals are then not consulted.
  if (const std::string* link = findHeader(headers, "Link"))
    return !linkTarget(*link, "next").empty();
  std::optional<std::int64_t> total = bodyTotal;
  // A count that doesn't parse leaves bodyTotal in force.
  if (const std::string* count = findHeader(headers, "X-Total-Count"))
    if (auto n = text::parseInt(text::trimSpace(*count))) total = *n;
  // The sign is tested before the cast, which would turn a negative total into a huge one.
  return total && *total > 0 && static_cast<std::uint64_t>(*total) > itemsRead;
}

}  // namespace tolvex
