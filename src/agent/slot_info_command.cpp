// `agent slot-info`: the slot identity, for people and scripts.

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "agent/commands.hpp"
#include "base/env.hpp"
#include "cli/json_output.hpp"
#include "slot/identity.hpp"

namespace tolvex::agent {

namespace {

using slot::SlotInfo;

constexpr const char* kSlotInfoLong =
    "Derives the slot name and wakeup listener port from the current working\n"
    "directory path. Slot directories follow the naming convention tolvex-slot-N,\n"
    "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
    "\n"
    "Prints two lines:\n"
    "  slot=slot-N\n"
    "  port=NNNNN\n"
    "\n"
    "Use this at the start of a session to discover your slot's identity without\n"
    "consulting the documentation:\n"
    "\n"
    "  eval $(tolvex agent slot-info)   # sets $slot and $port in your shell\n"
    "  curl -s http://127.0.0.1:$port/pending | jq .\n"
    "  tolvex agent wakeup --all &";

}  // namespace

// env is captured by reference in the run callback, so it has to outlive the returned command.
std::unique_ptr<cli::Command> makeSlotInfoCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "slot-info", "Print the slot name and wakeup listener port for the current worktree");
  cmd->longHelp = kSlotInfoLong;
  cmd->args = cli::anyArgs();
  // Shared because the parser writes through the raw pointer while the callback reads the same
  // flags later; the callback's copy keeps them alive after this function returns.
  auto jsonFlags = std::make_shared<cli::JsonFlags>();
  cli::addJsonFlags(*cmd, jsonFlags.get());
  cmd->run = [&env, jsonFlags](cli::Command&, const cli::Args&) -> Status {
    // Looked up by name: the reply has the fields in the order asked for, so `--json port,slot`
    // prints port first.
    static const cli::JsonField<SlotInfo> kFields[] = {
        {"slot", [](const SlotInfo& i, nlohmann::ordered_json& v) { v = i.name; }},
        {"port", [](const SlotInfo& i, nlohmann::ordered_json& v) { v = i.port; }},
    };
    // Before the slot lookup, so a mistyped field name is reported even outside a worktree.
    auto json = TRY(cli::JsonOutput::prepare<SlotInfo>(*jsonFlags, kFields, *env.out));
    // Bare --json ends here: the list of field names is already printed and no slot is needed.
    if (json.done()) return {};
    auto info = TRY(slot::currentSlotInfo(env));
    if (json.enabled()) return json.printOne<SlotInfo>(info, kFields);
    *env.out << "slot=" << info.name << "\nport=" << info.port << "\n";
    return {};
  };
  return cmd;
}

}  // namespace tolvex::agent
