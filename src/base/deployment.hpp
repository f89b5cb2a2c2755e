#pragma once
// The organisation's deployment values: the defaults of flags that name hosts,
// accounts and prefixes. Change them here and nowhere else.

namespace tolvex::deployment {

// Filled in by the families that use them.

}  // namespace tolvex::deployment
