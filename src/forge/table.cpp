#include "forge/table.hpp"

namespace tolvex::forge {

std::string pad(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string cutBytes(std::string_view s, std::size_t maxBytes, std::size_t keep,
                     std::string_view ellipsis) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(s.substr(0, keep)) + std::string(ellipsis);
}

}  // namespace tolvex::forge
