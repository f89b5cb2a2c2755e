/*
 * Sanitizes each cell before measuring, cutting or padding it, so that widths are counted on the
 * text that is printed.
 */
#include "forge/table.hpp"

#include "base/display_width.hpp"

namespace tolvex::forge {

std::string pad(std::string_view s, std::size_t width) {
  return text::padWidth(text::sanitizeCell(s), width);
}

std::string cutWidth(std::string_view s, std::size_t maxWidth, std::size_t keep,
                     std::string_view ellipsis) {
  std::string clean = text::sanitizeCell(s);
  if (text::displayWidth(clean) <= maxWidth) return clean;
  // The ellipsis comes on top of keep, so callers leave room for it.
  return text::cutToWidth(clean, keep).append(ellipsis);
}

std::string cell(std::string_view s) { return text::sanitizeCell(s); }

}  // namespace tolvex::forge
