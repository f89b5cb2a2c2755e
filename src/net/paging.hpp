#pragma once
// Paged listings as the server describes them: the `Link` header (RFC 8288)
// and a total count. A page shorter than the size asked for says nothing:
// servers cap the page size below what a client asks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"  // HeaderList

namespace tolvex {

// The target of the first link whose relation types include rel (compared
// case-blind) in a Link header value such as
// `<https://x/a?page=2>; rel="next", <https://x/a?page=9>; rel="last"`;
// "" when there is none.
std::string linkTarget(std::string_view linkHeader, std::string_view rel);

// Whether the listing a reply with these headers is a page of goes on after
// it. A Link header decides by its rel="next" link; without one, a total
// count (X-Total-Count, else `bodyTotal` where the server puts it in the
// body) above `itemsRead` (every page so far, this one included) says there
// is more. An empty page, or a server that says neither, ends the listing.
bool hasNextPage(const HeaderList& headers, std::size_t pageItems, std::size_t itemsRead,
                 std::optional<std::int64_t> bodyTotal = std::nullopt);

}  // namespace tolvex
