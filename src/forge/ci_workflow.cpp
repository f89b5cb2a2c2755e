// ci workflow list and run.

#include "forge/ci_workflow.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "credentials/credentials.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/json_fields.hpp"
#include "forge/table.hpp"

namespace tolvex::forge {

namespace {

// Shown as the long help of `ci workflow run`; it reaches the command through longHelp in
// makeCiWorkflowCommand.
constexpr const char* kRunLong =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the filename of the workflow (e.g. "
    "publish-homebrew-packages.yml).\n"
    "\n"
    "Examples:\n"
    "  tolvex ci workflow run publish-homebrew-packages.yml\n"
    "  tolvex ci workflow run ci.yml --ref feat/my-branch";

// Both fields are read before f.status() is checked once for the pair, so w must not be used or
// returned ahead of that check.
Result<WorkflowFile> decodeWorkflowFile(const nlohmann::json& value) {
  Fields f(value, "workflowFile");
  WorkflowFile w{f.str("name"), f.str("path")};
  TRY(f.status());
  return w;
}

// The flags write straight into *opts when the command line is parsed, so opts has to outlive cmd.
// The callers ensure this by sharing ownership with the run callback.
void addHostRepo(cli::Command& cmd, CiWorkflowOptions* opts) {
  cmd.flags().addString(&opts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  cmd.flags().addString(&opts->repo, "repo", deployment::kDefaultRepo, "repo in owner/name form");
  cli::addJsonFlags(cmd, &opts->json);
}

using nlohmann::ordered_json;

// The same table goes to JsonOutput::prepare and to the later print call, so a field added here is
// known to both steps.
const cli::JsonField<WorkflowFile> kWorkflowFields[] = {
    {"name", [](const WorkflowFile& w, ordered_json& v) { v = w.name; }},
    {"path", [](const WorkflowFile& w, ordered_json& v) { v = w.path; }},
};

// What `run --json` reports. The dispatch reply's body is dropped, so these are the caller's own
// arguments echoed back, not data from the forge.
struct Dispatched {
  std::string workflow;
  std::string ref;
};

const cli::JsonField<Dispatched> kDispatchedFields[] = {
    {"workflow", [](const Dispatched& d, ordered_json& v) { v = d.workflow; }},
    {"ref", [](const Dispatched& d, ordered_json& v) { v = d.ref; }},
};

}  // namespace

// Entries are not filtered: a README in the directory is listed beside ci.yml, and the entry's
// "type" is not looked at.
Result<std::vector<WorkflowFile>> listWorkflows(const ForgejoClient& client) {
  nlohmann::json reply;
  TRY(client.get(api::workflowsDir(client.repo()), &reply));
  return decodeList<WorkflowFile>(reply, "workflowFile", &decodeWorkflowFile);
}

Status dispatchWorkflow(const ForgejoClient& client, const std::string& file,
                        const std::string& ref) {
  nlohmann::ordered_json body;
  body["ref"] = ref;
  return client.post(api::workflowDispatch(client.repo(), file), toJson(body));
}

// The path column starts after 41 characters: a name padded to 40, then one space. "FILE" is thus
// followed by 37 spaces, 36 of padding and the separator.
void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files) {
  out << pad("FILE", 40) << ' ' << "PATH\n";
  out << std::string(80, '-') << '\n';
  for (const auto& w : files) out << pad(w.name, 40) << ' ' << cell(w.path) << '\n';
}

Status runCiWorkflowList(const CiWorkflowOptions& opts, Env& env) {
  // JSON options are settled before the token is resolved or a request is sent, so a failure here,
  // or a finished run reported by done(), costs neither.
  auto json = TRY(cli::JsonOutput::prepare<WorkflowFile>(opts.json, kWorkflowFields, *env.out));
  if (json.done()) return {};
  auto token = TRY(credentials::resolveToken(env, opts.host));
  ForgejoClient client(opts.host, opts.repo, token, *env.http);
  auto files = listWorkflows(client);
  if (!files) return failWrap("listing workflows", files.error());
  // Tested before the empty case, so that an empty listing in JSON mode goes through printList and
  // a script never receives the "no workflows found" sentence.
  if (json.enabled()) return json.printList<WorkflowFile>(*files, kWorkflowFields);
  if (files->empty()) {
    *env.out << "no workflows found\n";
    return {};
  }
  printWorkflows(*env.out, *files);
  return {};
}

Status runCiWorkflowRun(const CiWorkflowOptions& opts, const std::string& file, Env& env) {
  // The forge requires a ref to dispatch on; an empty one is a mistake on the
  // command line, not a request for the default branch.
  if (opts.ref.empty()) return fail("--ref must not be empty");
  // As in the list command, this precedes the token lookup and, more importantly, the POST: a
  // rejected JSON option must not leave a workflow already started.
  auto json = TRY(cli::JsonOutput::prepare<Dispatched>(opts.json, kDispatchedFields, *env.out));
  if (json.done()) return {};
  auto token = TRY(credentials::resolveToken(env, opts.host));
  ForgejoClient client(opts.host, opts.repo, token, *env.http);
  // Success means the forge accepted the dispatch with a status below 400; the workflow's own
  // outcome is not waited for.
  if (auto st = dispatchWorkflow(client, file, opts.ref); !st)
    return failWrap("dispatching workflow", st.error());
  if (json.enabled()) return json.printOne<Dispatched>({file, opts.ref}, kDispatchedFields);
  *env.out << "Dispatched " << file << " on ref " << text::quote(opts.ref) << "\n";
  return {};
}

// Both callbacks keep a reference to env, so env must outlive the returned command tree.
std::unique_ptr<cli::Command> makeCiWorkflowCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("workflow", "Manage Forgejo Actions workflows");

  auto list = std::make_unique<cli::Command>("list", "List all workflows in the repo");
  list->args = cli::anyArgs();
  // Shared ownership matters here: the flags hold raw pointers into the options, and the
  // callback's captured copy keeps them alive after this function returns.
  auto listOpts = std::make_shared<CiWorkflowOptions>();
  addHostRepo(*list, listOpts.get());
  list->run = [listOpts, &env](cli::Command&, const cli::Args&) {
    return runCiWorkflowList(*listOpts, env);
  };

  auto run =
      std::make_unique<cli::Command>("run <workflow-file>", "Dispatch a workflow_dispatch event");
  run->longHelp = kRunLong;
  // Exactly one argument is demanded, which is what makes args.at(0) in the callback valid.
  run->args = cli::exactArgs(1);
  auto runOpts = std::make_shared<CiWorkflowOptions>();
  addHostRepo(*run, runOpts.get());
  // "main" applies when the flag is absent. An explicit `--ref ""` replaces it and is then refused
  // by runCiWorkflowRun.
  run->flags().addString(&runOpts->ref, "ref", "main",
                         "git ref (branch, tag, or SHA) to run the workflow on");
  run->run = [runOpts, &env](cli::Command&, const cli::Args& args) {
    return runCiWorkflowRun(*runOpts, args.at(0), env);
  };

  cmd->add(std::move(list));
  cmd->add(std::move(run));
  return cmd;
}

}  // namespace tolvex::forge
