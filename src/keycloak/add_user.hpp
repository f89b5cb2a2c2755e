#pragma once
// keycloak add-user: creates a Keycloak user for Google single sign-on by
// running kcadm.sh inside the Keycloak workload through kubectl exec.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::keycloak {

struct AddUserOptions {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm;
  std::string kubeNamespace;
  std::string workload;
};

// One word for a POSIX shell: '' for empty, else single-quoted with each
// inner ' written as '\''.
std::string shellQuote(std::string_view s);
// The login step and the create step joined with " && ", for bash -c.
std::string kcadmScript(const AddUserOptions& options);

// Runs the command; kubectl's output is passed on to env.out / env.err.
Status runAddUser(const AddUserOptions& options, Env& env);

}  // namespace tolvex::keycloak
