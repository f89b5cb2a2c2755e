#pragma once
// ci workflow list and run.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::forge {

class ForgejoClient;

struct WorkflowFile {
  std::string name;
  std::string path;
};

struct CiWorkflowOptions {
  std::string host;
  std::string repo;
  std::string ref = "main";  // run only
  cli::JsonFlags json;
};

// Entries of .forgejo/workflows on the default branch, as the forge lists them.
Result<std::vector<WorkflowFile>> listWorkflows(const ForgejoClient& client);
// POSTs {"ref"} to the workflow's dispatches endpoint; 400 and above fail
// with "HTTP %d: %s" and the body as received.
Status dispatchWorkflow(const ForgejoClient& client, const std::string& file,
                        const std::string& ref);
void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files);

Status runCiWorkflowList(const CiWorkflowOptions& opts, Env& env);
Status runCiWorkflowRun(const CiWorkflowOptions& opts, const std::string& file, Env& env);

}  // namespace tolvex::forge
