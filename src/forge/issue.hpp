/*
 * Declares the options and entry points of the two issue subcommands: the flags fill an options
 * struct, and the run function takes it with Env and reports failure through its Status.
 */
#pragma once
// issue view and issue list.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::forge {

// The declaration is enough for the table printer's reference parameter; code that builds or reads
// the vector needs issue_api.hpp.
struct IssueResponse;

struct IssueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
  cli::JsonFlags json;
};

struct IssueListOptions {
  std::string host;
  std::string repo;
  // Same default as the --state flag, so options built without the parser pass checkListState too.
  std::string state = "open";
  cli::JsonFlags json;
};

// args: [repo] <issue>.
Status runIssueView(const IssueViewOptions& opts, const cli::Args& args, Env& env);
Status runIssueList(const IssueListOptions& opts, Env& env);

void printIssueTable(std::ostream& out, const std::vector<IssueResponse>& issues);

}  // namespace tolvex::forge
