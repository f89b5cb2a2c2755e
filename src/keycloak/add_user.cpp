// The keycloak group and keycloak add-user.

#include "keycloak/add_user.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/process.hpp"
#include "keycloak/commands.hpp"

namespace tolvex::keycloak {

namespace {

const char* const kLongHelp =
    "Creates a Keycloak user with the given email address, enabling them to log in\n"
    "via Google SSO. The user is created with emailVerified=true and no password —\n"
    "they authenticate exclusively through Google.\n"
    "\n"
    "Runs kcadm.sh inside the Keycloak pod via kubectl exec, so no local credentials\n"
    "or port-forwarding are required.\n"
    "\n"
    "Example:\n"
    "  tolvex keycloak add-user --email jane.doe@gmail.com\n"
    "  tolvex keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe";

}  // namespace

// Makes one literal word for a POSIX shell, since nothing is expanded within single quotes. A
// quote in the value closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty value gives '' and so still counts as a word.
std::string shellQuote(std::string_view s) {
  if (s.empty()) return "''";
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// Builds the script that bash runs inside the workload. Both commands name the same --config file,
// which is how the create command finds the session that the login stored.
std::string kcadmScript(const AddUserOptions& o) {
  // The password stays a variable reference so that only the workload's own
  // shell ever sees its value.
  std::string login = fmt::format(
      "{} config credentials --config {} --server {} --realm {} --user {} --password "
      "\"$KEYCLOAK_ADMIN_PASSWORD\"",
      deployment::kKcadmPath, deployment::kKcadmConfig, deployment::kKeycloakInternalUrl,
      deployment::kKeycloakAdminRealm, deployment::kKeycloakAdminUser);
  std::string email = shellQuote(o.email);
  // Values from the options go through shellQuote because bash parses this text; the deployment
  // constants are inserted as they are. The email serves as the username too, and a name that was
  // not given is sent as an empty string.
  std::string create = fmt::format(
      "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true -s "
      "emailVerified=true -s firstName={} -s lastName={}",
      deployment::kKcadmPath, deployment::kKcadmConfig, shellQuote(o.realm), email, email,
      shellQuote(o.firstName), shellQuote(o.lastName));
  // With && the user is created only after a successful login, and a failure of either command
  // becomes the exit status of bash.
  return login + " && " + create;
}

Status runAddUser(const AddUserOptions& o, Env& env) {
  if (o.email.empty()) return fail("--email is required");
  ProcessSpec proc;
  // Each element reaches kubectl as its own argument, so namespace and workload need no quoting;
  // only the last one is read by a shell.
  proc.argv = {"kubectl", "-n", o.kubeNamespace, "exec", o.workload, "--",
               "bash",    "-c", kcadmScript(o)};
  auto res = env.processes->run(proc);
  // Output is passed on before the status is checked, so that what kcadm printed is shown for a
  // failed run as well.
  if (res) {
    *env.out << res->out;
    *env.err << res->err;
  }
  // Here the process could not be run at all; below, it ran but did not succeed.
  if (!res) return failWrap("kubectl exec failed", res.error());
  if (!res->ok()) {
    return failWrap("kubectl exec failed", processFailure(*res));
  }
  *env.out << fmt::format("user {} created in realm {}\n", o.email, o.realm);
  return {};
}

std::unique_ptr<cli::Command> makeKeycloakCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("keycloak", "Keycloak administration utilities");

  auto add = std::make_unique<cli::Command>(
      "add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  add->longHelp = kLongHelp;
  add->args = cli::anyArgs();
  // The flags write through pointers into this object and the run callback holds a share of it, so
  // it lives as long as the callback. env is captured by reference and must outlive the command.
  auto o = std::make_shared<AddUserOptions>();
  auto& f = add->flags();
  f.addString(&o->email, "email", "", "Google account email address (required)");
  f.addString(&o->firstName, "first-name", "", "First name (optional)");
  f.addString(&o->lastName, "last-name", "", "Last name (optional)");
  f.addString(&o->realm, "realm", deployment::kKeycloakRealm, "Keycloak realm to add the user to");
  f.addString(&o->kubeNamespace, "namespace", deployment::kKeycloakNamespace,
              "Kubernetes namespace of the Keycloak pod");
  f.addString(&o->workload, "workload", deployment::kKeycloakWorkload,
              "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  add->run = [o, &env](cli::Command&, const cli::Args&) { return runAddUser(*o, env); };

  // Ownership moves to the group here, so add is null afterwards and has to be fully set up
  // before.
  cmd->add(std::move(add));
  return cmd;
}

}  // namespace tolvex::keycloak
