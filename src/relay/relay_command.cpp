// The relay family: `relay run` and `relay hook`.

#include <memory>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "relay/commands.hpp"
#include "relay/hook_command.hpp"
#include "relay/service.hpp"

namespace tolvex::relay {
namespace {

// The figures in this text (24 hours, 36 hours, the reply codes) are typed out rather than built
// from constants, so a change of that behaviour has to be repeated here by hand.
constexpr const char* kRunLong =
    "Receive forge webhooks on POST /hooks/forgejo, check their signature, turn them into\n"
    "wakeup events and deliver each to the listeners registered for it (POST/DELETE\n"
    "/register, as `agent wakeup` and `dispatcher run` do).\n"
    "\n"
    "Events: a created comment on an issue or pull request becomes issue_comment (with the\n"
    "forge's comment_id); a closed pull request becomes pull_request_closed (status merged\n"
    "or closed); a finished CI run (action_run_success, _failure, _recover) becomes\n"
    "action_run. Others are accepted and ignored. A webhook whose delivery ID was seen in\n"
    "the last 24 hours, or that repeats an event accepted then under another delivery ID\n"
    "(the same comment, the same pull request closed the same way, the same CI run with\n"
    "the same status), is answered 200 \"duplicate\" and not delivered again.\n"
    "\n"
    "Matching: a registration receives an event when the repositories are equal ignoring\n"
    "case and the registration is a wildcard (no issue, no branch), or names the event's\n"
    "issue, or names its branch. Each URL receives an event at most once.\n"
    "\n"
    "Delivery: every accepted event is stored before the reply (202), flushed to disk with\n"
    "--fsync; each target gets its events in order, one at a time. A reply other than 2xx\n"
    "(a redirect too: it is not followed), or none within --delivery-timeout, is a failure,\n"
    "retried with backoff for --retry-for, then dropped. The dispatcher answers only after\n"
    "routing an event, so keep --delivery-timeout above its slowest answer.\n"
    "Registrations expire 36 hours after their last refresh.\n"
    "\n"
    "One relay per database: a relay holds a lock on the file <state>.lock beside it while\n"
    "it runs, and a second one on the same --state exits at once naming the first.\n"
    "\n"
    "Secrets are read from the flag, else the environment variable, else the file of\n"
    "that name in $CREDENTIALS_DIRECTORY (systemd's LoadCredential=): the webhook secret\n"
    "from --secret, $TOLVEX_RELAY_SECRET or relay-secret; the service token from\n"
    "--service-token, $TOLVEX_SERVICE_TOKEN or service-token.\n"
    "\n"
    "Access: with a service token, /registrations, /metrics and removing any registration\n"
    "ask for Authorization: Bearer <service token>. /register takes the service token\n"
    "(the dispatcher's registrations) or the slot token of the slot the registration\n"
    "names in its \"slot\" member (a slot removes only its own). Each delivery carries\n"
    "the credential its registration was made with, computed as it leaves, so a new\n"
    "service token reaches every registration; registrations made while the relay had no\n"
    "token are dropped at the next start with one. /healthz is open; /hooks/forgejo is\n"
    "signed, and without a signature header it is refused before its body is read.\n"
    "/register is taken from the --register-from ranges only; without a service token a\n"
    "registration is removed from the address that made it, and /registrations and\n"
    "/metrics answer the --register-from ranges.";

// Parsing the command line fills a RelayOptions through the pointers given to the flags, and the
// run function then hands it to runRelay. Ranges and secrets are not checked here but in
// resolveConfig, which can list several problems at once. env is kept by reference and must
// outlive the command.
std::unique_ptr<cli::Command> makeRunCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "run", "Start the webhook relay: verify forge webhooks and deliver wakeup events");
  cmd->longHelp = kRunLong;
  cmd->silenceUsage = true;  // a service that fails at run time made no usage mistake
  cmd->args = cli::anyArgs();
  // Shared, because the flags point into it and are filled after this function has returned; the
  // copy captured by cmd->run keeps it alive until then.
  auto opts = std::make_shared<RelayOptions>();
  auto& f = cmd->flags();
  f.addInt(&opts->port, "port", kDefaultPort, "Port for the relay HTTP server");
  f.addString(&opts->bind, "bind", "0.0.0.0", "Address to listen on");
  // The empty default stands for "not given": readSecret then looks at the other places, and
  // resolveConfig reports a problem if none of them has a secret and unsigned webhooks were not
  // asked for.
  f.addString(&opts->secret, "secret", "",
              "Webhook secret shared with the forge (or set TOLVEX_RELAY_SECRET, or the "
              "credential relay-secret)");
  f.addString(&opts->serviceToken, "service-token", "",
              "Token callers must present as Authorization: Bearer, and sent with every "
              "delivery (or set TOLVEX_SERVICE_TOKEN, or the credential service-token)");
  // Changes nothing once a secret is set: Core::hook checks signatures whenever the secret is not
  // empty, whatever this flag says.
  f.addBool(&opts->insecureNoSignature, "insecure-no-signature", false,
            "Accept webhooks without a signature when no secret is set (unsafe)");
  // Lifts the length check only; webhooks are still verified against the short secret.
  f.addBool(&opts->insecureWeakSecret, "insecure-weak-secret", false,
            "Accept a webhook secret shorter than 16 bytes (unsafe)");
  f.addString(&opts->state, "state", "",
              "Path of the relay database (default $XDG_STATE_HOME/tolvex/relay.db, else "
              "~/.local/state/tolvex/relay.db)");
  // Ranges given here replace the default ones rather than adding to them. With a single public
  // range given, a listener on loopback can no longer register unless loopback is listed too. The
  // same ranges guard the operator endpoints when there is no service token.
  f.addStringList(
      &opts->registerFrom, "register-from",
      "CIDR allowed to call /register (repeatable; default loopback and private ranges)");
  // Replaces its defaults in the same way. A URL accepted at registration can still fail later,
  // when its name has come to resolve to an address outside these ranges.
  f.addStringList(&opts->allowTarget, "allow-target",
                  "CIDR a registered wakeup URL may point into, checked at registration and at "
                  "every delivery (repeatable; default loopback and private ranges)");
  // 5 << 20 is 5 * 1048576 = 5242880 bytes, that is 5 MiB.
  f.addInt64(&opts->maxBodyBytes, "max-body", 5 << 20, "Largest webhook body accepted, in bytes");
  // Signed on purpose of the check: a negative value reaches resolveConfig's "at least 1" test as
  // it was typed, before runRelay casts it to std::size_t, where -1 would become a huge limit.
  f.addInt64(&opts->maxPerSource, "max-registrations-per-source", 100,
             "Most registrations one address may hold; beyond it a registration gets 429");
  // Also moves the webhook handler to blocking mode in runRelay, since each commit then waits for
  // the disk.
  f.addBool(&opts->fsync, "fsync", false,
            "Flush the database to disk at every commit, so accepted webhooks also survive a "
            "power loss (an fsync per webhook); without it they survive the process's death");
  // 0 passes the checks, a negative duration does not.
  f.addDuration(&opts->retryFor, "retry-for", std::chrono::minutes(10),
                "How long a failing delivery is retried before it is dropped");
  // Must be above 0. It is handed to the outbox in whole milliseconds, rounded up.
  f.addDuration(&opts->deliveryTimeout, "delivery-timeout", kDefaultDeliveryTimeout,
                "How long one delivery may take before it counts as failed and is retried");
  // runRelay returns right after the report, before it opens the store or makes the server, so
  // this can be run beside a relay that is already serving.
  f.addBool(&opts->check, "check", false,
            "Check the flags, environment, secrets and database, print the effective "
            "configuration (secrets masked) and exit: 0 when valid, 1 listing every problem; "
            "binds no port and sends nothing");
  cmd->run = [opts, &env](cli::Command&, const cli::Args&) { return runRelay(*opts, env); };
  return cmd;
}

// Built like the run command: the flags fill a shared HookOptions which the run function passes to
// runHook, and env is borrowed. Unlike run, it refuses positional arguments.
std::unique_ptr<cli::Command> makeHookCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "hook", "Create or update the repository webhook that sends forge events to the relay");
  cmd->longHelp =
      "Create the repository's webhook (type forgejo, JSON, signed with the secret) for\n"
      "issue_comment, pull_request, pull_request_comment and action_run_success/_failure/\n"
      "_recover, pointing at the relay's public /hooks/forgejo URL; a webhook with that URL\n"
      "already there is updated instead. The secret is read from --secret or\n"
      "$TOLVEX_RELAY_SECRET; the token as for the other forge commands.\n"
      "\n"
      "Example:\n"
      "  tolvex relay hook --repo brennix/tolvex --url https://relay.example/hooks/forgejo";
  cmd->args = cli::noArgs();
  auto opts = std::make_shared<HookOptions>();
  auto& f = cmd->flags();
  f.addString(&opts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  f.addString(&opts->repo, "repo", "", "repo in owner/name form");
  f.addString(&opts->url, "url", "", "public URL of the relay's /hooks/forgejo");
  // Has to be the same secret the relay runs with, or the relay answers the forge's webhooks with
  // 401.
  f.addString(&opts->secret, "secret", "",
              "Webhook secret shared with the relay (or set TOLVEX_RELAY_SECRET)");
  cmd->run = [opts, &env](cli::Command&, const cli::Args&) { return runHook(*opts, env); };
  return cmd;
}

}  // namespace

// Only groups the two subcommands; each has its own options, so a flag such as --secret is
// declared once for each.
std::unique_ptr<cli::Command> makeRelayCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "relay", "Webhook relay: turn forge webhooks into wakeup events");
  cmd->add(makeRunCommand(env));
  cmd->add(makeHookCommand(env));
  return cmd;
}

}  // namespace tolvex::relay
