#pragma once
// Reading forge replies into records: the shared field reader plus the
// forge's time stamps.
// Include only from .cpp files (pulls in nlohmann/json.hpp).

#include <string_view>

#include "base/json_fields.hpp"
#include "forge/stamp.hpp"

namespace tolvex::forge {

class Fields : public JsonFields {
 public:
  using JsonFields::JsonFields;
  Stamp stamp(std::string_view key);
};

}  // namespace tolvex::forge
