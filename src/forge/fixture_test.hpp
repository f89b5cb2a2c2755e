#pragma once
// Shared set-up of the forge command tests: an HTTPS fake forge on loopback,
// a test Env whose token is FORGEJO_TOKEN, helpers for real git repositories
// and for running a command node through the parser.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/process.hpp"
#include "cli/command.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::forge::testing {

using tolvex::testing::FakeServer;
using tolvex::testing::RecordedRequest;
using tolvex::testing::Reply;
using tolvex::testing::TempDir;
using tolvex::testing::TestEnv;
using Json = nlohmann::json;

inline constexpr const char* kToken = "tok-123";

inline Reply json(const Json& v, int status = 200) { return Reply{status, v.dump(), {}}; }
inline Reply raw(int status, std::string body) { return Reply{status, std::move(body), {}}; }

class ForgeTest : public ::testing::Test {
 protected:
  ForgeTest() : forge(FakeServer::Scheme::kHttps) {
    host = forge.url().substr(std::string("https://").size());
    t.setVar("FORGEJO_TOKEN", kToken);
  }

  // Runs `tolvex <args>` with node attached to a fresh root.
  int execute(std::unique_ptr<cli::Command> node, const std::vector<std::string>& args) {
    root = std::make_unique<cli::Command>("tolvex", "test root");
    root->add(std::move(node));
    return cli::execute(*root, args, t.out, t.err);
  }

  // Runs a command in dir (default: the test's working directory); fails the
  // test when it does not succeed.
  std::string sh(std::vector<std::string> argv, const std::string& dir = "") {
    ProcessSpec proc;
    proc.argv = std::move(argv);
    proc.cwd = dir.empty() ? t.env.cwd : dir;
    proc.extraEnv = {{"GIT_AUTHOR_NAME", "t"},
                     {"GIT_AUTHOR_EMAIL", "t@example.com"},
                     {"GIT_COMMITTER_NAME", "t"},
                     {"GIT_COMMITTER_EMAIL", "t@example.com"},
                     {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto r = t.env.processes->run(proc);
    EXPECT_TRUE(r && r->ok()) << proc.argv[0] << " failed: " << (r ? r->err : r.error().message());
    return r ? r->out : "";
  }

  // A git repository in the working directory, optionally with an origin.
  void gitRepo(const std::string& origin = "") {
    sh({"git", "init", "-q", "-b", "main"});
    if (!origin.empty()) sh({"git", "remote", "add", "origin", origin});
  }

  // The one request the forge received, checked for the common headers.
  RecordedRequest only(const std::string& method, bool withBody) {
    auto reqs = forge.requests();
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return {};
    checkHeaders(reqs[0], method, withBody);
    return reqs[0];
  }

  static void checkHeaders(const RecordedRequest& r, const std::string& method, bool withBody) {
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.header("Authorization"), std::string("token ") + kToken);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), withBody ? "application/json" : "") << r.target();
  }

  std::string out() const { return t.stdout_(); }
  std::string err() const { return t.stderr_(); }

  FakeServer forge;
  TestEnv t;
  std::string host;
  std::unique_ptr<cli::Command> root;
};

}  // namespace tolvex::forge::testing
