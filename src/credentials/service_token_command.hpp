#pragma once
// service-token slot: the slot token an operator gives a slot.

#include <string>

#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::credentials {

struct SlotTokenOptions {
  std::string serviceToken;  // --service-token
  std::string slot;
};

// Prints the slot's token (one line), derived from the service token found
// as the services find it.
Status runSlotToken(const SlotTokenOptions& opts, Env& env);

}  // namespace tolvex::credentials
