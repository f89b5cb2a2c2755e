/*
 * Completes the local Env with the real HTTP client, once, on first use.
 */
#include "net/real_env.hpp"

#include "net/http_client.hpp"

namespace tolvex {

Env& realEnv() {
  static Env& env = []() -> Env& {
    Env& e = realLocalEnv();
    e.http = &realHttpClient();
    return e;
  }();
  return env;
}

}  // namespace tolvex
