#pragma once
// Cells of the forge commands' tables.

#include <string>
#include <string_view>

namespace tolvex::forge {

// Pads on the right to width characters (UTF-8 code points), like %-Ns.
std::string pad(std::string_view s, std::size_t width);

// s unchanged when it has at most maxBytes bytes; otherwise its first keep
// bytes followed by ellipsis.
std::string cutBytes(std::string_view s, std::size_t maxBytes, std::size_t keep,
                     std::string_view ellipsis);

}  // namespace tolvex::forge
