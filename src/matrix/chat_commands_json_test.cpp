// matrix-read and matrix-rooms with --json and --jq, driven through the
// parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"  // TestEnv holds a ProcessRunner
#include "cli/command.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "matrix/commands.hpp"

namespace tolvex::matrix {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::ScopedTz;
using testing::TestEnv;

// The room ID is percent-escaped as it goes into the URL: "!r:x.org" becomes "%21r:x.org", with
// the colon left as it is. The query string that a read adds is not part of the scripted path.
const std::string kMessages = "/_matrix/client/v3/rooms/%21r:x.org/messages";
const std::string kJoined = "/_matrix/client/v3/joined_rooms";
// Names are fetched from one state path per room, so a listing of two rooms with names takes three
// requests: the joined list, then these two. The final slash belongs to the requested path.
const std::string kNameA = "/_matrix/client/v3/rooms/%21a:x.org/state/m.room.name/";
const std::string kNameB = "/_matrix/client/v3/rooms/%21b:x.org/state/m.room.name/";

// Newest first, as the server sends with dir=b; a membership event between.
const char* kPage = R"({"chunk":[
  {"type":"m.room.message","sender":"@b:x.org","origin_server_ts":1700000001999,
   "event_id":"$2","content":{"msgtype":"m.text","body":"second\nline"}},
  {"type":"m.room.member","sender":"@c:x.org","origin_server_ts":1700000000500,
   "event_id":"$m","content":{"membership":"join"}},
  {"type":"m.room.message","sender":"@a:x.org","origin_server_ts":1700000000000,
   "event_id":"$1","content":{"msgtype":"m.text","body":"first"}}]})";

// A case with no replies claims that the command ends before it touches the network. Out holds the
// complete expected stdout, while err may stop short of the full message.
struct Case {
  const char* name;
  std::vector<std::string> args;                       // after the command name and --homeserver
  std::vector<std::pair<std::string, Reply>> replies;  // exactly the requests to be made
  std::string out;
  std::string err;  // stderr prefix when it fails
};

// Builds a new server, environment and command tree for each case, so no output, request or parsed
// flag carries over to the next one.
void runCases(const char* command, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Scheme::kHttps);  // unscripted requests fail the test
    for (const auto& [path, reply] : c.replies) server.expect("GET", path, reply);
    TestEnv e;
    // The token is set for all cases, the failing ones too, so an expected error comes from the
    // arguments and not from a missing token.
    e.setVar("MATRIX_TOKEN", "syt_tok");
    // The commands are made with a reference to e.env, so e is declared before root and outlives
    // it.
    cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
    root.add(makeMatrixReadCommand(e.env));
    root.add(makeMatrixRoomsCommand(e.env));
    std::vector<std::string> args = {command, "--homeserver", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int rc = cli::execute(root, args, e.out, e.err);
    testing::expectCommandOutcome(rc, e.stdout_(), e.stderr_(), c.out, c.err);
    // The server rejects requests that were not scripted; this count catches the opposite fault, a
    // scripted request that was never made.
    EXPECT_EQ(server.requests().size(), c.replies.size());
  }
}

TEST(MatrixReadJson, Output) {
  // A local-time rendering would show here: 1700000000000 ms is 22:13:20 in UTC but 03:43:20 in
  // this zone.
  ScopedTz tz("TST-5:30");  // times are UTC whatever the local zone
  const std::pair<std::string, Reply> page = {kMessages, Reply{200, kPage}};
  // A whole second prints without a fraction, while 1700000001999 ms ends in "21.999Z". The jq
  // case prints strings raw, so the newline inside "second\nline" splits that body over two output
  // lines, whereas the JSON form keeps it escaped. Bare --json lists the fields on stdout and
  // counts as success; an unknown field is an error. Neither makes a request.
  runCases(
      "matrix-read",
      {
          {"oldest first, UTC times with milliseconds",
           {"!r:x.org", "--json", "time,sender,body,eventId"},
           {page},
           "[\n"
           "  {\n"
           "    \"time\": \"2023-11-14T22:13:20Z\",\n"
           "    \"sender\": \"@a:x.org\",\n"
           "    \"body\": \"first\",\n"
           "    \"eventId\": \"$1\"\n"
           "  },\n"
           "  {\n"
           "    \"time\": \"2023-11-14T22:13:21.999Z\",\n"
           "    \"sender\": \"@b:x.org\",\n"
           "    \"body\": \"second\\nline\",\n"
           "    \"eventId\": \"$2\"\n"
           "  }\n"
           "]\n",
           ""},
          {"fields in the order asked",
           {"--json", "eventId,sender", "!r:x.org"},
           {page},
           "[\n"
           "  {\n"
           "    \"eventId\": \"$1\",\n"
           "    \"sender\": \"@a:x.org\"\n"
           "  },\n"
           "  {\n"
           "    \"eventId\": \"$2\",\n"
           "    \"sender\": \"@b:x.org\"\n"
           "  }\n"
           "]\n",
           ""},
          {"jq strings bare",
           {"!r:x.org", "--json", "body", "--jq", ".[].body"},
           {page},
           "first\nsecond\nline\n",
           ""},
          {"jq select",
           {"!r:x.org", "--json", "sender,eventId", "-q", ".[] | select(.sender == \"@b:x.org\")"},
           {page},
           "{\"sender\":\"@b:x.org\",\"eventId\":\"$2\"}\n",
           ""},
          {"bare --json",
           {"!r:x.org", "--json"},
           {},
           "Specify one or more comma-separated fields for `--json`:\n"
           "  time\n  sender\n  body\n  eventId\n",
           ""},
          {"unknown field",
           {"!r:x.org", "--json", "body,room"},
           {},
           "",
           "Error: Unknown JSON field: \"room\"\nAvailable fields:\n  time\n"},
      });
}

TEST(MatrixRoomsJson, Output) {
  const std::pair<std::string, Reply> joined = {
      kJoined, Reply{200, R"({"joined_rooms":["!a:x.org","!b:x.org"]})"}};
  const std::pair<std::string, Reply> nameA = {kNameA, Reply{200, R"({"name":"Ops room"})"}};
  // A room whose name lookup gets 404 stays in the list with a null name, so the command as a
  // whole still succeeds.
  const std::pair<std::string, Reply> nameB = {kNameB, Reply{404, R"({"errcode":"M_NOT_FOUND"})"}};
  // The select case drops "!b:x.org" because its name is null, and prints the remaining ID without
  // quotes. The map case yields an array, which prints compactly on one line. A field or filter
  // that cannot be used is reported with no request made, not even for the joined list.
  runCases(
      "matrix-rooms",
      {
          // Names cost a request per room: none is made unless asked for.
          {"ids alone fetch no names",
           {"--json", "id"},
           {joined},
           "[\n"
           "  {\n"
           "    \"id\": \"!a:x.org\"\n"
           "  },\n"
           "  {\n"
           "    \"id\": \"!b:x.org\"\n"
           "  }\n"
           "]\n",
           ""},
          {"names in the order asked, a room without one null",
           {"--json", "name,id"},
           {joined, nameA, nameB},
           "[\n"
           "  {\n"
           "    \"name\": \"Ops room\",\n"
           "    \"id\": \"!a:x.org\"\n"
           "  },\n"
           "  {\n"
           "    \"name\": null,\n"
           "    \"id\": \"!b:x.org\"\n"
           "  }\n"
           "]\n",
           ""},
          {"jq select",
           {"--json", "id,name", "--jq", ".[] | select(.name != null) | .id"},
           {joined, nameA, nameB},
           "!a:x.org\n",
           ""},
          {"jq on ids",
           {"--json", "id", "-q", "map(.id)"},
           {joined},
           "[\"!a:x.org\",\"!b:x.org\"]\n",
           ""},
          {"unknown field",
           {"--json", "id,topic"},
           {},
           "",
           "Error: Unknown JSON field: \"topic\"\nAvailable fields:\n  id\n  name\n"},
          {"bad jq", {"--json", "id", "--jq", ".[] |"}, {}, "", "Error: jq: error: syntax error"},
      });
}

}  // namespace
}  // namespace tolvex::matrix
