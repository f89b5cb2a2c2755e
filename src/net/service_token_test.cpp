/*
 * Tests the tokens from reading to use: comparison, sources and their order, derivation,
 * identification and the gate. Most tests are tables whose loop names the current case through
 * SCOPED_TRACE, so a failure shows which row it came from. Sources are set up through a TestEnv
 * and a temporary credentials directory, while the gate is tried over loopback with a real server
 * and client. The expected slot tokens are fixed hex strings, so a change in the derivation shows
 * up here.
 */
#include "net/service_token.hpp"

#include <gtest/gtest.h>

#include "fakes/test_env.hpp"
#include "net/http_server.hpp"

namespace tolvex {
namespace {

// 20 bytes, above the minimum of 16, so tokens built by adding a prefix to it pass the length
// check too.
const std::string kToken = "0123456789abcdef0123";

TEST(ServiceToken, EqualityTable) {
  struct Case {
    std::string want, got;
    bool equal;
  };
  // The rows cover a got that is longer, shorter, empty or different in its first byte. The last
  // one needs the explicit length 3 so that the string keeps its zero byte; sizes 2 and 3 then
  // differ.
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
  // The prefixes v- and c- show which source won. A credential of one newline is an error, while
  // no source at all gives an empty token without error. With two newlines one is left after
  // trimming, and the printable check refuses it.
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
    // Set in every row, so the rows without a credential also cover a directory that holds no such
    // file.
    te.setVar("CREDENTIALS_DIRECTORY", creds.path());
    if (!c.var.empty()) te.setVar("TOLVEX_SERVICE_TOKEN", c.var);
    if (c.credential == "<dir>")
      creds.mkdir("service-token");
    else if (!c.credential.empty())
      creds.write("service-token", c.credential, 0600);
    auto got = readServiceToken(c.flag, te.env);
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

// The slot token is what `openssl kdf -keylen 32 -kdfopt digest:SHA256
// -kdfopt key:<service token> -kdfopt salt: -kdfopt info:"tolvex slot <name>"
// HKDF` prints, in lower-case hex.
TEST(SlotToken, DerivedWithHkdfSha256) {
  struct Case {
    std::string service, slot, want;
  };
  const Case cases[] = {
      {kToken, "slot-1", "8ce4f23e4b9a90dcff919acb1688528cadffe459a31584633ecd7172b1fbacba"},
      {kToken, "kube-slot-0", "29e39c53e0855042979b328fe8ff0e4dc28f591ba9d5e3e95a88d1171d420312"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(deriveSlotToken(c.service, c.slot), c.want);
  }
  // Another service token, another slot: another token.
  EXPECT_NE(deriveSlotToken(kToken + "x", "slot-1"), cases[0].want);
  // One name is a prefix of the other, yet the tokens differ because the whole name goes into the
  // derivation.
  EXPECT_NE(deriveSlotToken(kToken, "slot-10"), deriveSlotToken(kToken, "slot-1"));
}

TEST(SlotToken, CredentialsIdentifyTheServiceAndKnownSlots) {
  Credentials creds(kToken);
  const std::string slot1 = deriveSlotToken(kToken, "slot-1");
  const std::vector<std::string> slots = {"slot-0", "slot-1"};
  struct Case {
    std::string bearer;
    std::string role, name;
  };
  const Case cases[] = {
      {kToken, "service", ""},
      {slot1, "slot", "slot-1"},
      {deriveSlotToken(kToken, "slot-9"), "", ""},  // a slot not among those asked
      {slot1.substr(1), "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer);
    // The slots are tried in order, so slot1 is found after slot-0 has failed to match.
    Caller who = creds.identify(c.bearer, slots);
    EXPECT_EQ(who.role, c.role);
    EXPECT_EQ(who.name, c.name);
  }
  EXPECT_EQ(creds.slotToken("slot-1"), slot1);
  // Without a service token nothing is proven, and nothing is derived.
  Credentials open;
  EXPECT_TRUE(open.open());
  EXPECT_EQ(open.identify(kToken, slots).role, "");
  EXPECT_EQ(open.slotToken("slot-1"), "");
}

// The slot's commands present the slot token, else the service token.
TEST(SlotToken, SlotCredentialPrefersTheSlotToken) {
  testing::TestEnv te;
  EXPECT_EQ(readSlotCredential(te.env).value(), "");
  te.setVar("TOLVEX_SERVICE_TOKEN", kToken);
  EXPECT_EQ(readSlotCredential(te.env).value(), kToken);
  te.setVar("TOLVEX_SLOT_TOKEN", "s-" + kToken);
  EXPECT_EQ(readSlotCredential(te.env).value(), "s-" + kToken);
  // The service token is still set, so this shows that a bad slot token is an error and not a
  // reason to fall back.
  te.setVar("TOLVEX_SLOT_TOKEN", "short");
  ASSERT_FALSE(readSlotCredential(te.env));
}

// The gate in front of a real server: every path but /healthz and the open
// ones, /metrics and unknown paths included, asks for one of the accepted
// tokens, and the handler learns whose it was.
TEST(ServiceToken, GateInFrontOfAServer) {
  HttpServerOptions opts;
  const std::string slot = deriveSlotToken(kToken, "s");
  opts.admit = tokenGate({{kToken, {"service", ""}}, {slot, {"slot", "s"}}}, {"/open"});
  HttpServer server(opts);
  // The handlers echo the caller that the gate stored: "service:" for the service token, "slot:s"
  // for the slot, and a lone colon when nothing was proven.
  for (const char* path : {"/a", "/open", "/healthz"})
    server.handle(path, [](const ServerRequest& r, ResponseWriter& w) {
      w.write(r.caller.role + ":" + r.caller.name);
    });
  // Port 0 lets the system pick a free port, which server.port() gives to the requests below.
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  struct Case {
    const char* path;
    HeaderList headers;
    int want;
    std::string body;
  };
  // The 400 for two Authorization headers does not come from the gate, which refuses with 401
  // alone. /unknown gives 401 without a token and 404 with one, so the gate has its say before a
  // missing route does.
  const Case cases[] = {
      {"/a", {}, 401, ""},
      {"/metrics", {}, 401, ""},
      {"/unknown", {}, 401, ""},
      {"/a", {{"Authorization", "Bearer " + kToken + "x"}}, 401, ""},
      {"/a", {{"Authorization", "Bearer"}}, 401, ""},
      {"/a", {{"Authorization", "Token " + kToken}}, 401, ""},
      {"/a", {{"Cookie", "tolvex_token=" + kToken}}, 401, ""},
      {"/a",
       {{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer " + kToken}},
       400,
       ""},
      {"/a", {{"Authorization", "Bearer " + kToken}}, 200, "service:"},
      {"/a", {{"Authorization", "BEARER " + kToken}}, 200, "service:"},
      {"/a", {{"Authorization", "Bearer " + slot}}, 200, "slot:s"},
      {"/metrics", {{"Authorization", "Bearer " + kToken}}, 200, ""},
      {"/unknown", {{"Authorization", "Bearer " + kToken}}, 404, ""},
      {"/open", {}, 200, ":"},
      {"/healthz", {}, 200, ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.headers.empty() ? "" : " " + c.headers[0].second));
    HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path,
                    .headers = c.headers};
    auto resp = realHttpClient().send(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.want);
    // An empty body in the table means that it is not compared.
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
    }
    if (c.want == 401) {
      EXPECT_EQ(resp->header("WWW-Authenticate"), "Bearer realm=\"tolvex\"");
    }
  }
  server.stop();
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
    if (c.warns) {
      EXPECT_NE(w.find("anyone who reaches port 8080 may act"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tolvex
