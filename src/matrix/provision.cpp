// The matrix group and matrix provision.

#include "matrix/provision.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/deployment.hpp"
#include "base/display_width.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "credentials/credentials.hpp"
#include "credentials/slot_username.hpp"
#include "matrix/commands.hpp"

namespace tolvex::matrix {

namespace {

// The naming patterns and the "tolvex-dispatcher" key quoted here restate what runProvision and
// credentials::slotUsername produce, so a change to either has to be carried into this text.
const char* const kLongHelp =
    "Creates a Matrix user for each named slot (via mas-cli in the MAS pod) and\n"
    "issues a new compatibility access token for each.\n"
    "\n"
    "With --operator, slot usernames follow the pattern <agent>-<operator>-<N>\n"
    "(e.g. claude-vhn-1 for tolvex-slot-1 with --agent claude --operator vhn,\n"
    "or qwen-vhn-5 for tolvex-slot-5 with --agent qwen --operator vhn).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "With --dispatcher, also provisions a dispatcher account named\n"
    "<agent>-<operator>-dispatcher. Its token is saved under the key\n"
    "\"tolvex-dispatcher\" in credentials.json and is auto-discovered by\n"
    "tolvex dispatcher run.\n"
    "\n"
    "Existing users are left untouched; only a new token is issued.\n"
    "\n"
    "Use --save to write tokens to ~/.config/tolvex/credentials.json so that\n"
    "tolvex subcommands (matrix-send, matrix-read, dispatcher run, etc.) discover\n"
    "them automatically.\n"
    "\n"
    "Requires kubectl access to the cluster with exec permissions on the matrix namespace.\n"
    "\n"
    "Examples:\n"
    "  tolvex matrix provision \\\n"
    "    --operator vhn \\\n"
    "    --slot tolvex-slot-1 --slot tolvex-slot-2 --slot tolvex-slot-3 --slot tolvex-slot-4 \\\n"
    "    --dispatcher \\\n"
    "    --save\n"
    "\n"
    "  tolvex matrix provision --operator vhn --slot tolvex-slot-3 --format json";

// Changes the first byte only: "claude" becomes "Claude", and an empty string comes back empty.
// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string capitalise(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Works byte by byte, so "Vhn" and "vhn" both give "VHN" and an operator's display form does not
// depend on how it was typed.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Spelled out as ASCII ranges so that the locale cannot widen the set. A character outside it,
// such as '-', a space or a newline, ends a token in findCompatToken.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The output is kept even when failure is set, because the callers search it for the reason and
// append it to their error messages.
struct ToolOutput {
  std::string output;  // standard output, then standard error
  std::optional<Error> failure;
};

// Runs mas-cli manage inside the MAS deployment; a failure to start and a
// non-zero exit both end up in failure.
ToolOutput masExec(Env& env, const std::string& ns, const std::vector<std::string>& toolArgs) {
  ProcessSpec proc;
  // "--" ends kubectl's own options, so flags such as --display-name reach mas-cli. Each argument
  // is its own argv element, which lets a display name contain spaces without quoting.
  proc.argv = {"kubectl", "exec", "-n", ns, deployment::kMasWorkload, "--", "mas-cli", "manage"};
  proc.argv.insert(proc.argv.end(), toolArgs.begin(), toolArgs.end());
  auto res = env.processes->run(proc);
  if (!res) return {"", res.error()};
  // Both streams are joined because the token or the refusal may arrive on either one. No
  // separator is added between them.
  ToolOutput out{res->out + res->err, std::nullopt};
  if (!res->ok()) out.failure = processFailure(*res);
  return out;
}

// Yields true when the account was made now and false when it was there already. Any other failure
// becomes an error.
Result<bool> masRegisterUser(Env& env, const std::string& ns, const std::string& user,
                             const std::string& displayName) {
  auto r = masExec(env, ns,
                   {"register-user", "--yes", "--no-admin", "--display-name", displayName, user});
  if (!r.failure) return true;
  // An existing user makes mas-cli exit non-zero, so this text is what separates a harmless repeat
  // from a real failure. Without the check, a second run for the same slot would stop here instead
  // of issuing a new token.
  if (r.output.find("User already exists") != std::string::npos) return false;
  return fail(wrap(fmt::format("register-user {}", text::quote(user)), *r.failure).message() +
              "\n" + text::trimSpace(r.output));
}

Result<std::string> masIssueToken(Env& env, const std::string& ns, const std::string& user) {
  auto r = masExec(env, ns, {"issue-compatibility-token", user});
  if (r.failure)
    return fail(
        wrap(fmt::format("issue-compatibility-token {}", text::quote(user)), *r.failure).message() +
        "\n" + text::trimSpace(r.output));
  // A zero exit status is not enough: the output must also hold a token, otherwise the whole
  // output goes into the error so the reader can see what came back.
  if (auto token = findCompatToken(r.output)) return *token;
  return fail(fmt::format("issue-compatibility-token {}: no {} token in output:\n{}",
                          text::quote(user), deployment::kMasCompatTokenPrefix,
                          text::trimSpace(r.output)));
}

// Handles one account per call to account() and collects the results in call order for a single
// print() at the end. It keeps references to the options and the environment, so both must outlive
// it.
class Provisioner {
 public:
  Provisioner(const ProvisionOptions& o, Env& env)
      : o_(o), env_(env), server_(serverName(o.homeserver)) {}

  // Registers first, since the token is issued for a user that must exist. A failure in either
  // step returns before anything is recorded or saved for this account.
  Status account(const std::string& key, const std::string& user, const std::string& displayName) {
    std::string mxid = "@" + user + ":" + server_;
    auto created = masRegisterUser(env_, o_.kubeNamespace, user, displayName);
    if (!created) return failWrap(fmt::format("register {}", text::quote(user)), created.error());
    auto token = masIssueToken(env_, o_.kubeNamespace, user);
    if (!token)
      return failWrap(fmt::format("issue token for {}", text::quote(user)), token.error());
    // Recorded before the save is tried, so a token that cannot be saved is still printed.
    results_.push_back({key, user, mxid, *token, *created});
    if (o_.save) {
      // Saving happens per account, not at the end, so tokens of finished accounts survive a later
      // account's failure. A failed save only warns, because the token has already been issued and
      // stopping would keep it from being shown.
      if (auto saved = credentials::saveSlotCredentials(env_, key, "", "", *token, mxid); !saved)
        *env_.err << fmt::format("warning: could not save credentials for {}: {}\n", key,
                                 saved.error().message());
    }
    return {};
  }

  void print() const {
    std::ostream& out = *env_.out;
    // Only the exact value "json" selects JSON; every other format value gives the table.
    if (o_.format == "json") {
      // ordered_json keeps the keys in the order they are written below, where plain
      // nlohmann::json would sort them by name.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& r : results_)
        list.push_back({{"slot", r.slot},
                        {"username", r.username},
                        {"mxid", r.mxid},
                        {"token", r.token},
                        {"created", r.created}});
      out << toJsonIndent(list) << "\n";
      return;
    }
    // Slot names come from the command line as typed; a control character in
    // one must not break its row.
    auto pad = [](std::string_view s, std::size_t width) {
      // Sanitising comes before padding so that the width is measured on the text that is really
      // printed.
      return text::padWidth(text::sanitizeCell(s), width);
    };
    auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                   std::string_view e) {
      // The token comes last and is not padded, so its length cannot shift another column. With
      // cells that fit, it starts after 20+1+20+1+8+1+45+1 = 97 columns.
      out << pad(a, 20) << ' ' << pad(b, 20) << ' ' << pad(c, 8) << ' ' << pad(d, 45) << ' '
          << text::sanitizeCell(e) << '\n';
    };
    row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
    out << std::string(120, '-') << '\n';
    for (const auto& r : results_)
      row(r.slot, r.username, r.created ? "yes" : "no", r.mxid, r.token);
  }

 private:
  const ProvisionOptions& o_;
  Env& env_;
  std::string server_;
  std::vector<ProvisionResult> results_;
};

}  // namespace

std::string serverName(std::string_view homeserver) {
  if (text::hasPrefix(homeserver, "https://")) homeserver.remove_prefix(8);
  if (text::hasPrefix(homeserver, "http://")) homeserver.remove_prefix(7);
  return std::string(homeserver);
}

std::string slotDisplayName(std::string_view agent, std::string_view op, std::string_view slot) {
  // Without an operator, or when the slot has no trailing number, control falls through to the
  // bracketed form. The number keeps its digits as written: "qwen", "Vhn" and "kube-slot-07" give
  // "Qwen VHN-07".
  if (!op.empty()) {
    if (auto n = credentials::slotNumber(slot))
      return fmt::format("{} {}-{}", capitalise(agent), upper(op), *n);
  }
  return fmt::format("{} ({})", capitalise(agent), slot);
}

std::optional<std::string> findCompatToken(std::string_view text) {
  const std::string_view prefix = deployment::kMasCompatTokenPrefix;
  // A bare prefix is skipped and the search goes on one character further. In "mct_ then
  // mct_second", the match at 0 has no token characters after it, so the next search starts at 1,
  // finds 10 and returns "mct_second".
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < text.size() && isTokenChar(text[end])) ++end;
    // The text before the prefix is not examined, so "xmct_inside" yields "mct_inside".
    if (end > at + prefix.size()) return std::string(text.substr(at, end - at));
  }
  return std::nullopt;
}

Status runProvision(const ProvisionOptions& o, Env& env) {
  if (o.slots.empty() && !o.dispatcher)
    return fail("at least one --slot or --dispatcher is required");
  // The operator is part of the dispatcher's username; an empty one would give
  // "claude--dispatcher".
  if (o.dispatcher && o.op.empty()) return fail("--dispatcher requires --operator");
  // Display names start with the capitalised agent; there is none to capitalise.
  if (o.agent.empty()) return fail("--agent must not be empty");

  Provisioner p(o, env);
  // Slots run in the order given and the first failure ends the run. Accounts and tokens made
  // before it are not rolled back.
  for (const auto& slot : o.slots) {
    std::string user = credentials::slotUsername(o.agent, o.op, slot);
    if (auto st = p.account(slot, user, slotDisplayName(o.agent, o.op, slot)); !st)
      return failWrap("slot " + slot, st.error());
  }
  if (o.dispatcher) {
    std::string user = fmt::format("{}-{}-dispatcher", o.agent, o.op);
    std::string display = fmt::format("{} {} Dispatcher", capitalise(o.agent), upper(o.op));
    if (auto st = p.account(credentials::kDispatcherKey, user, display); !st)
      return failWrap("dispatcher", st.error());
  }
  // Reached only when every account succeeded, which is what keeps standard output empty on
  // failure.
  p.print();
  return {};
}

std::unique_ptr<cli::Command> makeMatrixCommand(Env& env) {
  auto cmd =
      std::make_unique<cli::Command>("matrix", "Manage Matrix resources (users, tokens, etc.)");

  auto prov = std::make_unique<cli::Command>(
      "provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  prov->longHelp = kLongHelp;
  prov->args = cli::anyArgs();
  // The flags write through raw pointers into this object, and the run lambda shares ownership of
  // it, so it lives as long as the command can run. env is captured by reference and must outlive
  // the command.
  auto o = std::make_shared<ProvisionOptions>();
  auto& f = prov->flags();
  f.addString(&o->kubeNamespace, "namespace", deployment::kMasNamespace,
              "Kubernetes namespace where the MAS pod runs");
  f.addString(&o->homeserver, "homeserver", deployment::kMatrixServerName,
              "Matrix homeserver domain (used to construct MXIDs)");
  f.addStringList(&o->slots, "slot", "Slot name to provision (repeatable, e.g. tolvex-slot-1)");
  f.addString(
      &o->agent, "agent", "claude",
      "Agent model prefix for username derivation (e.g. claude → claude-vhn-N, qwen → qwen-vhn-N)");
  f.addString(&o->op, "operator", "",
              "Operator prefix for username derivation (e.g. vhn → <agent>-vhn-N)");
  f.addBool(&o->dispatcher, "dispatcher", false,
            "Also provision a dispatcher Matrix account (<agent>-<operator>-dispatcher), saved as "
            "tolvex-dispatcher");
  f.addString(&o->format, "format", "table", "Output format: table, json");
  f.addBool(&o->save, "save", false, "Save tokens to ~/.config/tolvex/credentials.json");
  prov->run = [o, &env](cli::Command&, const cli::Args&) { return runProvision(*o, env); };

  cmd->add(std::move(prov));
  return cmd;
}

}  // namespace tolvex::matrix
