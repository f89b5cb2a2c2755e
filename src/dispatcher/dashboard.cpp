// The operator dashboard: the page, /events and the relayed thoughts streams.

#include "dispatcher/dashboard.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/rfc3339.hpp"
#include "base/url_escape.hpp"
#include "dispatcher/dashboard_login.hpp"
#include "net/http_server.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {
namespace {

using Steady = std::chrono::steady_clock;

// The page may load its own files and open its own streams, nothing else:
// no inline script or style, no other origin, no framing.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// An EventSource that lost its dispatcher tries again this soon.
constexpr const char* kRetryField = "retry: 2000\n\n";

// A new kind of script or style file needs a branch here: the files are sent with nosniff, under
// which browsers refuse scripts and styles of the fallback type.
std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Goes over the input once, so the ampersands it writes are not escaped again. Both kinds of quote
// are covered, which lets the result stand in a quoted attribute as well as in text.
std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty one matches everywhere and the
// loop would not end.
void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

void eventStreamHeaders(ResponseWriter& w) {
  w.setStatus(200);
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  // Tells an nginx in front not to hold events back in its buffer.
  w.setHeader("X-Accel-Buffering", "no");
}

std::string tooManyStreams(int cap) {
  return "too many open streams: this dispatcher serves at most " + std::to_string(cap) +
         " /events and thoughts streams at once; close one and try again";
}

// The id a resuming client names, from Last-Event-ID or ?since=.
Result<std::optional<std::uint64_t>> resumeId(const ServerRequest& r) {
  // The header wins over the query: a reconnecting EventSource sends its latest id in the header
  // while its URL still carries the old since value.
  std::string value = r.header("Last-Event-ID");
  const char* what = "Last-Event-ID";
  if (value.empty() && r.hasQuery("since")) {
    value = r.query("since");
    what = "since";
  }
  // An empty value, as in "?since=", counts as no id rather than as an error.
  if (value.empty()) return std::optional<std::uint64_t>();
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  // The whole value must be digits that fit in 64 bits, so "12a", "-1" and 18446744073709551616
  // are refused.
  if (ec != std::errc() || end != value.data() + value.size())
    return fail(std::string("invalid ") + what + " " + text::quote(value) +
                ": expected the decimal id of an event");
  return std::optional<std::uint64_t>(id);
}

// Builds one complete server-sent event. Empty strings and issue 0 mean the field does not apply
// and are left out. The kind also goes into the event line unescaped, so it must not hold a line
// break.
std::string decisionFrame(std::uint64_t id, const Decision& d,
                          std::chrono::system_clock::time_point at) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = d.kind;
  j["time"] = text::formatRFC3339(at, true);
  if (!d.slot.empty()) j["slot"] = d.slot;
  if (!d.repo.empty()) j["repo"] = d.repo;
  if (d.issue != 0) j["issue"] = d.issue;
  if (!d.user.empty()) j["user"] = d.user;
  if (!d.intent.empty()) j["intent"] = d.intent;
  if (!d.reason.empty()) j["reason"] = d.reason;
  // The JSON holds no raw line break, so it is one data line.
  return "id: " + std::to_string(id) + "\nevent: " + d.kind + "\ndata: " + toJson(j) + "\n\n";
}

}  // namespace

struct DashboardState {
  explicit DashboardState(DashboardOptions o) : opts(std::move(o)) {
    // Ids go on from the clock, so that those of an earlier run of the
    // dispatcher, which a reconnecting page still holds, lie below this
    // run's and are not mistaken for its own.
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(opts.clock->now().time_since_epoch())
            .count();
    // At least 1, so that the "first - 1" in cursorFor cannot wrap below zero.
    nextId = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 1));
  }

  DashboardOptions opts;
  // Written only while the Dashboard is constructed, hence read without the mutex.
  std::string page;  // index.html with the forge and repository filled in

  // Guards the kept frames, the listeners and both id counters; the stream count is atomic and
  // needs no lock.
  mutable std::mutex mu;
  // Ids run without gaps: publish numbers and appends under one lock, and frames leave only at the
  // front. EventsSource::pull computes an index from this.
  std::deque<std::pair<std::uint64_t, std::string>> kept;  // id, frame
  std::uint64_t nextId;
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t nextListener = 0;

  std::atomic<int> streams{0};

  // Takes a place only if one is left. Check and increment are one atomic step, so two requests
  // racing for the last place cannot both get it; a lost race reloads the count and checks again.
  // Whoever gets true must see that the place is given back.
  bool acquireStream() {
    int open = streams.load();
    do {
      if (open >= opts.maxStreams) return false;
    } while (!streams.compare_exchange_weak(open, open + 1));
    return true;
  }

  // Where a client resuming after `since` goes on from: right after it when
  // it is an id of this run still kept, else from the oldest kept.
  std::uint64_t cursorFor(std::optional<std::uint64_t> since) const {
    std::lock_guard lock(mu);
    // With ids 100 to 104 kept and 105 next, 102 resumes after 102, and 99 is accepted because
    // nothing after it is lost. 98, 105 or no id at all yield 99, which replays everything kept.
    // With nothing kept the result is the id before the next one.
    std::uint64_t first = kept.empty() ? nextId : kept.front().first;
    if (since && *since + 1 >= first && *since < nextId) return *since;
    return first - 1;
  }
};

namespace {

// Holds one of the capped stream places for as long as the stream lives.
class CountedSource final : public StreamSource {
 public:
  // Expects a place already taken with acquireStream; it only gives places back.
  CountedSource(std::shared_ptr<DashboardState> state, std::shared_ptr<StreamSource> inner)
      : state_(std::move(state)), inner_(std::move(inner)) {}
  ~CountedSource() override { release(); }
  void start(std::function<void()> wake) override { inner_->start(std::move(wake)); }
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) override {
    return inner_->pull(out, room);
  }
  void finish() override {
    inner_->finish();
    release();
  }

 private:
  void release() {
    // Both finish and the destructor come here, possibly on different threads; the exchange makes
    // sure the count drops once.
    if (!released_.exchange(true)) --state_->streams;
  }
  std::shared_ptr<DashboardState> state_;
  std::shared_ptr<StreamSource> inner_;
  std::atomic<bool> released_{false};
};

// One client's /events: the kept decisions after its cursor, then each new
// one as it is published, and a comment whenever it has been quiet for the
// keep-alive interval.
class EventsSource final : public StreamSource {
 public:
  EventsSource(std::shared_ptr<DashboardState> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {}
  ~EventsSource() override { unsubscribe(); }

  void start(std::function<void()> wake) override {
    // A decision published before this registration wakes nobody here, but it lies after cursor_,
    // so the next pull still finds it.
    std::lock_guard lock(state_->mu);
    listener_ = state_->nextListener++;
    state_->listeners.emplace(*listener_, std::move(wake));
  }

  // Appends what is due and returns how long the stream can rest unless woken: 0 ms when room ran
  // out with frames left, else the time to the next keep-alive.
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) override {
    auto now = Steady::now();
    if (!greeted_) {
      out += kRetryField;
      greeted_ = true;
      nextKeepAlive_ = now + state_->opts.keepAlive;
    }
    bool more = false;
    // Measured after the retry field, so only decisions count as traffic in the test below.
    std::size_t before = out.size();
    {
      std::lock_guard lock(state_->mu);
      const auto& kept = state_->kept;
      if (!kept.empty()) {
        // A client too slow for the replay bound skips what it lost.
        std::uint64_t first = kept.front().first;
        // With the cursor at 100 and frames kept from 150, it moves to 149 and sending resumes at
        // 150.
        if (cursor_ + 1 < first) cursor_ = first - 1;
        // Works because kept ids are consecutive: with the first at 150 and the cursor at 152, the
        // index is 3, which is id 153.
        std::size_t i = static_cast<std::size_t>(cursor_ + 1 - first);
        // Room is checked before each frame, not against its size, so the last one may run past
        // it; frames are not split.
        for (; i < kept.size() && out.size() < room; ++i) {
          out += kept[i].second;
          cursor_ = kept[i].first;
        }
        more = i < kept.size();
      }
    }
    if (out.size() > before) {
      nextKeepAlive_ = now + state_->opts.keepAlive;
    } else if (now >= nextKeepAlive_) {
      // A line starting with a colon is a comment in an event stream: it keeps the connection in
      // use without raising an event on the page.
      out += ": keep-alive\n\n";
      nextKeepAlive_ = now + state_->opts.keepAlive;
    }
    if (more) return std::chrono::milliseconds(0);
    // Rounded up so that the next pull does not come just short of the deadline, and at least 1 ms
    // so that an idle stream does not ask for an immediate pull.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::ceil<std::chrono::milliseconds>(nextKeepAlive_ - now));
  }

  void finish() override { unsubscribe(); }

 private:
  // May run twice, from finish and from the destructor; the reset makes the second call do
  // nothing. A publish under way may already have copied the wake function, so it can still be
  // called after this returns.
  void unsubscribe() {
    std::lock_guard lock(state_->mu);
    if (listener_) state_->listeners.erase(*listener_);
    listener_.reset();
  }

  std::shared_ptr<DashboardState> state_;
  std::uint64_t cursor_;
  std::optional<std::uint64_t> listener_;
  bool greeted_ = false;
  Steady::time_point nextKeepAlive_;
};

}  // namespace

Dashboard::Dashboard(DashboardOptions options)
    : state_(std::make_shared<DashboardState>(std::move(options))) {
  // The page is filled in once, with both values escaped for HTML, and served unchanged from then
  // on.
  for (const auto& a : dashboardAssets()) {
    if (a.name != "index.html") continue;
    state_->page = std::string(a.bytes);
    replaceAll(state_->page, "{{FORGE_URL}}", escapeHtml(state_->opts.forgeUrl));
    replaceAll(state_->page, "{{REPO}}", escapeHtml(state_->opts.repo));
  }
}

Dashboard::~Dashboard() = default;

void Dashboard::publish(const Decision& d) {
  // The wake functions are copied under the lock but called after it is released: one that led
  // straight to a pull or an unsubscribe would otherwise lock the same mutex again and deadlock.
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(state_->mu);
    std::uint64_t id = state_->nextId++;
    state_->kept.emplace_back(id, decisionFrame(id, d, state_->opts.clock->now()));
    // A replay setting of 0 still keeps one frame, because open streams read new decisions from
    // this deque too; with none kept they would be woken and find nothing.
    while (state_->kept.size() > std::max<std::size_t>(state_->opts.replay, 1))
      state_->kept.pop_front();
    for (const auto& [_, wake] : state_->listeners) wakes.push_back(wake);
  }
  for (const auto& wake : wakes) wake();
}

std::vector<std::uint64_t> Dashboard::keptIds() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::uint64_t> out;
  for (const auto& [id, _] : state_->kept) out.push_back(id);
  return out;
}

int Dashboard::openStreams() const { return state_->streams.load(); }

// Lists the asset paths that install serves to any caller. The index page is left out because its
// route checks the caller itself.
std::vector<std::string> dashboardOpenPaths() {
  std::vector<std::string> paths;
  for (const auto& a : dashboardAssets())
    if (a.name != "index.html") paths.push_back("/" + std::string(a.name));
  return paths;
}

void Dashboard::install(HttpServer& server, SlotUrl slotUrl) {
  // Handlers and streams share ownership of the state instead of holding this, so they stay valid
  // if the Dashboard is destroyed before them.
  auto state = state_;
  auto fileRoute = [](std::string body, std::string_view type) {
    return [body = std::move(body), type = std::string(type)](const ServerRequest& r,
                                                              ResponseWriter& w) {
      if (r.method != "GET" && r.method != "HEAD") return replyError(w, 405, "method not allowed");
      w.setStatus(200);
      w.setHeader("Content-Type", type);
      w.setHeader("Content-Security-Policy", kPolicy);
      w.setHeader("X-Content-Type-Options", "nosniff");
      w.setHeader("Referrer-Policy", "no-referrer");
      w.setHeader("Cache-Control", "no-cache");
      w.write(body);
    };
  };
  for (const auto& a : dashboardAssets()) {
    if (a.name == "index.html") {
      server.handle(
          "/",
          [state, page = fileRoute(state->page, contentType(a.name))](const ServerRequest& r,
                                                                      ResponseWriter& w) {
            // Without credentials, or when they are open, the page goes to anyone. Otherwise only
            // the service and a session get it; a caller known merely by a slot's token gets the
            // login answer.
            const Credentials* creds = state->opts.credentials;
            if (creds && !creds->open() && !r.caller.is("service") && !r.caller.is("session"))
              return replyLogin(w, false);
            page(r, w);
          },
          HandlerMode::NonBlocking);
    } else {
      server.handle("/" + std::string(a.name), fileRoute(std::string(a.bytes), contentType(a.name)),
                    HandlerMode::NonBlocking);
    }
  }

  server.handle(
      "/events",
      [state](const ServerRequest& r, ResponseWriter& w) {
        if (r.method != "GET") return replyError(w, 405, "method not allowed");
        auto since = resumeId(r);
        if (!since) return replyError(w, 400, since.error().message());
        // Taken after the method and the id are checked, so a refused request uses up no place.
        // From here the CountedSource gives it back.
        if (!state->acquireStream())
          return replyError(w, 503, tooManyStreams(state->opts.maxStreams));
        auto source = std::make_shared<EventsSource>(state, state->cursorFor(*since));
        eventStreamHeaders(w);
        w.stream(std::make_shared<CountedSource>(state, std::move(source)));
      },
      HandlerMode::NonBlocking);

  // Connecting to the slot may take a while: these wait on a worker.
  server.handle("/slots/{}/thoughts", [state, slotUrl = std::move(slotUrl)](const ServerRequest& r,
                                                                            ResponseWriter& w) {
    if (r.method != "GET") return replyError(w, 405, "method not allowed");
    const std::string& name = r.pathSegment;
    auto base = slotUrl(name);
    if (!base) return replyError(w, 404, "404 page not found");
    // Taken before connecting, so relays still waiting for their slot count against the cap as
    // well.
    if (!state->acquireStream()) return replyError(w, 503, tooManyStreams(state->opts.maxStreams));
    // The slot is called with its own token, or with an empty one when no credentials are
    // configured.
    auto upstream = openRelay(
        *base + "/thoughts", state->opts.slotTimeout, state->opts.relayPoll,
        state->opts.credentials ? state->opts.credentials->slotToken(name) : std::string());
    if (!upstream) {
      // No CountedSource exists yet to give the place back, so it is done by hand; otherwise each
      // unreachable slot would cost a place for good.
      --state->streams;
      return replyError(w, 502, "slot " + name + ": " + upstream.error().message());
    }
    // Set only once the relay is open, so that a failed connection can still be answered with a
    // 502.
    eventStreamHeaders(w);
    w.stream(std::make_shared<CountedSource>(state, std::move(*upstream)));
  });
}

// For a fixed set of slots: the names and URLs are copied, so later changes to the vector have no
// effect. If a name occurs twice, the last URL wins.
void Dashboard::install(HttpServer& server, const std::vector<SlotConfig>& slots) {
  std::map<std::string, std::string> urls;
  for (const auto& s : slots) urls[s.name] = s.url;
  install(server, [urls](const std::string& name) -> std::optional<std::string> {
    auto it = urls.find(name);
    if (it == urls.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace tolvex::dispatcher
