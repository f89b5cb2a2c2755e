// Request helpers, the CI client's get, and repository inference.

#include "forge/client.hpp"

#include <nlohmann/json.hpp>

#include "forge/fixture_test.hpp"
#include "forge/repo.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;

// The last case pins the limit of the trimming: only one of the path's two leading slashes goes,
// leaving "/api/v1//repos/a/b".
TEST(ApiUrl, TrailingSlashesOfTheBaseAndOneLeadingSlashOfThePathDrop) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://f", "repos/a/b", "https://f/api/v1/repos/a/b"},
      {"https://f///", "repos/a/b", "https://f/api/v1/repos/a/b"},
      {"https://f", "/repos/a/b", "https://f/api/v1/repos/a/b"},
      {"https://f/", "//repos/a/b", "https://f/api/v1//repos/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiUrl(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST(BaseUrlForHost, ASchemeGivenIsKept) {
  EXPECT_EQ(baseUrlForHost("forge.example"), "https://forge.example");
  EXPECT_EQ(baseUrlForHost("forge.example:3000"), "https://forge.example:3000");
  EXPECT_EQ(baseUrlForHost("http://127.0.0.1:3000/"), "http://127.0.0.1:3000");
  EXPECT_EQ(baseUrlForHost("https://forge.example"), "https://forge.example");
  EXPECT_EQ(baseUrlForHost("forge.example//"), "https://forge.example");
}

// Whatever the URL form, the last two path components are the answer: "group/sub/owner/name" gives
// "owner/name". The error for "name.git" quotes "name", which shows that the suffix is removed
// before the owner is found missing.
TEST(ParseRemoteURL, RemoteForms) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: fails
    // Read only when want is null; the successful cases leave it at its default.
    const char* error = "";
  } cases[] = {
      {"https://host/owner/name.git", "owner/name"},
      {"https://host/owner/name", "owner/name"},
      {"ssh://git@host:2222/owner/name.git", "owner/name"},
      {"git@host:owner/name.git", "owner/name"},
      {"git@host:group/owner/name", "owner/name"},
      {"https://host/group/sub/owner/name", "owner/name"},
      {"name.git", nullptr, "cannot parse repo from remote URL \"name\""},
      {"", nullptr, "cannot parse repo from remote URL \"\""},
  };
  for (const auto& c : cases) {
    auto r = parseRemoteURL(c.url);
    if (c.want) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

class RepoInference : public ForgeTest {};

// Runs real git commands, so the origin is read from an actual repository configuration rather
// than from a canned string.
TEST_F(RepoInference, ReadsOriginOfARealRepository) {
  struct Case {
    const char* origin;
    const char* want;
  } cases[] = {
      {"https://git.example.com/brennix/tolvex.git", "brennix/tolvex"},
      {"ssh://git@git.example.com:2222/brennix/tolvex.git", "brennix/tolvex"},
      {"git@git.example.com:brennix/tolvex.git", "brennix/tolvex"},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case gives each its own directory, since a repository can have
    // only one remote called origin.
    TestEnv local;
    // The new environment borrows the fixture's process runner so that repoFromGitRemote can start
    // git.
    local.env.processes = t.env.processes;
    sh({"git", "init", "-q"}, local.cwd.path());
    sh({"git", "remote", "add", "origin", c.origin}, local.cwd.path());
    auto r = repoFromGitRemote(local.env);
    ASSERT_TRUE(r) << c.origin << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// The steps build on one working directory and their order matters: no repository gives exit
// status 128, a repository without origin gives 2, and an origin without an owner gets past git
// and fails in the parser.
TEST_F(RepoInference, FailuresCarryTheirCause) {
  // Not a repository at all, then a repository without origin.
  auto r = repoOrInferred(t.env, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "--repo not set and could not infer from git remote: git remote get-url origin: "
            "exit status 128");
  gitRepo();
  r = repoOrInferred(t.env, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "--repo not set and could not infer from git remote: git remote get-url origin: "
            "exit status 2");

  // A repository whose remote has no owner part.
  sh({"git", "remote", "add", "origin", "name.git"});
  r = repoOrInferred(t.env, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "--repo not set and could not infer from git remote: cannot parse repo from remote "
            "URL \"name\"");

  // A given repository is used as it is; git is not asked.
  auto given = repoOrInferred(t.env, "a/b");
  // The origin is still the unusable "name.git" at this point, so success shows that the given
  // value bypassed inference.
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "a/b");
}

class Helpers : public ForgeTest {};

// The same 404 is queued twice, once for each caller, so the two error texts can be compared for
// an identical reply.
TEST_F(Helpers, GetTrimsTheForgeErrorButTheCiClientKeepsTheBodyAsSent) {
  forge.expect("GET", "/api/v1/repos/a/b/pulls/1", raw(404, "not found\n"));
  forge.expect("GET", "/api/v1/repos/a/b/pulls/1", raw(404, "not found\n"));

  // The surplus slashes on the base and the path must collapse to the URL the client requests
  // below.
  auto body = forgejoGet(*t.env.http, forge.url() + "//", "/repos/a/b/pulls/1", kToken);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Forgejo returned HTTP 404: not found");
  EXPECT_EQ(body.error().httpStatus(), 404);

  ForgejoClient client(host, "a/b", kToken, *t.env.http);
  Json dest;
  auto st = client.get("repos/a/b/pulls/1", &dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 404: not found\n");

  // Both routes build their headers in the same function, so one check fits both recorded
  // requests.
  for (const auto& r : forge.requests()) checkHeaders(r, "GET", false);
}

// Pins the client's boundary from below: 399 is still decoded as a success. The calls use "/x" and
// "x", which reach the same endpoint.
TEST_F(Helpers, CiClientSuccessEndsAt399AndReadsOnlyTheFirstJsonValue) {
  forge.expect("GET", "/api/v1/x", raw(399, R"({"a":1} trailing junk)"));
  forge.expect("GET", "/api/v1/x", raw(200, "not json"));
  ForgejoClient client(host, "a/b", kToken, *t.env.http);
  Json dest;
  ASSERT_TRUE(client.get("/x", &dest));
  EXPECT_EQ(dest, Json({{"a", 1}}));
  auto bad = client.get("x", &dest);
  ASSERT_FALSE(bad);
  // The error must come from the decoder, because a 200 reply gives the status check nothing to
  // report.
  EXPECT_NE(bad.error().message().find("invalid character"), std::string::npos)
      << bad.error().message();
}

// A 500 is a successful result here, since the helpers fail only when no usable reply was
// obtained. The spaces around "boom" show that the body is not trimmed.
TEST_F(Helpers, PostAndPatchReturnEveryStatusWithTheBody) {
  forge.expect("POST", "/api/v1/p", raw(500, " boom "));
  forge.expect("PATCH", "/api/v1/p", raw(201, "{}"));
  auto post = forgejoPost(*t.env.http, forge.url(), "p", kToken, R"({"k":"v"})");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 500);
  EXPECT_EQ(post->body, " boom ");
  auto patch = forgejoPatch(*t.env.http, forge.url() + "/", "/p", kToken, "{}");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 201);

  auto reqs = forge.requests();
  // An assertion rather than an expectation, because the lines below index both requests.
  ASSERT_EQ(reqs.size(), 2u);
  checkHeaders(reqs[0], "POST", true);
  EXPECT_EQ(reqs[0].body, R"({"k":"v"})");
  checkHeaders(reqs[1], "PATCH", true);
}

// Every forge call reads its reply to one bound, over either transport and
// from a client that reads more than asked: past it is an error, never a
// cut body taken as the answer.
TEST_F(Helpers, EveryReplyIsReadToTheBound) {
  // Wraps each call as a Status so that one loop can drive functions whose result types differ.
  struct Call {
    const char* name;
    std::function<Status(HttpClient&, const std::string& base)> run;
  };
  const Call calls[] = {
      {"forgejoGet",
       [](HttpClient& h, const std::string& base) -> Status {
         TRY(forgejoGet(h, base, "x", kToken));
         return {};
       }},
      {"forgejoPost",
       [](HttpClient& h, const std::string& base) -> Status {
         TRY(forgejoPost(h, base, "x", kToken, "{}"));
         return {};
       }},
      {"ci client",
       [](HttpClient& h, const std::string& base) -> Status {
         Json dest;
         // The base already has a scheme, which baseUrlForHost keeps, so the client can reach the
         // plain http server as well.
         return ForgejoClient(base, "a/b", kToken, h).get("x", &dest);
       }},
  };
  // Hands back the whole body whatever the request's bound.
  struct Unbounded : HttpClient {
    // Works on a copy because the request arrives const. With the bound lifted the transport does
    // not cut the body, so sendToForge's own size check has to catch it.
    Result<HttpResponse> send(const HttpRequest& req) override {
      HttpRequest whole = req;
      whole.maxReplyBytes = 0;
      return realHttpClient().send(whole);
    }
  } unbounded;
  // Two brackets and kMaxReplyBytes - 2 spaces make valid JSON of exactly 4194304 bytes. The
  // handlers for /x add one space, which is one byte too many; /y serves it as it is.
  const std::string json = "[" + std::string(kMaxReplyBytes - 2, ' ') + "]";
  for (auto scheme : {FakeServer::Scheme::kHttp, FakeServer::Scheme::kHttps}) {
    FakeServer f(scheme);
    f.on("GET", "/api/v1/x", [&](const RecordedRequest&) { return raw(200, json + " "); });
    f.on("POST", "/api/v1/x", [&](const RecordedRequest&) { return raw(201, json + " "); });
    f.on("GET", "/api/v1/y", [&](const RecordedRequest&) { return raw(200, json); });
    // The cast gives both list elements the same pointer type, without which the braced list could
    // not be deduced.
    for (HttpClient* http : {t.env.http, static_cast<HttpClient*>(&unbounded)}) {
      for (const auto& c : calls) {
        SCOPED_TRACE(f.url() + " " + c.name);
        auto st = c.run(*http, f.url());
        ASSERT_FALSE(st);
        // Only the ending is compared, because the method and the server address at the front vary
        // between rounds.
        EXPECT_TRUE(
            st.error().message().ends_with("/api/v1/x: the forge's reply is larger than 4 MiB"))
            << st.error().message();
        // The reply's status, 200 or 201 here, must survive in the error; a failure without a
        // reply would carry 0.
        EXPECT_GE(st.error().httpStatus(), 200);
      }
      // Exactly the bound is a reply like any other.
      auto whole = forgejoGet(*http, f.url(), "y", kToken);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->size(), kMaxReplyBytes);
    }
  }
}

TEST_F(Helpers, TransportFailuresAreReturnedUnchanged) {
  // A port nobody listens on: the fake is stopped by letting a second one go.
  int port;
  {
    // The inner scope destroys the server, while the port number is kept for the request that must
    // fail.
    FakeServer gone(FakeServer::Scheme::kHttps);
    port = gone.port();
  }
  auto r = forgejoGet(*t.env.http, "https://127.0.0.1:" + std::to_string(port), "x", kToken);
  ASSERT_FALSE(r);
  // No reply arrived, so no status is set, and the text must not pose as an answer from the forge.
  EXPECT_EQ(r.error().httpStatus(), 0);
  EXPECT_EQ(r.error().message().find("Forgejo returned"), std::string::npos);
}

TEST(NewPostRequest, BuildsWithoutSendingAndRefusesAUrlWithoutScheme) {
  auto req = newPostRequest("https://f/api/v1/x", "t", "{}");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->body, "{}");
  // The list is compared in order, so rearranging the lines of forgeHeaders breaks this test.
  EXPECT_EQ(req->headers, (HeaderList{{"Authorization", "token t"},
                                      {"Content-Type", "application/json"},
                                      {"Accept", "application/json"}}));
  // "no-scheme/x" contains no "://", so checkUrl refuses it before a request is built.
  EXPECT_FALSE(newPostRequest("no-scheme/x", "t", "{}"));
}

}  // namespace
}  // namespace tolvex::forge
