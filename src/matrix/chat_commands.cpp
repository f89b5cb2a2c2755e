// matrix-send, matrix-read and matrix-rooms: one-shot requests to the
// Matrix Client-Server API with the slot's own token.

#include "matrix/chat_commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/rfc3339.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "credentials/credentials.hpp"
#include "matrix/commands.hpp"
#include "net/http_client.hpp"

namespace tolvex::matrix {

namespace {

using nlohmann::json;

// Both limits apply to a single request, and room names are fetched one after another. Listing 3
// rooms by name may thus wait up to 15 s for the list and 3 times 10 s for the names.
constexpr std::chrono::milliseconds kRequestTimeout{15000};
constexpr std::chrono::milliseconds kRoomNameTimeout{10000};

// Shared by the three help texts. The lookup itself is done by credentials::resolveMatrixToken, so
// a change of order there needs a change here.
constexpr const char* kTokenHelp =
    "Token resolution order:\n"
    "  1. $MATRIX_TOKEN env var\n"
    "  2. ~/.config/tolvex/credentials.json for the current slot\n"
    "  3. $MATRIX_BOT_TOKEN env var (legacy)\n";

// The example room ID of the help texts, on the organisation's server.
std::string exampleRoom() {
  // The single quotes are part of the example: they keep an interactive shell from treating the !
  // as history expansion.
  return std::string("'!AbCdEfGhIjKlMnOp:") + deployment::kMatrixServerName + "'";
}

std::string sendLongHelp() {
  // The explicit std::string makes the + that follows a string concatenation; two character
  // pointers cannot be added.
  return std::string(
             "Send a text message to a Matrix room via the Client-Server API.\n"
             "\n"
             "The room ID should be in the form !roomid:server (internal ID) or\n"
             "#alias:server (room alias).\n"
             "\n") +
         kTokenHelp +
         "\n"
         "Examples:\n"
         "  tolvex matrix-send " +
         exampleRoom() +
         " --body \"Hello\"\n"
         "  cat reply.md | tolvex matrix-send " +
         exampleRoom() + " --stdin";
}

std::string readLongHelp() {
  return std::string(
             "Fetch and print recent messages from a Matrix room in chronological order.\n"
             "\n") +
         kTokenHelp +
         "\n"
         "Examples:\n"
         "  tolvex matrix-read " +
         exampleRoom() +
         "\n"
         "  tolvex matrix-read " +
         exampleRoom() + " --limit 100";
}

std::string roomsLongHelp() {
  return std::string(
             "List all Matrix rooms the current identity has joined, with room names where "
             "available.\n"
             "\n") +
         kTokenHelp +
         "\n"
         "Examples:\n"
         "  tolvex matrix-rooms\n"
         "  tolvex matrix-rooms --homeserver https://matrix.example.org";
}

// The flag keeps the pointer, so target must live as long as cmd. The command makers ensure this
// by letting the run function share ownership of the options.
void addHomeserverFlag(cli::Command& cmd, std::string* target) {
  cmd.flags().addString(target, "homeserver", deployment::kMatrixHomeserverUrl,
                        "Matrix homeserver base URL");
}

HeaderList authHeaders(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The server's text is trimmed but not shortened, and the status is attached so that callers can
// tell errors apart without parsing the message.
Error httpError(const HttpResponse& resp) {
  return Error("Matrix returned HTTP " + std::to_string(resp.status) + ": " +
               text::trimSpace(resp.body))
      .setHttpStatus(resp.status);
}

// Sends req; a status of 300 or more becomes the Matrix error, and the body
// of a success is decoded with decode.
template <class F>
auto call(Env& env, const HttpRequest& req, F decode)
    -> decltype(decode(std::declval<const json&>())) {
  // The return type is that of decode, so decode must return a Result: a transport failure from
  // TRY and the HTTP error below have to convert to it. Redirect statuses that reach this point
  // count as errors too.
  auto resp = TRY(env.http->send(req));
  if (resp.status >= 300) return fail(httpError(resp));
  return decodeReply(resp.body, decode);
}

// A reply's string member: "" when missing or null.
Result<std::string> stringReply(const json& reply, std::string_view record, std::string_view key) {
  // Checked first because the field reader works on an object's members. A member of the wrong
  // type is an error, found by f.status(), while a missing one passes as "" and is left to the
  // caller to judge.
  if (!reply.is_object()) return fail("reply is not a JSON object");
  JsonFields f(reply, record);
  std::string value = f.str(key);
  TRY(f.status());
  return value;
}

// One timeline event. The content stays raw JSON because its shape depends on the type;
// runMatrixRead decodes it for m.room.message alone.
struct Event {
  std::string eventId;
  std::string sender;
  std::string type;
  // Milliseconds since the Unix epoch.
  std::int64_t originServerTs = 0;
  json content;
};

// A message as matrix-read shows it.
struct Message {
  std::string eventId;
  std::string sender;
  std::int64_t originServerTs = 0;
  std::string body;
};

// The fields that matrix-read offers as JSON. The same table goes to prepare and to printList, so
// a field added here is known to both.
const cli::JsonField<Message> kMessageFields[] = {
    {"time",
     [](const Message& m, nlohmann::ordered_json& v) {
       // The server's milliseconds become a clock time before formatting: 1500 means 1.5 s after
       // the epoch.
       v = text::formatRFC3339Nano(
           std::chrono::system_clock::time_point(std::chrono::milliseconds(m.originServerTs)),
           true);
     }},
    {"sender", [](const Message& m, nlohmann::ordered_json& v) { v = m.sender; }},
    {"body", [](const Message& m, nlohmann::ordered_json& v) { v = m.body; }},
    {"eventId", [](const Message& m, nlohmann::ordered_json& v) { v = m.eventId; }},
};

// An empty name stands for a room without one, for a failed lookup, and for a lookup that was
// skipped because the name was not asked for.
struct Room {
  std::string id;
  std::string name;
};

const cli::JsonField<Room> kRoomFields[] = {
    {"id", [](const Room& r, nlohmann::ordered_json& v) { v = r.id; }},
    {"name",
     [](const Room& r, nlohmann::ordered_json& v) {
       if (r.name.empty()) {
         v = nullptr;  // a room without a name, as other commands show what is missing
       } else {
         v = r.name;
       }
     }},
};

// Sender, type and timestamp are read strictly, so a wrong type in one of them is an error. The
// event ID is read leniently and its problems are ignored. Missing content leaves ev.content null,
// which the is_object test in runMatrixRead later skips.
Result<Event> decodeEvent(const json& raw) {
  JsonFields f(raw, "roomEvent");
  Event ev;
  ev.sender = f.str("sender");
  ev.type = f.str("type");
  ev.originServerTs = f.i64("origin_server_ts");
  TRY(f.status());
  if (auto c = raw.find("content"); c != raw.end()) ev.content = *c;
  ev.eventId = JsonFields::lenient(raw).str("event_id");
  return ev;
}

Result<std::vector<Event>> decodeMessages(const json& reply) {
  if (!reply.is_object()) return fail("reply is not a JSON object");
  JsonFields f(reply, "messagesResponse");
  // The events keep the order of the reply; runMatrixRead reverses them.
  auto events = f.list<Event>("chunk", "roomEvent", &decodeEvent);
  TRY(f.status());
  return events;
}

Result<std::vector<std::string>> decodeJoinedRooms(const json& reply) {
  if (!reply.is_object()) return fail("reply is not a JSON object");
  JsonFields f(reply, "joinedRoomsResponse");
  // Each element is checked by hand, so that an entry that is not a string gives an error naming
  // the field instead of an exception from get.
  auto rooms =
      f.list<std::string>("joined_rooms", "string", [](const json& r) -> Result<std::string> {
        if (!r.is_string())
          return fail(unmarshalTypeError(r, "field joinedRoomsResponse.joined_rooms", "string"));
        return r.get<std::string>();
      });
  TRY(f.status());
  return rooms;
}

// Local time of day without the date, for the text output; the JSON output goes through
// formatRFC3339Nano instead.
std::string eventTime(std::int64_t ms) {
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(ms)};
  return text::formatLocal(t, "%H:%M:%S");
}

// Any failure yields no name: the room is still listed.
std::string roomName(Env& env, const std::string& base, const std::string& token,
                     const std::string& roomId) {
  HttpRequest req;
  // The path ends in a slash because the room name is a state event with an empty state key.
  req.url = base + "/_matrix/client/v3/rooms/" + text::pathEscape(roomId) + "/state/m.room.name/";
  req.headers = authHeaders(token);
  req.timeout = kRoomNameTimeout;
  auto resp = env.http->send(req);
  // Statuses are tested here rather than through call, whose errors would have to be dropped
  // anyway.
  if (!resp || resp->status != 200) return "";
  auto parsed = parseJson(resp->body);
  return parsed ? JsonFields::lenient(*parsed).str("name") : "";
}

}  // namespace

std::string homeserverBase(const std::string& homeserver) {
  std::string base = homeserver;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string nextTransactionId(Env& env) {
  // Shared by all calls in the process, so it is atomic. It holds the last ID handed out.
  static std::atomic<std::int64_t> last{0};
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock->now().time_since_epoch())
          .count();
  // Two sends within one clock tick must still differ, or the homeserver
  // would treat the second as a retry of the first and drop it.
  std::int64_t prev = last.load();
  std::int64_t next;
  do {
    // Takes the clock unless it has not moved past the last ID. With last at 100, a clock of 100
    // or 90 gives 101, and a clock of 250 gives 250. If another thread stored an ID meanwhile, the
    // exchange fails, loads that value into prev, and the loop computes a new one.
    next = std::max<std::int64_t>(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return std::to_string(next);
}

// The room ID of a "#alias:server" (the room endpoints take only "!id"
// forms); anything else is returned as it is.
Result<std::string> resolveRoom(Env& env, const std::string& base, const std::string& token,
                                const std::string& room) {
  if (!room.starts_with("#")) return room;
  HttpRequest req;
  // The alias must be escaped: a bare # would start a URL fragment and never reach the server.
  req.url = base + "/_matrix/client/v3/directory/room/" + text::pathEscape(room);
  req.headers = authHeaders(token);
  req.timeout = kRequestTimeout;
  auto id =
      call(env, req, [](const json& r) { return stringReply(r, "roomAliasResponse", "room_id"); });
  if (!id) return failWrap("resolving room alias " + room, id.error());
  // stringReply lets a missing room_id through as "". Without this check the caller would build a
  // URL with an empty room segment.
  if (id->empty()) return fail("resolving room alias " + room + ": the server named no room");
  return *id;
}

// Input is checked before the token is looked up and before any request, so a usage mistake costs
// no network traffic. An alias is resolved next, since the send endpoint needs the room ID.
Status runMatrixSend(const SendOptions& opts, const std::string& roomIdOrAlias, Env& env) {
  std::string body = opts.body;
  if (opts.readStdin) {
    // The conflict is judged by the text, not by whether the flag was given: --body "" together
    // with --stdin reads standard input.
    if (!opts.body.empty()) return fail("--body and --stdin are mutually exclusive");
    if (env.in == nullptr) return fail("reading stdin: no standard input");
    // Stream buffer iterators copy every byte, so whitespace and the final line end stay part of
    // the message.
    body.assign(std::istreambuf_iterator<char>(*env.in), std::istreambuf_iterator<char>());
    if (env.in->bad()) return fail("reading stdin: read error");
  }
  // Just a zero-length body is refused; one of blanks or a lone line end is sent.
  if (body.empty()) return fail("message body is empty; use --body or --stdin");

  auto token = TRY(credentials::resolveMatrixToken(env));
  auto roomId = TRY(resolveRoom(env, homeserverBase(opts.homeserver), token, roomIdOrAlias));

  HttpRequest req;
  req.method = "PUT";
  // The last path segment is the transaction ID by which the homeserver recognises a repeated
  // request. Each run makes a new one, so running the command twice posts two messages.
  req.url = homeserverBase(opts.homeserver) + "/_matrix/client/v3/rooms/" +
            text::pathEscape(roomId) + "/send/m.room.message/" + nextTransactionId(env);
  req.headers = authHeaders(token);
  req.headers.emplace_back("Content-Type", "application/json");
  // The ordered type writes msgtype before body, as inserted; the plain json type would sort the
  // keys.
  nlohmann::ordered_json msg;
  msg["msgtype"] = "m.text";
  msg["body"] = body;
  req.body = toJson(msg);
  req.timeout = kRequestTimeout;

  auto eventId = TRY(call(
      env, req, [](const json& r) { return stringReply(r, "sendEventResponse", "event_id"); }));
  *env.out << eventId << "\n";
  return {};
}

Status runMatrixRead(const ReadOptions& opts, const std::string& roomIdOrAlias, Env& env) {
  auto json = TRY(cli::JsonOutput::prepare<Message>(opts.json, kMessageFields, *env.out));
  // When prepare has already finished the job, the command ends before it needs a token or the
  // network.
  if (json.done()) return {};
  auto token = TRY(credentials::resolveMatrixToken(env));
  auto roomId = TRY(resolveRoom(env, homeserverBase(opts.homeserver), token, roomIdOrAlias));

  HttpRequest req;
  // dir=b asks for events from the newest backwards. The limit counts events of every type, so if
  // 20 of 50 are not messages, at most 30 lines are shown.
  req.url = homeserverBase(opts.homeserver) + "/_matrix/client/v3/rooms/" +
            text::pathEscape(roomId) + "/messages?dir=b&limit=" + std::to_string(opts.limit);
  req.headers = authHeaders(token);
  req.timeout = kRequestTimeout;

  auto events = TRY(call(env, req, &decodeMessages));

  std::vector<Message> messages;
  // Walks the newest-first reply from its end, so m3, m2, m1 come out as m1, m2, m3.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type != "m.room.message" || !it->content.is_object()) continue;
    JsonFields content(it->content, "messageContent");
    std::string text = content.str("body");
    // A body of the wrong type drops this one message instead of failing the whole read. Content
    // without a body, such as {}, is kept with an empty text.
    if (!content.status()) continue;
    messages.push_back({it->eventId, it->sender, it->originServerTs, std::move(text)});
  }
  if (json.enabled()) return json.printList<Message>(messages, kMessageFields);
  // The text is collected and written in one go, giving lines such as "[14:03:07]
  // @bot:example.org: hello".
  std::string out;
  for (const auto& m : messages)
    out += "[" + eventTime(m.originServerTs) + "] " + m.sender + ": " + m.body + "\n";
  *env.out << out;
  return {};
}

// JSON output looks up names if the name field is wanted, whereas text output looks them up for
// each room. A failed lookup does not stop the listing in either form.
Status runMatrixRooms(const RoomsOptions& opts, Env& env) {
  auto json = TRY(cli::JsonOutput::prepare<Room>(opts.json, kRoomFields, *env.out));
  // As in runMatrixRead, this comes before the token lookup.
  if (json.done()) return {};
  auto token = TRY(credentials::resolveMatrixToken(env));

  std::string base = homeserverBase(opts.homeserver);
  HttpRequest req;
  req.url = base + "/_matrix/client/v3/joined_rooms";
  req.headers = authHeaders(token);
  req.timeout = kRequestTimeout;

  auto rooms = TRY(call(env, req, &decodeJoinedRooms));

  if (json.enabled()) {
    std::vector<Room> named;
    // Names cost one request per room: only when asked for.
    for (const auto& room : rooms)
      named.push_back({room, json.wants("name") ? roomName(env, base, token, room) : ""});
    return json.printList<Room>(named, kRoomFields);
  }
  // Lines are written as the lookups finish, in the order the server listed the rooms.
  for (const auto& room : rooms) {
    std::string name = roomName(env, base, token, room);
    if (name.empty())
      *env.out << room << "\n";
    else
      *env.out << room << "  " << name << "\n";
  }
  return {};
}

// The flags write into opts through raw pointers, and the run function holds a shared_ptr to it,
// so the options live as long as the command. env is captured by reference and must outlive the
// command.
std::unique_ptr<cli::Command> makeMatrixSendCommand(Env& env) {
  auto opts = std::make_shared<SendOptions>();
  auto cmd =
      std::make_unique<cli::Command>("matrix-send <room-id>", "Send a message to a Matrix room");
  cmd->longHelp = sendLongHelp();
  // Exactly one argument is accepted, which is why run may read args[0] without a check.
  cmd->args = cli::exactArgs(1);
  addHomeserverFlag(*cmd, &opts->homeserver);
  cmd->flags().addString(&opts->body, "body", "", "message body text");
  cmd->flags().addBool(&opts->readStdin, "stdin", false, "read message body from stdin");
  cmd->run = [opts, &env](cli::Command&, const cli::Args& args) {
    return runMatrixSend(*opts, args[0], env);
  };
  return cmd;
}

std::unique_ptr<cli::Command> makeMatrixReadCommand(Env& env) {
  auto opts = std::make_shared<ReadOptions>();
  auto cmd = std::make_unique<cli::Command>("matrix-read <room-id>",
                                            "Read recent messages from a Matrix room");
  cmd->longHelp = readLongHelp();
  cmd->args = cli::exactArgs(1);
  addHomeserverFlag(*cmd, &opts->homeserver);
  // The number goes into the request's query as given; no range is enforced here.
  cmd->flags().addInt(&opts->limit, "limit", 50, "number of messages to fetch");
  // Fills opts->json, which runMatrixRead passes to prepare to choose between JSON and text.
  cli::addJsonFlags(*cmd, &opts->json);
  cmd->run = [opts, &env](cli::Command&, const cli::Args& args) {
    return runMatrixRead(*opts, args[0], env);
  };
  return cmd;
}

std::unique_ptr<cli::Command> makeMatrixRoomsCommand(Env& env) {
  auto opts = std::make_shared<RoomsOptions>();
  auto cmd = std::make_unique<cli::Command>("matrix-rooms", "List Matrix rooms the bot has joined");
  cmd->longHelp = roomsLongHelp();
  // No positional arguments are accepted, so the run function leaves its Args parameter unnamed.
  cmd->args = cli::noArgs();
  addHomeserverFlag(*cmd, &opts->homeserver);
  cli::addJsonFlags(*cmd, &opts->json);
  cmd->run = [opts, &env](cli::Command&, const cli::Args&) { return runMatrixRooms(*opts, env); };
  return cmd;
}

}  // namespace tolvex::matrix
