#pragma once
// What this binary is: set at build time from git (cmake/version_info.cmake).

#include <iosfwd>
#include <memory>
#include <string>

namespace tolvex::cli {

struct BuildInfo {
  const char* version;  // `git describe`, or "0.0.0-unknown" outside git
  const char* commit;   // full commit ID, or "unknown"
  const char* date;     // build date, YYYY-MM-DD (UTC)
};

const BuildInfo& buildInfo();

// "tolvex <version>\ncommit: ...\nbuilt: ...\ncompiler: ...\n"
std::string versionText();

class Command;
// `version`: prints versionText() to out.
std::unique_ptr<Command> makeVersionCommand(std::ostream& out);

}  // namespace tolvex::cli
