// Program entry: builds the command tree and turns a failure into exit status 1.

#include <string>
#include <vector>

#include "agent/commands.hpp"
#include "base/env.hpp"
#include "cli/command.hpp"
#include "cli/version.hpp"
#include "dispatcher/commands.hpp"
#include "forge/commands.hpp"
#include "keycloak/commands.hpp"
#include "matrix/commands.hpp"
#include "relay/commands.hpp"
#include "search/commands.hpp"

namespace {

using tolvex::cli::Command;

// `ci status` and `ci workflow` belong under `ci`; should the ci family be
// missing they still stay reachable from the root.
Command& ciNode(Command& root) {
  for (const auto& child : root.children())
    if (child->use == "ci") return *child;
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  tolvex::Env& env = tolvex::realEnv();

  // Never destroyed: tearing the tree down would only slow every exit. The
  // static pointer keeps it reachable for leak checkers.
  static Command* const tree = new Command("tolvex", "HVLT tolvex monorepo toolkit");
  Command& root = *tree;
  root.add(tolvex::agent::makeAgentCommand(env));
  root.add(tolvex::forge::makeCiCommand(env));
  root.add(tolvex::forge::makeCommentCommand(env));
  root.add(tolvex::search::makeCodesearchCommand(env));
  root.add(tolvex::search::makeSearchCommand(env));
  root.add(tolvex::dispatcher::makeDispatcherCommand(env));
  root.add(tolvex::forge::makeIssueCommand(env));
  root.add(tolvex::keycloak::makeKeycloakCommand(env));
  root.add(tolvex::search::makeLogsCommand(env));
  root.add(tolvex::relay::makeRelayCommand(env));
  root.add(tolvex::matrix::makeMatrixSendCommand(env));
  root.add(tolvex::matrix::makeMatrixReadCommand(env));
  root.add(tolvex::matrix::makeMatrixRoomsCommand(env));
  root.add(tolvex::matrix::makeMatrixCommand(env));
  root.add(tolvex::forge::makePrCommand(env));
  root.add(tolvex::forge::makeForgejoCommand(env));
  root.add(tolvex::cli::makeVersionCommand(*env.out));

  Command& ci = ciNode(root);
  ci.add(tolvex::forge::makeCiStatusCommand(env));
  ci.add(tolvex::forge::makeCiWorkflowCommand(env));

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
    *env.out << tolvex::cli::versionText();
    return 0;
  }
  return tolvex::cli::execute(root, args, *env.out, *env.err);
}
