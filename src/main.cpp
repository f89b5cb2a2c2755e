// Program entry: builds the command tree and turns a failure into exit status 1.

#include <memory>
#include <string>
#include <vector>

#include "agent/commands.hpp"
#include "cli/command.hpp"
#include "cli/version.hpp"
#include "credentials/commands.hpp"
#include "dispatcher/commands.hpp"
#include "forge/commands.hpp"
#include "keycloak/commands.hpp"
#include "matrix/commands.hpp"
#include "net/real_env.hpp"
#include "relay/commands.hpp"
#include "search/commands.hpp"

namespace {

using tolvex::Env;
using tolvex::cli::Command;

std::unique_ptr<Command> makeCi(Env& env) {
  auto ci = tolvex::forge::makeCiCommand(env);
  ci->add(tolvex::forge::makeCiStatusCommand(env));
  ci->add(tolvex::forge::makeCiWorkflowCommand(env));
  return ci;
}

// The root's commands, by the word that selects them.
struct Family {
  const char* name;
  std::unique_ptr<Command> (*make)(Env&);
};
const Family kFamilies[] = {
    {"agent", tolvex::agent::makeAgentCommand},
    {"ci", makeCi},
    {"comment", tolvex::forge::makeCommentCommand},
    {"codesearch", tolvex::search::makeCodesearchCommand},
    {"search", tolvex::search::makeSearchCommand},
    {"dispatcher", tolvex::dispatcher::makeDispatcherCommand},
    {"issue", tolvex::forge::makeIssueCommand},
    {"keycloak", tolvex::keycloak::makeKeycloakCommand},
    {"logs", tolvex::search::makeLogsCommand},
    {"relay", tolvex::relay::makeRelayCommand},
    {"matrix-send", tolvex::matrix::makeMatrixSendCommand},
    {"matrix-read", tolvex::matrix::makeMatrixReadCommand},
    {"matrix-rooms", tolvex::matrix::makeMatrixRoomsCommand},
    {"matrix", tolvex::matrix::makeMatrixCommand},
    {"pr", tolvex::forge::makePrCommand},
    {"service-token", tolvex::credentials::makeServiceTokenCommand},
    {"forgejo", tolvex::forge::makeForgejoCommand},
    {"version", [](Env& env) { return tolvex::cli::makeVersionCommand(*env.out); }},
};

// A one-shot command needs only its own family: building the other fifty
// nodes would cost every call start-up time. Help, completion and mistakes
// (anything else in the first word) see the whole tree.
void addFamilies(Command& root, Env& env, const std::vector<std::string>& args) {
  for (const auto& f : kFamilies) {
    if (args.empty() || args[0] != f.name) continue;
    auto node = f.make(env);
    if (node->name() == f.name) {
      root.add(std::move(node));
      return;
    }
    break;  // a family renamed without this table: fall back to the whole tree
  }
  for (const auto& f : kFamilies) root.add(f.make(env));
}

}  // namespace

int main(int argc, char** argv) {
  tolvex::Env& env = tolvex::realEnv();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
    *env.out << tolvex::cli::versionText();
    return 0;
  }

  // Never destroyed: tearing the tree down would only slow every exit. The
  // static pointer keeps it reachable for leak checkers.
  static Command* const tree = new Command("tolvex", "HVLT tolvex monorepo toolkit");
  addFamilies(*tree, env, args);
  return tolvex::cli::execute(*tree, args, *env.out, *env.err);
}
