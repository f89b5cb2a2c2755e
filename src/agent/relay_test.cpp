/*
 * Checks the JSON form of wakeup events, the choice of a LAN address from a list of interfaces,
 * and the calls that add or remove a registration at a relay. The address tests hand lanIP made-up
 * listings, apart from one that reads the machine's real interfaces. The relay tests talk to a
 * local fake server, partly through whole command lines and partly through the functions beneath
 * them, so that exit codes, printed lines, error values and the exact bytes sent can all be
 * compared.
 */
#include "agent/relay.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "agent/commands.hpp"
#include "base/process.hpp"
#include "cli/command.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex::agent {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::TestEnv;

// ---- wakeup event records ----

TEST(WakeupEventJson, OmitsZeroFieldsButNeverEventOrRepo) {
  // An empty record still carries event and repo, as empty strings; the other fields vanish at
  // their zero value.
  EXPECT_EQ(encodeWakeupEvent({}), R"({"event":"","repo":""})");

  wakeupEvent full{"issue_comment", "o/r",  7,    "T",       "alice",
                   "<hi> & bye",    "main", "ok", "!room:x", true};
  EXPECT_EQ(encodeWakeupEvent(full),
            R"({"event":"issue_comment","repo":"o/r","issue":7,"title":"T","user":"alice",)"
            R"("comment":"\u003chi\u003e \u0026 bye","branch":"main","status":"ok",)"
            R"("matrix_room_id":"!room:x","matrix_source":true})");
}

TEST(WakeupEventJson, DecodeTable) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<wakeupEvent> want;  // nullopt = must fail
  };
  // Types are strict while null counts as absent: "3" and 1.5 are no issue numbers, and
  // 9223372036854775808 fails for being one above the largest int64. An issue of -2 is accepted,
  // so the decoder checks the type and not the meaning.
  const Case cases[] = {
      {"keys outside the record are dropped",
       R"({"event":"dispatch","repo":"o/r","issue":3,"intent":"fix","workflow":"ci.yml",
           "run_url":"u","matrix_source":true})",
       wakeupEvent{.event = "dispatch", .repo = "o/r", .issue = 3, .matrixSource = true}},
      {"null values leave fields unset", R"({"event":"stop","title":null,"issue":null})",
       wakeupEvent{.event = "stop"}},
      {"top-level null is the empty event", "null", wakeupEvent{}},
      {"largest 64-bit issue", R"({"issue":9223372036854775807})",
       wakeupEvent{.issue = 9223372036854775807LL}},
      {"negative issue", R"({"issue":-2})", wakeupEvent{.issue = -2}},
      {"empty array", "[]", std::nullopt},
      {"string top level", R"("x")", std::nullopt},
      {"issue as string", R"({"issue":"3"})", std::nullopt},
      {"fractional issue", R"({"issue":1.5})", std::nullopt},
      {"issue beyond int64", R"({"issue":9223372036854775808})", std::nullopt},
      {"event as number", R"({"event":1})", std::nullopt},
      {"matrix_source as string", R"({"matrix_source":"true"})", std::nullopt},
      {"cut JSON", R"({"event":"issue_comm)", std::nullopt},
      {"trailing garbage", R"({"event":"x"} y)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeWakeupEvent(c.json);
    // Tests whether a result is expected at all. The empty event is a value too, so the top-level
    // null row is checked as a success.
    if (c.want) {
      // ASSERT leaves the whole test at the first row that fails here, because *got may not be
      // read without a value.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(WakeupEventJson, RoundTripKeepsEveryField) {
  // The zero issue and the empty strings are dropped by the encoder and come back as defaults, so
  // equality holds for them as well. The comment brings a non-ASCII letter, quotes and a newline
  // through the escaping.
  wakeupEvent e{"matrix_message", "", 0, "", "@u:hs", "héllo \"q\"\n", "", "", "!r:hs", true};
  auto back = decodeWakeupEvent(encodeWakeupEvent(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

// ---- lanIP ----

NetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The number of bytes tells the address family: four here, sixteen for IPv6.
  return {{a, b, c, d}};
}
// Takes the bytes as given; the caller must pass all sixteen.
NetAddress v6(std::vector<std::uint8_t> bytes) { return {std::move(bytes)}; }
NetAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Ten zero bytes, two of 0xff, then the IPv4 address: ::ffff:a.b.c.d. It is sixteen bytes long,
  // so code that looks only for four-byte addresses would miss it.
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}
const NetAddress kLinkLocal6 = v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const NetAddress kGlobal6 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
const NetAddress kLoop6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// An entry without any IP bytes. lanIP has to pass over it and go on with the next address of the
// same interface.
const NetAddress kLinkLayer = {};

// By default the interface is up and not loopback, so a table row spells out a flag only where it
// matters.
NetInterface iface(std::string name, std::vector<NetAddress> addrs, bool up = true,
                   bool loopback = false) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.addresses = std::move(addrs);
  return i;
}

TEST(LanIP, InterfaceTable) {
  const std::string none = "no non-loopback IPv4 address found";
  NetInterface failing = iface("eth9", {v4(10, 9, 9, 9)});
  failing.addressesFailed = true;
  struct Case {
    const char* name;
    std::vector<NetInterface> ifaces;
    std::string want;  // address, or the error message
  };
  const Case cases[] = {
      {"plain IPv4", {iface("eth0", {v4(192, 168, 1, 5)})}, "192.168.1.5"},
      {"loopback interface skipped",
       {iface("lo", {v4(127, 0, 0, 1), v4(10, 1, 1, 1)}, true, true),
        iface("eth0", {v4(10, 0, 0, 2)})},
       "10.0.0.2"},
      {"down interface skipped",
       {iface("eth0", {v4(10, 0, 0, 1)}, false), iface("eth1", {v4(10, 0, 0, 3)})},
       "10.0.0.3"},
      {"IPv6 only", {iface("eth0", {kLinkLayer, kLinkLocal6, kGlobal6})}, none},
      {"IPv4-mapped IPv6 converts",
       {iface("eth0", {kGlobal6, mapped(172, 16, 0, 9)})},
       "172.16.0.9"},
      {"loopback addresses on an ordinary interface skipped",
       {iface("eth0", {v4(127, 0, 0, 2), mapped(127, 0, 0, 1), kLoop6, v4(10, 4, 4, 4)})},
       "10.4.4.4"},
      {"first interface, first address wins",
       {iface("eth0", {kLinkLayer, v4(10, 0, 0, 1), v4(10, 0, 0, 2)}),
        iface("eth1", {v4(10, 0, 0, 3)})},
       "10.0.0.1"},
      {"interface whose addresses could not be listed skipped",
       {failing, iface("eth1", {v4(10, 0, 0, 8)})},
       "10.0.0.8"},
      {"nothing at all", {}, none},
      {"only down and loopback interfaces",
       {iface("lo", {v4(127, 0, 0, 1)}, true, true), iface("eth0", {v4(10, 0, 0, 1)}, false)},
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // lanIP gets its listing from a function, so each row can stand in for the system.
    auto got = lanIP([&] { return Result<std::vector<NetInterface>>(c.ifaces); });
    // Address and error message share one string, so a row expecting an address shows the message
    // when lanIP fails.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(LanIP, ListingFailureReturnedUnchanged) {
  // The message must come back without a prefix, unlike the errors of the register commands
  // further down.
  auto got = lanIP([] { return Result<std::vector<NetInterface>>(fail("route ip+net: boom")); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "route ip+net: boom");
}

// Reads the real interfaces and relies on the loopback one being called "lo", as on Linux.
TEST(LanIP, SystemListingMarksLoopbackUp) {
  auto ifaces = systemInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  // Without this flag a listing that lacks lo would skip every check in the loop and pass.
  bool sawLo = false;
  for (const auto& i : *ifaces) {
    if (i.name != "lo") continue;
    sawLo = true;
    EXPECT_TRUE(i.up);
    EXPECT_TRUE(i.loopback);
    bool has127 = false;
    // The size is tested before the first byte is read, as an entry may hold no bytes at all. It
    // also demands the four-byte form of 127.x.x.x.
    for (const auto& a : i.addresses) has127 = has127 || (a.ip.size() == 4 && a.ip[0] == 127);
    EXPECT_TRUE(has127);
  }
  EXPECT_TRUE(sawLo);
}

// ---- relayCall and the register / deregister commands ----

class RegisterCommandTest : public ::testing::Test {
 protected:
  // Runs `tolvex <args...>` with only register and deregister attached.
  int run(std::vector<std::string> args) {
    // The command tree is built anew on each call, so one test can run several command lines.
    cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
    auto agent = std::make_unique<cli::Command>("agent", "agent");
    agent->add(makeRegisterCommand(t.env));
    agent->add(makeDeregisterCommand(t.env));
    root.add(std::move(agent));
    args.insert(args.begin(), "agent");
    return cli::execute(root, args, t.out, t.err);
  }
  // Collects the output of all runs in a test; a test that needs the output of one run alone must
  // clear the stream itself.
  TestEnv t;
  FakeServer relay;
};

TEST_F(RegisterCommandTest, BodiesForEachSelection) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* body;
  };
  const Case cases[] = {
      {"issue only",
       {"--repo", "o/r", "--issue", "12"},
       R"({"repo":"o/r","issue":12,"url":"http://h/wakeup"})"},
      {"branch only (default repo)",
       {"--branch", "feat/x"},
       R"({"repo":"brennix/tolvex","branch":"feat/x","url":"http://h/wakeup"})"},
      {"both are sent together",
       {"--repo", "o/r", "--issue", "5", "--branch", "main"},
       R"({"repo":"o/r","issue":5,"branch":"main","url":"http://h/wakeup"})"},
      {"--all is accepted alongside",
       {"--repo", "o/r", "--issue", "3", "--all"},
       R"({"repo":"o/r","issue":3,"url":"http://h/wakeup"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all rows and keeps earlier requests, so each row adds its own expectation
    // and looks at the last request only.
    relay.expect("POST", "/register", Reply{201, ""});
    std::vector<std::string> args{"register", "--relay", relay.url(), "--url", "http://h/wakeup"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(run(args), 0) << t.stderr_();
    auto reqs = relay.requests();
    ASSERT_FALSE(reqs.empty());
    // Compared as text, so a field that should be absent fails the row just as a wrong value does;
    // --all, for one, must leave no trace in the body.
    EXPECT_EQ(reqs.back().body, c.body);
    EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");
    EXPECT_EQ(reqs.back().header("Authorization"), "");
  }
}

TEST(RelayCall, WildcardCarriesOnlyRepoAndUrl) {
  FakeServer relay;
  relay.expect("POST", "/register", Reply{200, "ignored"});
  // The endpoint is given a URL only, without a token. Issue 0 and the empty branch count as not
  // set and stay out of the body.
  ASSERT_TRUE(relayCall(realHttpClient(), "POST", {relay.url() + "/register"},
                        {"o/r", 0, "", "http://10.0.0.1:18081/wakeup"}));
  EXPECT_EQ(relay.requests().at(0).body, R"({"repo":"o/r","url":"http://10.0.0.1:18081/wakeup"})");
}

TEST(RelayCall, StatusTable) {
  struct Case {
    int status;
    const char* body;
    std::string wantError;  // "" = success
  };
  // The line is drawn at 2xx: 299 succeeds, 300 is an error. The relay's text is passed on
  // untouched, including its newline and outer spaces, and an empty body still leaves the colon
  // and space.
  const Case cases[] = {
      {200, "ok", ""},
      {201, "", ""},
      {204, "", ""},
      {299, "", ""},
      {300, "multiple\n", "relay returned HTTP 300: multiple\n"},
      {404, "  no such registration  ", "relay returned HTTP 404:   no such registration  "},
      {500, "", "relay returned HTTP 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server for each status, so no answer of an earlier row can be served.
    FakeServer relay;
    relay.expect("DELETE", "/register", Reply{c.status, c.body});
    auto st = relayCall(realHttpClient(), "DELETE", {relay.url() + "/register"},
                        {"o/r", 1, "", "http://h/wakeup"});
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantError);
      // The status is also kept as a number, so a caller need not parse it out of the message.
      EXPECT_EQ(st.error().httpStatus(), c.status);
    }
  }
}

TEST_F(RegisterCommandTest, SuccessLines) {
  relay.expect("POST", "/register", Reply{204, ""});
  relay.expect("DELETE", "/register", Reply{200, ""});
  ASSERT_EQ(run({"register", "--relay", relay.url(), "--repo", "o/r", "--issue", "4", "--url",
                 "http://h:20000/wakeup"}),
            0)
      << t.stderr_();
  ASSERT_EQ(run({"deregister", "--relay", relay.url(), "--repo", "o/r", "--issue", "4", "--url",
                 "http://h:20000/wakeup"}),
            0)
      << t.stderr_();
  // Both runs wrote to the same stream, so their lines are compared as one text, in the order of
  // the calls.
  EXPECT_EQ(t.stdout_(), "registered: relay=" + relay.url() +
                             " repo=o/r url=http://h:20000/wakeup\n"
                             "deregistered: relay=" +
                             relay.url() + " repo=o/r url=http://h:20000/wakeup\n");
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, reqs[0].body);  // removal sends the same record
}

TEST_F(RegisterCommandTest, RefusalIsWrappedAndPrintsNothing) {
  relay.expect("POST", "/register", Reply{300, "moved\n"});
  relay.expect("DELETE", "/register", Reply{500, "boom"});
  // Calls the functions behind the commands directly, because a command line would give back an
  // exit code and not the Error itself.
  RelayFlags f;
  f.relay = relay.url();
  f.repo = "o/r";
  f.branch = "main";
  f.url = "http://h/wakeup";
  auto reg = runRegister(f, t.env);
  ASSERT_FALSE(reg);
  // The prefix names the step that failed; the relay's own text follows unchanged, trailing
  // newline included.
  EXPECT_EQ(reg.error().message(), "registering: relay returned HTTP 300: moved\n");
  auto dereg = runDeregister(f, t.env);
  ASSERT_FALSE(dereg);
  EXPECT_EQ(dereg.error().message(), "deregistering: relay returned HTTP 500: boom");
  EXPECT_EQ(t.stdout_(), "");
}

TEST_F(RegisterCommandTest, TrailingSlashOnRelayIsNotNormalised) {
  // The path is appended to the relay URL as it stands: a URL ending in "/" plus "/register" gives
  // "//register".
  relay.expect("POST", "//register", Reply{201, ""});
  ASSERT_EQ(run({"register", "--relay", relay.url() + "/", "--issue", "1", "--url", "http://h/w"}),
            0)
      << t.stderr_();
  EXPECT_EQ(relay.requests().at(0).path, "//register");
  EXPECT_EQ(t.stdout_(),
            "registered: relay=" + relay.url() + "/ repo=brennix/tolvex url=http://h/w\n");
}

TEST_F(RegisterCommandTest, MissingSelectionOrUrlSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The row with a bare "register" lacks both and gets the selection message, so the selection is
  // checked before the URL. --all does not count as a selection.
  const Case cases[] = {
      {{"register", "--all", "--url", "http://h/w"}, "one of --issue or --branch is required"},
      {{"deregister", "--url", "http://h/w"}, "one of --issue or --branch is required"},
      {{"register", "--issue", "3"}, "--url is required for register"},
      {{"deregister", "--branch", "b"}, "--url is required for deregister"},
      {{"register"}, "one of --issue or --branch is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto args = c.args;
    // Goes in right after the subcommand name. The relay is a live one, so a request sent in spite
    // of the error would be recorded and fail the check after the loop.
    args.insert(args.begin() + 1, {"--relay", relay.url()});
    // Three rows expect the same message; without clearing, a later one could match the text left
    // by an earlier one.
    t.err.str("");
    EXPECT_EQ(run(args), 1);
    EXPECT_NE(t.stderr_().find(std::string("Error: ") + c.message + "\n"), std::string::npos)
        << t.stderr_();
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(t.stdout_(), "");
}

TEST_F(RegisterCommandTest, UnreachableRelayIsWrapped) {
  std::string deadUrl;
  {
    // The server lives only inside this block. Its URL stays well formed afterwards, but nothing
    // answers there any more.
    FakeServer gone;
    deadUrl = gone.url();
  }
  RelayFlags f;
  f.relay = deadUrl;
  f.repo = "o/r";
  f.issue = 2;
  f.url = "http://h/w";
  auto st = runRegister(f, t.env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("registering: ")) << st.error().message();
  // The wrapped error keeps the one below it as its cause, and the status is 0 because no HTTP
  // reply came.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().httpStatus(), 0);
}

}  // namespace
}  // namespace tolvex::agent
