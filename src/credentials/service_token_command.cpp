// The service-token group and service-token slot.

#include "credentials/service_token_command.hpp"

#include <memory>
#include <ostream>

#include "base/env.hpp"
#include "credentials/commands.hpp"
#include "net/service_token.hpp"

namespace tolvex::credentials {
namespace {

const char* const kSlotLong =
    "Prints the slot token of slot NAME: the credential that slot's wakeup listener\n"
    "and agent session hold instead of the service token. It proves the slot's name\n"
    "and nothing more, and is derived from the service token (HKDF-SHA256), so the\n"
    "relay and the dispatcher need no list of them, and rotating the service token\n"
    "rotates every slot token.\n"
    "\n"
    "The service token is read as the services read it: --service-token, else\n"
    "TOLVEX_SERVICE_TOKEN, else the systemd credential service-token.\n"
    "\n"
    "Examples:\n"
    "  tolvex service-token slot tolvex-slot-1 > /etc/tolvex/slot-tokens/tolvex-slot-1\n"
    "  tolvex service-token slot kube-slot-0 > kube-slot-0\n"
    "  kubectl -n tolvex create secret generic tolvex-slot-tokens --from-file=kube-slot-0";

}  // namespace

// The name is checked before the service token is read, and output comes last, so a failed run
// prints nothing to the redirected file.
Status runSlotToken(const SlotTokenOptions& opts, Env& env) {
  if (opts.slot.empty()) return fail("the slot name is empty");
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and count as
  // below 0x20. UTF-8 names therefore pass, while a tab (0x09) or newline is refused.
  for (unsigned char c : opts.slot)
    if (c < 0x20 || c == 0x7f) return fail("the slot name holds control characters");
  auto token = TRY(readServiceToken(opts.serviceToken, env));
  // A read may succeed with an empty value, so this case needs its own error.
  if (token.value.empty())
    return fail("no service token is set (" + secretPlaces(kServiceTokenSource) + ")");
  *env.out << deriveSlotToken(token.value, opts.slot) << "\n";
  return {};
}

// The run closure keeps a reference to env, which must outlive the returned command.
std::unique_ptr<cli::Command> makeServiceTokenCommand(Env& env) {
  auto cmd =
      std::make_unique<cli::Command>("service-token", "Credentials derived from the service token");
  auto slot = std::make_unique<cli::Command>("slot NAME", "Print the slot token of a slot");
  slot->longHelp = kSlotLong;
  slot->args = cli::exactArgs(1);
  // The flag parser writes through a raw pointer into this object; the closure's shared_ptr keeps
  // it alive after this function returns.
  auto o = std::make_shared<SlotTokenOptions>();
  slot->flags().addString(&o->serviceToken, "service-token", "",
                          "Service token (else TOLVEX_SERVICE_TOKEN or credential service-token)");
  slot->run = [o, &env](cli::Command&, const cli::Args& args) {
    // Works on a copy, so the slot name never enters the shared options. exactArgs(1) guarantees
    // args[0].
    SlotTokenOptions opts = *o;
    opts.slot = args[0];
    return runSlotToken(opts, env);
  };
  cmd->add(std::move(slot));
  return cmd;
}

}  // namespace tolvex::credentials
