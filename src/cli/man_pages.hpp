#pragma once
// Manual pages (roff, section 1) generated from the command tree: one page
// per available command, named after its path ("tolvex-ci-status.1").

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvex::cli {

class Command;

// The page header's fields besides the title. The date comes from the build,
// never from the clock, so that the same binary writes the same pages.
struct ManHeader {
  std::string date;    // "2025-01-31"
  std::string source;  // "tolvex 1.4.0"
  std::string manual;  // "Tolvex Manual"
};

struct ManPage {
  std::string fileName;  // "tolvex-ci-status.1"
  std::string text;
};

// Pages for root and each available command below it (hidden commands and
// the help command left out, as help does), parents before children. Gives
// each command its help flag, as --help does. Fails when two commands would
// share a file name.
Result<std::vector<ManPage>> renderManPages(Command& root, const ManHeader& header);

// Renders every page first, then writes each whole into dir, creating dir
// when missing. A failed write leaves no partial file behind.
Status writeManPages(Command& root, const std::string& dir, const ManHeader& header);

// Text made safe for a roff text line: backslashes, quotes and non-ASCII as
// escapes, control characters dropped, "\&" before a leading "." or "'".
// code: every hyphen becomes a minus (\-), as in names and commands to type;
// otherwise only hyphens of option-like words ("--dry-run") and lone dashes.
std::string roffEscape(std::string_view s, bool code);

// The hidden `__man <dir>`: writes the pages of the whole tree into dir.
std::unique_ptr<Command> makeManCommand();

}  // namespace tolvex::cli
