#pragma once
// pr create, list, view, merge and close. The token comes from
// resolveForgejoToken, so a slot's own forge account is used inside a slot.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "forge/issue_api.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::forge {

// Flags of the pr group, inherited by every sub-command.
struct PrOptions {
  std::string host;
  std::string repo;
};

struct PrCreateOptions {
  std::string title;
  std::string body;
  std::string bodyFile;
  bool stdinBody = false;  // --stdin
  std::string base = "main";
  std::string head;
};

struct PullRequest {
  std::int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string htmlUrl;
  std::string userLogin;
  std::string headRef;
  std::string baseRef;
  Stamp createdAt;
  std::vector<IssueComment> comments;  // filled by a view that asks for them
};

Status runPrCreate(const PrOptions& pr, const PrCreateOptions& opts, Env& env);
Status runPrList(const PrOptions& pr, const std::string& state, Env& env,
                 const cli::JsonFlags& json = {});
Status runPrView(const PrOptions& pr, const std::string& numberArg, bool comments, Env& env,
                 const cli::JsonFlags& json = {});
Status runPrMerge(const PrOptions& pr, const std::string& numberArg, const std::string& style,
                  Env& env);
Status runPrClose(const PrOptions& pr, const std::string& numberArg, Env& env);

void printPrTable(std::ostream& out, const std::vector<PullRequest>& prs);

}  // namespace tolvex::forge
