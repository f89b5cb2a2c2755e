/*
 * Exercises the service token from its configuration to its use on the wire. Most tests are
 * tables: each row runs under SCOPED_TRACE, so a failure names the row's input. The lookup test
 * builds a fresh environment and credential directory per row, while the gate test starts one real
 * HTTP server on loopback and sends it every row through the real client. The cookie sent there
 * comes from tokenCookie(), so the writing and the reading side are checked against each other.
 */
#include "base/service_token.hpp"

#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

// 20 printable bytes, which is above kMinServiceTokenBytes (16), so readServiceToken() accepts it
// and the rows built from it.
const std::string kToken = "0123456789abcdef0123";

TEST(ServiceToken, EqualityTable) {
  struct Case {
    std::string want, got;
    bool equal;
  };
  // The wrong tokens differ in length or in the first byte. The last row passes an explicit length
  // of 3 so that the NUL stays in the string: its bytes match "ab" padded with zero, and only the
  // size tells them apart.
  const Case cases[] = {
      {kToken, kToken, true},
      {kToken, kToken + "x", false},
      {kToken, kToken.substr(0, kToken.size() - 1), false},
      {kToken, "", false},
      {kToken, std::string(kToken).replace(0, 1, "1"), false},
      {"ab", std::string("ab\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.got);
    EXPECT_EQ(tokenEquals(c.want, c.got), c.equal);
  }
}

// Flag, then variable, then the systemd credential; a credential loses one
// trailing newline; a token too short, or one that cannot travel in a
// header, is refused wherever it came from.
TEST(ServiceToken, ReadFromFlagVariableOrCredential) {
  struct Case {
    std::string flag, var, credential;  // credential "<dir>": a directory in its place
    std::string want, wantOrigin, wantError;
  };
  const Case cases[] = {
      {"", "", "", "", "", ""},
      {kToken, "v-" + kToken, "c-" + kToken, kToken, "--service-token", ""},
      {"", "v-" + kToken, "c-" + kToken, "v-" + kToken, "$TOLVEX_SERVICE_TOKEN", ""},
      {"", "", "c-" + kToken + "\n", "c-" + kToken, "credential service-token", ""},
      {"", "", "c-" + kToken + "\r\n", "c-" + kToken, "credential service-token", ""},
      {"", "", "\n", "", "", "empty or white space only"},
      {"short", "", "", "", "", "the service token (--service-token) has 5 bytes; at least 16"},
      {"", kToken + " x", "", "", "", "holds white space or control characters"},
      {"", "", kToken + "\n\n", "", "", "holds white space or control characters"},
      {"", "", "<dir>", "", "", "credential service-token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + "|" + c.var + "|" + c.credential);
    testing::TestEnv te;
    testing::TempDir creds;
    // Set for every row, so a row without a credential tests a missing file in an existing
    // directory, not a missing variable.
    te.setVar("CREDENTIALS_DIRECTORY", creds.path());
    if (!c.var.empty()) te.setVar("TOLVEX_SERVICE_TOKEN", c.var);
    // A directory under the credential's name passes stat() but cannot be read as a file, which
    // forces the read error.
    if (c.credential == "<dir>")
      creds.mkdir("service-token");
    else if (!c.credential.empty())
      creds.write("service-token", c.credential, 0600);
    auto got = readServiceToken(c.flag, te.env);
    // Rows that expect an error check a part of the message only, and skip the value and origin.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.wantError), std::string::npos)
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, c.want);
    EXPECT_EQ(got->origin, c.wantOrigin);
  }
}

// The gate in front of a real server: every path but /healthz and the open
// ones, /metrics and unknown paths included, asks for the token, as a bearer
// credential or in the cookie the dashboard sets.
TEST(ServiceToken, GateInFrontOfAServer) {
  HttpServerOptions opts;
  opts.admit = tokenGate(kToken, {"/open"}, "c");
  HttpServer server(opts);
  for (const char* path : {"/a", "/open", "/healthz"})
    server.handle(path, [](const ServerRequest&, ResponseWriter& w) { w.write("ok"); });
  // Port 0 lets the system pick a free port; the requests below ask server.port() for it.
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  std::string cookie = tokenCookie("c", kToken);
  // A browser sends back the name=value pair alone, so the attributes from the first ';' on are
  // cut off.
  cookie = cookie.substr(0, cookie.find(';'));
  struct Case {
    const char* path;
    HeaderList headers;
    int want;
  };
  // /unknown gives 401 without the token and 404 with it, so the gate must answer before the path
  // is looked up. "Bearer" without a token after it counts as no credential.
  const Case cases[] = {
      {"/a", {}, 401},
      {"/metrics", {}, 401},
      {"/unknown", {}, 401},
      {"/a", {{"Authorization", "Bearer " + kToken + "x"}}, 401},
      {"/a", {{"Authorization", "Bearer"}}, 401},
      {"/a", {{"Authorization", "Token " + kToken}}, 401},
      {"/a", {{"Cookie", "c=" + kToken}}, 401},  // the cookie holds the token encoded
      {"/a", {{"Cookie", "other=1; " + cookie.substr(0, cookie.size() - 1)}}, 401},
      {"/a", {{"Authorization", "Bearer " + kToken}}, 200},
      {"/a", {{"Authorization", "BEARER " + kToken}}, 200},
      {"/a", {{"Cookie", "other=1; " + cookie}}, 200},
      {"/metrics", {{"Authorization", "Bearer " + kToken}}, 200},
      {"/unknown", {{"Authorization", "Bearer " + kToken}}, 404},
      {"/open", {}, 200},
      {"/healthz", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.headers.empty() ? "" : " " + c.headers[0].second));
    HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path,
                    .headers = c.headers};
    auto resp = realHttpClient().send(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.want);
  }
  server.stop();
}

TEST(ServiceToken, CookieIsHttpOnlyAndStrict) {
  // The byte 0x01 must become "01": a dropped leading zero would make the encoding ambiguous.
  EXPECT_EQ(tokenCookie("t", "ab\x01"), "t=616201; Path=/; HttpOnly; SameSite=Strict");
}

TEST(ServiceToken, OpenServiceWarningOnlyBeyondLoopbackWithoutToken) {
  struct Case {
    const char* host;
    std::string token;
    bool warns;
  };
  const Case cases[] = {
      {"0.0.0.0", "", true},    {"10.1.2.3", "", true},     {"::", "", true},
      {"127.0.0.1", "", false}, {"127.0.0.2", "", false},   {"::1", "", false},
      {"localhost", "", false}, {"0.0.0.0", kToken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string w = openServiceWarning(c.host, 8080, c.token);
    EXPECT_EQ(!w.empty(), c.warns) << w;
    if (c.warns) EXPECT_NE(w.find("anyone who reaches port 8080 may act"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvex
