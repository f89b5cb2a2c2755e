// The dispatcher group: run and broadcast.

#include <memory>

#include "base/deployment.hpp"
#include "dispatcher/commands.hpp"
#include "dispatcher/service.hpp"

namespace tolvex::dispatcher {
namespace {

// Builds the command tree that starts and controls the dispatcher: a parent command, its
// subcommands, and their help texts, flags and defaults. Each builder makes an options object,
// binds flags to its fields and stores a callback that captures the same object. Nothing runs
// while the tree is built: parsing later fills the options, and the callback then passes them to
// the matching run function and returns its result. Env is captured by reference throughout, so it
// has to outlive the returned tree. Cordon, uncordon and drain share one builder and differ in the
// hold value it is given.
constexpr const char* kRunLong =
    "Registers a wildcard listener with the webhook relay for the given repo,\n"
    "then routes incoming events to configured Claude agent slots.\n"
    "\n"
    "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
    "  1. Finds a free slot whose wakeup listener is reachable.\n"
    "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
    "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
    "\n"
    "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
    "\n"
    "Each request is acted on once: the forge's comment ID is recorded (in the state\n"
    "file) before anything is sent, and a repeat is logged and dropped. The author and\n"
    "text of a comment are read from the forge, not taken from the event. Every\n"
    "hand-off to a slot is saved before it is sent and carries its own dispatch_id,\n"
    "so one interrupted by a restart is sent again to the same slot.\n"
    "\n"
    "Healing: every --resync the dispatcher lists the repository's comments since its\n"
    "last look and takes in each /claude comment no webhook brought, and frees a busy\n"
    "slot whose pull request was closed on the forge. Every --slot-check it checks\n"
    "the busy slots' /healthz; one that failed every check for --slot-lost-after is\n"
    "lost: its request goes back to the head of the queue and the slot gets no work\n"
    "until it answers again. --max-busy stops work that runs longer than that.\n"
    "\n"
    "Slots are specified as --slot name=http://127.0.0.1:PORT pairs. With --accept-joins\n"
    "slots may also join the table by themselves (tolvex agent wakeup --join): POST\n"
    "/slots/join {\"slot\": NAME, \"url\": BASE_URL} with the service token or that slot's\n"
    "own token adds the slot or refreshes it; POST /slots/leave {\"slot\": NAME} takes a\n"
    "free joined slot out (a busy one stays: 409). A joined slot that has not refreshed\n"
    "for --slot-expire leaves the table; a busy one is lost first, its request handed on.\n"
    "Joined slots are kept in the state file; a joined slot's forge token is its entry's\n"
    "forgejo_token in the credentials file. Without --accept-joins both answer 403.\n"
    "\n"
    "Scaling (in a Kubernetes pod): with --scale statefulset/NAME, while requests wait\n"
    "and no slot is free the StatefulSet's replicas are raised by what waits, up to\n"
    "--max-slots, and not again until the pods asked for have joined; the highest\n"
    "slot, once idle for --scale-down-after, is cordoned and the replicas lowered by\n"
    "one, down to --min-slots. Only get and patch of the StatefulSet's scale are used.\n"
    "\n"
    "Secrets are read from the flag, else the environment variable, else the file of\n"
    "that name in $CREDENTIALS_DIRECTORY (systemd's LoadCredential=): --forgejo-token,\n"
    "FORGEJO_TOKEN, forgejo-token; --service-token, TOLVEX_SERVICE_TOKEN, service-token;\n"
    "and the same for the matrix tokens. With a service token every endpoint but\n"
    "/healthz and the dashboard's page asks for Authorization: Bearer <token>.\n"
    "\n"
    "Examples:\n"
    "  tolvex dispatcher run \\\n"
    "    --repo brennix/tolvex \\\n"
    "    --slot slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot slot-2=http://127.0.0.1:20000 \\\n"
    "    --forgejo-token $TOKEN";

// Adjacent literals are joined by the compiler, so a line of help ends only where a \n is written.
// The last two pieces have none between them, which keeps the sample command on one line that can
// be copied whole.
constexpr const char* kBroadcastLong =
    "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
    "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
    "line to stdout, so any armed Monitor in that session sees it immediately.\n"
    "\n"
    "Example — ask all agents to restart their wakeup listener after a brew upgrade:\n"
    "  tolvex dispatcher broadcast --message \"Please restart your wakeup listener: brew "
    "reinstall tolvex-multitool && tolvex agent wakeup ...\"";

// Binds each flag to a field of one RunOptions, so the default given here is the value the field
// holds when the flag is not passed. The combined rules, such as --max-slots being required with
// --scale, are not enforced in this builder.
std::unique_ptr<cli::Command> makeRunCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "run", "Start the dispatcher: register with the relay and route events to slots");
  cmd->longHelp = kRunLong;
  cmd->silenceUsage = true;  // a service that fails at run time made no usage mistake
  // Positional arguments are accepted, but the callback below leaves its Args parameter unnamed,
  // so they have no effect.
  cmd->args = cli::anyArgs();
  // The flags hold raw pointers into this object and are written after this function has returned.
  // The callback's copy of the shared_ptr keeps the object alive until then; a local RunOptions
  // would leave those pointers dangling.
  auto opts = std::make_shared<RunOptions>();
  auto& f = cmd->flags();
  f.addString(&opts->repo, "repo", deployment::kDefaultRepo, "Forgejo repo in owner/name form");
  f.addString(&opts->relay, "relay", deployment::kRelayUrl, "Relay base URL");
  f.addInt(&opts->port, "port", kDefaultPort, "Local port for the dispatcher HTTP server");
  f.addString(&opts->url, "url", "",
              "Base URL at which slots and the relay reach this dispatcher (default: "
              "http://<LAN IP>:<port>)");
  f.addStringList(&opts->slots, "slot", "Slot in name=URL form (repeatable)");
  f.addStringList(&opts->slotTokens, "slot-token",
                  "Per-slot Forgejo token in name=token form (repeatable); overrides "
                  "--forgejo-token for that slot's ack comments");
  f.addStringList(&opts->slotMatrixRooms, "slot-matrix-room",
                  "Per-slot default Matrix reply room in name=roomID form (repeatable); included "
                  "in Forgejo-originated dispatch payloads so the agent knows where to send "
                  "Matrix replies");
  // The constant is a bare host, so the scheme is put in front here. Starting from a std::string
  // makes + join text even when the constant is a plain char pointer.
  f.addString(&opts->forgejoUrl, "forgejo-url", std::string("https://") + deployment::kForgejoHost,
              "Forgejo base URL");
  f.addString(&opts->forgejoToken, "forgejo-token", "",
              "Forgejo API token (or set FORGEJO_TOKEN, or the credential forgejo-token)");
  f.addString(&opts->matrixBotToken, "matrix-bot-token", "",
              "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set "
              "MATRIX_BOT_TOKEN, or the credential matrix-bot-token)");
  f.addString(&opts->matrixSyncToken, "matrix-sync-token", "",
              "Matrix access token for the dispatcher's embedded sync loop (or set "
              "MATRIX_SYNC_TOKEN, or the credential matrix-sync-token); enables retiring the "
              "external matrix-bot");
  f.addString(&opts->serviceToken, "service-token", "",
              "Token callers must present as Authorization: Bearer (the dashboard asks for it "
              "once), also sent to the slots and the relay (or set TOLVEX_SERVICE_TOKEN, or the "
              "credential service-token)");
  f.addString(&opts->matrixHomeserver, "matrix-homeserver", deployment::kMatrixHomeserverUrl,
              "Matrix homeserver URL for the embedded sync loop");
  f.addString(&opts->stateFile, "state-file", kDefaultStateFile,
              "Path to persist slot/queue state across restarts (empty string disables)");
  f.addStringList(&opts->allowSenders, "allow-sender",
                  "Matrix MXID allowed to send !claude requests and to invite the bot "
                  "(repeatable; default: allow all)");
  f.addBool(&opts->allowAnyCommenter, "allow-any-commenter", false,
            "Accept /claude comments from every forge user, skipping the check that the author "
            "may write to the repository");
  // This limit and --queue-max-bytes apply side by side: many short requests reach this one first,
  // a few very long ones the other.
  f.addInt(&opts->queueMaxEntries, "queue-max-entries", 1000,
           "Most requests waiting for a slot; beyond it a request is refused with a comment");
  // 16 << 20 is 16777216 bytes, or 16 MiB. When the drain takes an entry off the queue it
  // subtracts the size of that entry's encoded text, so the count includes JSON syntax and escapes
  // and not just the comment itself.
  f.addInt64(&opts->queueMaxBytes, "queue-max-bytes", 16 << 20,
             "Most bytes the waiting requests may hold; beyond it a request is refused");
  f.addDuration(&opts->resync, "resync", std::chrono::minutes(5),
                "How often to look on the forge for requests no webhook brought (0: never)");
  // Matters only when there is no earlier look to continue from; after that, each resync covers
  // the time since the last one. Zero means that older comments are not taken in on that first
  // start.
  f.addDuration(&opts->resyncSince, "resync-since", std::chrono::nanoseconds(0),
                "On the very first start, also take in requests this far back (default: none)");
  f.addDuration(&opts->slotCheck, "slot-check", std::chrono::minutes(1),
                "How often to check the health of busy slots (0: never)");
  // Works together with --slot-check, which sets how often the slot is asked. With both defaults a
  // slot has to fail about ten checks in a row, one a minute for ten minutes; a single good answer
  // in between means it did not fail every check.
  f.addDuration(&opts->slotLostAfter, "slot-lost-after", std::chrono::minutes(10),
                "A busy slot failing every check this long is lost and its request handed on");
  // Zero stands for no limit here, while for --resync and --slot-check it switches the periodic
  // work off.
  f.addDuration(&opts->maxBusy, "max-busy", std::chrono::nanoseconds(0),
                "Stop work that keeps a slot busy longer than this (default 0: no limit)");
  f.addString(&opts->scale, "scale", "",
              "Grow and shrink the slots' StatefulSet with the queue: statefulset/NAME (its pods "
              "join as slots NAME-0, NAME-1, ...; talks to the Kubernetes API as the pod's "
              "service account)");
  f.addInt(&opts->minSlots, "min-slots", 0, "With --scale: the fewest slot pods (may be 0)");
  f.addInt(&opts->maxSlots, "max-slots", 0, "With --scale (required): the most slot pods");
  f.addDuration(&opts->scaleDownAfter, "scale-down-after", std::chrono::minutes(10),
                "With --scale: how long the highest slot sits idle before it is let go");
  // The flag is called scale-check but fills scaleInterval, so search for both names when changing
  // it.
  f.addDuration(&opts->scaleInterval, "scale-check", std::chrono::seconds(5),
                "With --scale: how often the StatefulSet and the slots are looked at (and at once "
                "when a request has to wait)");
  f.addBool(&opts->acceptJoins, "accept-joins", false,
            "Let slots join and leave the table by themselves (POST /slots/join, /slots/leave); "
            "--slot becomes optional");
  // Should stay well above the interval at which slots refresh their join, or working slots would
  // drop out of the table between two refreshes.
  f.addDuration(&opts->slotExpire, "slot-expire", std::chrono::minutes(10),
                "A joined slot that has not refreshed its join this long leaves the table (a busy "
                "one is lost first and its request handed on)");
  f.addBool(&opts->check, "check", false,
            "Check the flags, environment, secrets and state file, print the effective "
            "configuration (secrets masked) and exit: 0 when valid, 1 listing every problem; "
            "binds no port and sends nothing");
  // Captures the shared_ptr by value and Env by reference: the options live as long as the
  // command, while Env belongs to the caller.
  cmd->run = [opts, &env](cli::Command&, const cli::Args&) { return runDispatcher(*opts, env); };
  return cmd;
}

// Same wiring as the run command, with one difference: silenceUsage is not set here.
std::unique_ptr<cli::Command> makeBroadcastCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "broadcast", "Send a message to all slot wakeup listeners via the local dispatcher");
  cmd->longHelp = kBroadcastLong;
  cmd->args = cli::anyArgs();
  auto opts = std::make_shared<BroadcastOptions>();
  auto& f = cmd->flags();
  // Uses the same constant as the run command's --port, so the two find each other when neither
  // flag is given. A dispatcher started on another port needs that port repeated here.
  f.addInt(&opts->dispatcherPort, "dispatcher-port", kDefaultPort, "Local dispatcher port");
  f.addString(&opts->message, "message", "", "Human-readable message to include in the broadcast");
  f.addString(&opts->event, "event", "broadcast", "Event type to set in the broadcast payload");
  cmd->run = [opts, &env](cli::Command&, const cli::Args&) { return runBroadcast(*opts, env); };
  return cmd;
}

// Takes no positional arguments, so a stray word is refused instead of being ignored as in run and
// broadcast.
std::unique_ptr<cli::Command> makeStatusCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("status",
                                            "Show the slots and the queue of a running dispatcher");
  cmd->args = cli::noArgs();
  cmd->silenceUsage = true;  // an unreachable dispatcher is no usage mistake
  auto opts = std::make_shared<StatusOptions>();
  // A full base URL rather than a port, so a dispatcher on another host can be asked too. The port
  // is written out and does not follow kDefaultPort; the same literal is the default in
  // makeSlotHoldCommand, so change them together.
  cmd->flags().addString(&opts->dispatcher, "dispatcher", "http://127.0.0.1:18081",
                         "Base URL of the dispatcher");
  cli::addJsonFlags(*cmd, &opts->json);
  cmd->run = [opts, &env](cli::Command&, const cli::Args&) { return runStatus(*opts, env); };
  return cmd;
}

// Selects what the shared builder makes: kDrain adds the --wait flag and calls runDrain, while the
// other two call runCordon and differ only in the bool it receives.
enum class SlotHold { kCordon, kUncordon, kDrain };

// cordon, uncordon and drain take the slot's name and the dispatcher's URL.
std::unique_ptr<cli::Command> makeSlotHoldCommand(Env& env, const char* use, const char* help,
                                                  SlotHold hold) {
  auto cmd = std::make_unique<cli::Command>(use, help);
  // The callback reads args[0] without checking the size, so this rule has to stay as long as it
  // does.
  cmd->args = cli::exactArgs(1);
  cmd->silenceUsage = true;
  auto opts = std::make_shared<CordonOptions>();
  cmd->flags().addString(&opts->dispatcher, "dispatcher", "http://127.0.0.1:18081",
                         "Base URL of the dispatcher");
  // Registered for drain alone, so cordon and uncordon reject --wait as an unknown flag.
  if (hold == SlotHold::kDrain)
    cmd->flags().addDuration(&opts->wait, "wait", std::chrono::nanoseconds(0),
                             "How long to wait for the slot to be free (0: as long as it takes)");
  // The hold value is captured by copy because the parameter is gone by the time the command runs.
  cmd->run = [opts, &env, hold](cli::Command&, const cli::Args& args) {
    // The slot name comes from the arguments, not from a flag, so it is set on a copy and the
    // object the flags write to stays as parsed.
    CordonOptions o = *opts;
    o.slot = args[0];
    return hold == SlotHold::kDrain ? runDrain(o, env)
                                    : runCordon(o, hold == SlotHold::kCordon, env);
  };
  return cmd;
}

}  // namespace

// The one function here visible outside the file. It adds the subcommands to a parent that has no
// run callback of its own, so the work is done by the children.
std::unique_ptr<cli::Command> makeDispatcherCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  cmd->add(makeRunCommand(env));
  cmd->add(makeBroadcastCommand(env));
  cmd->add(makeStatusCommand(env));
  cmd->add(
      makeSlotHoldCommand(env, "cordon NAME", "Give a slot no new request", SlotHold::kCordon));
  cmd->add(makeSlotHoldCommand(env, "uncordon NAME", "Give a cordoned slot requests again",
                               SlotHold::kUncordon));
  cmd->add(makeSlotHoldCommand(env, "drain NAME",
                               "Cordon a slot and wait until it is free (--wait bounds the wait)",
                               SlotHold::kDrain));
  return cmd;
}

}  // namespace tolvex::dispatcher
