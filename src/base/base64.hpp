#pragma once

#include <string>
#include <string_view>

namespace tolvex::text {

// Standard base64 with padding (RFC 4648).
std::string base64(std::string_view bytes);

}  // namespace tolvex::text
