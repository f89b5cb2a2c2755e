#pragma once
// Quoting outside text for messages and log lines.

#include <string>
#include <string_view>

namespace tolvex::text {

// %q: double-quoted, printable characters kept, \a \b \f \n \r \t \v \\ \"
// escaped, other control bytes \x.., non-printable runes \u.... / \U........,
// invalid UTF-8 bytes \x...
std::string quote(std::string_view s);
// For log lines that carry outside text: ASCII control characters written
// as \n, \r, \t or \x.., everything else unchanged.
std::string escapeControls(std::string_view s);

}  // namespace tolvex::text
