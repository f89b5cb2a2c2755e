// agent register and agent deregister: one-shot relay registration.

#include <memory>
#include <ostream>

#include "agent/commands.hpp"
#include "agent/relay.hpp"
#include "base/env.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"
#include "slot/identity.hpp"

namespace tolvex::agent {

namespace {

// What differs between the two commands, so that runVerb can hold the one shared sequence of
// checks, call and confirmation.
struct Verb {
  const char* method;
  const char* urlMissing;
  const char* wrapContext;
  const char* done;
};

constexpr Verb kRegister{"POST", "--url is required for register", "registering", "registered"};
constexpr Verb kDeregister{"DELETE", "--url is required for deregister", "deregistering",
                           "deregistered"};

// The selection and the URL are checked before the credential is read or the relay called, so a
// usage error causes no request.
Status runVerb(const Verb& verb, const RelayFlags& flags, Env& env) {
  // --all is accepted here but a one-shot registration must name something.
  if (flags.issue == 0 && flags.branch.empty()) {
    return fail("one of --issue or --branch is required");
  }
  if (flags.url.empty()) return fail(verb.urlMissing);
  // A client set in env takes the place of the real one.
  HttpClient& http = env.http != nullptr ? *env.http : realHttpClient();
  const std::string credential = TRY(readSlotCredential(env));
  // A slot token is good for its own slot only: the registration names it.
  std::string slot;
  // Without slot information the name stays empty, and encodeAgentRegistration then leaves the key
  // out.
  if (!credential.empty())
    if (auto info = slot::currentSlotInfo(env)) slot = info->name;
  // No timeout is passed, so relayCall's default of 0 applies and the request is unbounded.
  auto st = relayCall(http, verb.method, {flags.registerUrl(), credential},
                      {flags.repo, flags.issue, flags.branch, flags.url, slot});
  if (!st) return failWrap(verb.wrapContext, st.error());
  *env.out << verb.done << ": relay=" << flags.relay << " repo=" << flags.repo
           << " url=" << flags.url << "\n";
  return {};
}

std::unique_ptr<cli::Command> makeVerbCommand(const Verb& verb, const char* use,
                                              const char* shortHelp, Env& env) {
  auto cmd = std::make_unique<cli::Command>(use, shortHelp);
  // The flag parser writes through pointers into this object after this function has returned. The
  // copy of the shared_ptr held by cmd->run keeps it alive as long as the command can run.
  auto flags = std::make_shared<RelayFlags>();
  addRelayFlags(*cmd, *flags);
  cmd->args = cli::anyArgs();
  // verb and env are captured by reference: the two Verb constants live for the whole program, but
  // env has to outlive the command.
  cmd->run = [&verb, flags, &env](cli::Command&, const cli::Args&) {
    return runVerb(verb, *flags, env);
  };
  return cmd;
}

}  // namespace

Status runRegister(const RelayFlags& flags, Env& env) { return runVerb(kRegister, flags, env); }
Status runDeregister(const RelayFlags& flags, Env& env) { return runVerb(kDeregister, flags, env); }

std::unique_ptr<cli::Command> makeRegisterCommand(Env& env) {
  return makeVerbCommand(kRegister, "register", "Register a wakeup URL with the relay (one-shot)",
                         env);
}

std::unique_ptr<cli::Command> makeDeregisterCommand(Env& env) {
  return makeVerbCommand(kDeregister, "deregister",
                         "Deregister a wakeup URL from the relay (one-shot)", env);
}

}  // namespace tolvex::agent
