// `tolvex version` and `tolvex --version`.

#include "cli/version.hpp"

#include <ostream>

#include "cli/command.hpp"

namespace tolvex::cli {

namespace {

#if defined(__clang__)
// clang defines __GNUC__ too, so it has to be tested for first. The version macro is a string
// literal and joins the one before it.
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "g++ " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif

}  // namespace

std::string versionText() {
  const BuildInfo& b = buildInfo();
  return std::string("tolvex ") + b.version + "\ncommit: " + b.commit + "\nbuilt: " + b.date +
         "\ncompiler: " + kCompiler + "\n";
}

std::unique_ptr<Command> makeVersionCommand(std::ostream& out) {
  auto cmd =
      std::make_unique<Command>("version", "Print the version, commit, build date and compiler");
  cmd->args = noArgs();
  // The stream is captured by reference, so it must outlive the command.
  cmd->run = [&out](Command&, const Args&) -> Status {
    out << versionText();
    return {};
  };
  return cmd;
}

}  // namespace tolvex::cli
