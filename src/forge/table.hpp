#pragma once
// Cells of the forge commands' tables. Widths are terminal columns, and every
// cell is shown with its control characters as spaces (text::sanitizeCell),
// so an odd title can neither break its row nor misalign the next column.

#include <string>
#include <string_view>

namespace tolvex::forge {

// The cell padded on the right to width columns, like %-Ns.
std::string pad(std::string_view s, std::size_t width);

// The cell whole when it is at most maxWidth columns wide; otherwise its
// first whole characters filling at most keep columns, then ellipsis.
std::string cutWidth(std::string_view s, std::size_t maxWidth, std::size_t keep,
                     std::string_view ellipsis);

// The cell as is, for the last column, which is not padded.
std::string cell(std::string_view s);

}  // namespace tolvex::forge
