/*
 * Checks by address that realEnv() extends the local Env in place, without copying it.
 */
#include "net/real_env.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace tolvex {
namespace {

TEST(RealEnvTest, IsTheLocalEnvWithTheRealHttpClient) {
  Env& env = realEnv();
  EXPECT_EQ(&env, &realLocalEnv());
  EXPECT_EQ(env.http, &realHttpClient());
}

}  // namespace
}  // namespace tolvex
