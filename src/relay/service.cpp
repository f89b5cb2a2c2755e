// relay run: start-up, the webhook, registration and operator endpoints,
// the outbox, and shutdown.

#include "relay/service.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/limits.hpp"
#include "base/logger.hpp"
#include "base/prometheus.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "net/config_check.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/secrets.hpp"
#include "net/service.hpp"
#include "net/service_token.hpp"
#include "relay/access.hpp"
#include "relay/cidr.hpp"
#include "relay/outbox.hpp"
#include "relay/refusal_log.hpp"
#include "relay/store.hpp"
#include "relay/webhook.hpp"

namespace tolvex::relay {
namespace {

// The second name is looked up only when the first gives an empty value, so a present but empty
// header counts as absent, and a wins when a request carries both.
std::string headerOf(const ServerRequest& r, const char* a, const char* b = nullptr) {
  std::string v = r.header(a);
  if (v.empty() && b) v = r.header(b);
  return v;
}

// The host of a target URL, parsed as libcurl parses URLs; an error for
// anything but a plain http(s) URL with a host. Text that could change the
// request on the wire (control characters, white space) is refused first.
Result<std::string> targetHost(const std::string& url) {
  // unsigned char matters: where char is signed, a byte from 0x80 up would be negative, pass as <=
  // 0x20 and be refused as a control character.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail("url must not hold white space or control characters");
  auto parts = parseUrlStrict(url);
  if (!parts) return fail("url is not valid: " + parts.error().message());
  if ((parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    return fail("url must be an http:// or https:// URL with a host");
  if (!parts->user.empty() || !parts->password.empty())
    return fail("url must not hold credentials");
  // libcurl takes "host:" for the scheme's port and may take "host:0" as
  // given; a listener is at neither.
  if (!parts->port.empty() && parts->port.find_first_not_of('0') == std::string::npos)
    return fail("url port must not be 0");
  const auto from = url.find("://") + 3;
  const auto authority = url.substr(from, url.find_first_of("/?#", from) - from);
  if (authority.ends_with(':')) return fail("url port must not be empty");
  return parts->host;
}

// Every address the host resolves to must lie in the allowed ranges: a name
// that also resolves elsewhere is refused.
Status targetAllowed(const std::string& url, const std::vector<Cidr>& allowed) {
  // This looks at what the name resolves to at registration; the outbox's allowAddress applies the
  // same ranges again on each connection.
  std::string host = TRY(targetHost(url));
  addrinfo hints{};
  // Without a socket type getaddrinfo would list each address once per type. The family stays
  // unspecified, so IPv4 and IPv6 addresses are both looked at.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return fail("url host " + text::quote(host) + " does not resolve: " + gai_strerror(rc));
  Status st;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    if (!inRanges(allowed, buf)) {
      st = fail("url host " + text::quote(host) + " resolves to " + buf +
                ", outside the allowed targets");
      // One address outside is enough. Leaving by break instead of return lets the list be freed
      // below.
      break;
    }
  }
  ::freeaddrinfo(res);
  return st;
}

// Cuts at the last colon, since an IPv6 address has colons of its own: "host:5000" gives "host".
// An IPv6 address must therefore come with its port, or its last group would be taken for one.
std::string remoteIp(const std::string& remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  return colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

// An empty list means the private ranges; a list that is given stands alone. The first entry that
// does not parse fails the whole list.
Result<std::vector<Cidr>> cidrs(const std::vector<std::string>& given) {
  if (given.empty()) return privateRanges();
  std::vector<Cidr> out;
  for (const auto& g : given) {
    auto c = TRY(parseCidr(g));
    out.push_back(c);
  }
  return out;
}

// A registration as sent, with the slot it is for (sent with a slot token).
struct RegistrationRequest : Registration {
  std::string slot;
};

// Checks the form only; whether the URL may be used is for targetAllowed, and the caller adds the
// source and the credential.
Result<RegistrationRequest> decodeRegistration(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return fail("invalid JSON: expected an agentRegistration object");
  JsonFields f(*doc, "agentRegistration");
  RegistrationRequest r;
  r.repo = f.str("repo");
  r.branch = f.str("branch");
  r.url = f.str("url");
  r.issue = f.i64("issue");
  r.slot = f.str("slot");
  // Asked after the last field is read and before a value is used, so a field that could not be
  // read is reported as such and not as a missing url or repo.
  TRY(f.status());
  // 0 is let through and stands for "no issue".
  if (r.issue < 0) return fail("issue must not be negative");
  if (r.url.empty()) return fail("url is required");
  if (r.repo.empty()) return fail("repo is required");
  return r;
}

// Counters for /metrics. The event label takes the forge's known event
// names only: a sender choosing its header must not grow a series per value.
struct Counters {
  // Guards webhooks, which handlers add to while metrics() walks it.
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::uint64_t> webhooks;  // event, outcome
  void count(const std::string& event, const std::string& outcome) {
    static const std::set<std::string, std::less<>> kKnown = {"issue_comment",
                                                              "pull_request",
                                                              "pull_request_comment",
                                                              "action_run_success",
                                                              "action_run_failure",
                                                              "action_run_recover",
                                                              "push",
                                                              "issues",
                                                              "create",
                                                              "delete",
                                                              "release",
                                                              "repository"};
    // An empty event becomes "none", "push" stays "push", and an unknown name becomes "other", so
    // with the twelve known names the label has at most 14 values.
    std::string label = event.empty() ? "none" : kKnown.contains(event) ? event : "other";
    std::lock_guard lock(mu);
    ++webhooks[{label, outcome}];
  }
};

// What the routes share; owned by the routes and the stop steps alike.
struct Core {
  std::shared_ptr<Logger> log;
  // Declared before outbox, which is given a reference to it: members are destroyed in reverse
  // order, so the outbox goes first.
  std::unique_ptr<Store> store;
  std::unique_ptr<Outbox> outbox;
  Clock* clock = nullptr;
  // Empty means that webhooks are taken without a signature check.
  std::string secret;
  std::unique_ptr<Credentials> credentials;
  std::vector<Cidr> registerFrom, allowTarget;
  Counters counters;

  // Registration fields, repositories and peers' errors reach these lines:
  // a control character in them must not forge a line of its own.
  void logLine(const std::string& line) { log->log(text::escapeControls(line)); }
  RefusalLog refusals;
  void logRefusal(const std::string& reason, const std::string& line) {
    // Uses the monotonic clock, so setting the system's time neither silences a reason for long
    // nor lets its lines through early.
    if (auto l = refusals.line(reason, line, clock->monotonic())) logLine(*l);
  }

  // Counted and logged, on its head or with its body.
  void webhookRefused(const ServerRequest& r, const std::string& reason) {
    // The count is taken on every call, also when the log line is held back, so the metric shows
    // the true number of refusals.
    counters.count(headerOf(r, "X-Forgejo-Event", "X-Gitea-Event"), "unauthorized");
    logRefusal(reason, "relay: refusing a webhook from " + r.remoteAddr + ": " + reason);
  }

  // Takes a webhook from signature to stored deliveries: verify, map to an event, check its size,
  // pick the targets, commit, reply, and wake the outbox after the reply. Each outcome is counted
  // just before its answer, except a wrong method and a storage failure, which are not counted.
  void hook(const ServerRequest& r, ResponseWriter& w) {
    if (r.method != "POST") return replyError(w, 405, "method not allowed");
    std::string event = headerOf(r, "X-Forgejo-Event", "X-Gitea-Event");
    if (!secret.empty()) {
      // The signature is checked against the body's raw bytes, before anything parses them.
      if (auto st = verifySignature(secret, r.body, r.headers); !st) {
        webhookRefused(r, st.error().message());
        return replyError(w, 401, "invalid signature");
      }
    }
    std::string type = headerOf(r, "X-Forgejo-Event-Type", "X-Gitea-Event-Type");
    auto mapped = mapWebhook(event, type, r.body);
    // mapped has two layers: an error is a body that could not be understood (400), while a value
    // holding nothing is an event the relay does not pass on (202, ignored). Only past both tests
    // may **mapped be read.
    if (!mapped) {
      counters.count(event, "invalid");
      return replyError(w, 400, mapped.error().message());
    }
    if (!*mapped) {
      counters.count(event, "ignored");
      return replyJson(w, 202, "{\"status\":\"ignored\"}\n");
    }
    const WakeupEvent& e = **mapped;
    // Refused before it is stored; otherwise an event that listeners do not take would sit at the
    // head of a target's queue and be retried until its time limit.
    if (e.json.size() > kMaxEventBytes) {
      counters.count(event, "too_large");
      // The reason is a fixed text and the varying parts go into the line, because the refusal log
      // remembers each reason it is given.
      logRefusal("too large", "relay: refusing a " + e.kind + " webhook for " + e.repo + " from " +
                                  r.remoteAddr + ": its event of " + std::to_string(e.json.size()) +
                                  " bytes is larger than a listener takes");
      return replyError(w, 413, "event too large");
    }
    auto regs = store->registrations(clock->now());
    if (!regs) {
      logLine("relay: " + regs.error().message());
      return replyError(w, 500, "storage failed");
    }
    // Each URL once per credential it was registered with.
    std::vector<Store::Target> targets;
    for (const auto& reg : *regs) {
      Store::Target t{reg.url, reg.credential};
      // One URL registered for both the issue and its branch under one credential gives one
      // target; registered under two credentials it gives two. No match at all is no error: the
      // event still goes to accept() and the reply says 0 targets.
      if (matches(reg, e) && std::find(targets.begin(), targets.end(), t) == targets.end())
        targets.push_back(std::move(t));
    }
    std::string delivery = headerOf(r, "X-Forgejo-Delivery", "X-Gitea-Delivery");
    if (delivery.empty()) delivery = r.header("X-GitHub-Delivery");
    // Both the delivery ID and the content key are passed, so that the same event sent again under
    // a new delivery ID can be recognised as a duplicate.
    auto accepted = store->accept(delivery, e.json, targets, clock->now(), e.contentKey);
    if (!accepted) {
      logLine("relay: " + accepted.error().message());
      return replyError(w, 500, "storage failed");
    }
    for (const auto& t : accepted->droppedFor)
      logLine("relay: queue for " + t + " is full; dropped its oldest delivery");
    if (accepted->duplicate) {
      counters.count(event, "duplicate");
      return replyJson(w, 200, "{\"status\":\"duplicate\"}\n");
    }
    counters.count(event, "accepted");
    logLine("relay: " + e.kind + " repo=" + e.repo +
            (e.issue ? " issue=" + std::to_string(e.issue) : std::string()) + " to " +
            std::to_string(targets.size()) + " target(s)");
    // The forge waits for this reply; the deliveries do not need to start first.
    w.afterReply([this] { outbox->wake(); });
    replyJson(w, 202,
              "{\"status\":\"accepted\",\"targets\":" + std::to_string(targets.size()) + "}\n");
  }

  // Adds or refreshes a registration (POST) or removes one (DELETE). The caller's address is
  // judged first, then the body, then the credential, and only then is the store touched.
  void registration(const ServerRequest& r, ResponseWriter& w) {
    if (r.method != "POST" && r.method != "DELETE") return replyError(w, 405, "method not allowed");
    const std::string source = remoteIp(r.remoteAddr);
    if (!inRanges(registerFrom, source))
      return replyError(w, 403, "registration is not allowed from this address");
    auto reg = decodeRegistration(r.body);
    if (!reg) return replyError(w, 400, reg.error().message());
    // Taken from the connection and not from the body, so a sender cannot name another source. The
    // limit per source counts by it, and without a service token it decides who may remove the
    // registration.
    reg->source = source;
    auto credential = registrationCredential(*credentials, r, reg->slot, w);
    // registrationCredential was handed w and has already answered when it returns nothing; a
    // second reply must not follow.
    if (!credential) return;
    reg->credential = *credential;
    if (r.method == "DELETE") {
      // A holder of the service token may clear what a dead listener left behind.
      auto removed = store->removeRegistration(*reg);
      if (!removed) {
        logLine("relay: " + removed.error().message());
        return replyError(w, 500, "storage failed");
      }
      if (*removed == Store::Removed::kNotYours)
        return replyError(w, 403,
                          reg->credential.empty()
                              ? "the registration was made from another address"
                              : "the registration was made with another credential");
      // Whatever else the store says here is answered 200 as well, so a repeated DELETE does no
      // harm; only a real removal is logged.
      if (*removed == Store::Removed::kRemoved)
        logLine("relay: deregistered " + reg->url + " repo=" + reg->repo);
      return replyJson(w, 200, "{\"status\":\"removed\"}\n");
    }
    // Comes after the DELETE branch has returned, so a registration whose host no longer resolves
    // can still be removed.
    if (auto st = targetAllowed(reg->url, allowTarget); !st)
      return replyError(w, 400, st.error().message());
    auto added = store->addRegistration(*reg, clock->now());
    if (!added) {
      logLine("relay: " + added.error().message());
      return replyError(w, 500, "storage failed");
    }
    if (*added == Store::Added::kFull) return replyError(w, 429, "registration table is full");
    if (*added == Store::Added::kSourceFull)
      return replyError(w, 429, "too many registrations from this address");
    if (*added == Store::Added::kOtherCredential)
      return replyError(w, 403, "the registration was made with another credential");
    // Only a new registration is logged. A refresh gets the same 200 without a line, so listeners
    // that renew regularly do not fill the log.
    if (*added == Store::Added::kAdded)
      logLine("relay: registered " + reg->url + " repo=" + reg->repo +
              (reg->issue ? " issue=" + std::to_string(reg->issue) : std::string()) +
              (reg->branch.empty() ? std::string() : " branch=" + reg->branch));
    replyJson(w, 200, "{\"status\":\"registered\"}\n");
  }

  // The operator endpoints (/registrations, /metrics): target URLs may carry
  // their own tokens. The token's holders, or without one the
  // registration ranges.
  bool operatorAllowed(const ServerRequest& r) const {
    // With a service token this is true for every caller and does not look at the request's token,
    // so it must not be the sole check in front of an operator endpoint. Without one, the caller's
    // address decides.
    return !credentials->open() || inRanges(registerFrom, remoteIp(r.remoteAddr));
  }

  void listRegistrations(const ServerRequest& r, ResponseWriter& w) {
    if (r.method != "GET") return replyError(w, 405, "method not allowed");
    if (!operatorAllowed(r)) return replyError(w, 403, "not allowed from this address");
    auto regs = store->registrations(clock->now());
    if (!regs) return replyError(w, 500, "storage failed");
    // The ordered kind keeps the members in the order they are set below. The credential and the
    // source are left out of the listing.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& reg : *regs) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["repo"] = reg.repo;
      // A missing issue and branch mean none was given; with both missing the registration is a
      // wildcard for its repository.
      if (reg.issue) o["issue"] = reg.issue;
      if (!reg.branch.empty()) o["branch"] = reg.branch;
      o["url"] = reg.url;
      out.push_back(std::move(o));
    }
    replyJson(w, 200, toJson(out) + "\n");
  }

  std::string metrics() {
    namespace p = prometheus;
    std::string out = p::family("tolvex_relay_webhooks_total", "counter",
                                "Webhooks received, by forge event and outcome.");
    {
      // The block ends the lock before the store is queried below, so handlers counting webhooks
      // do not wait for the database.
      std::lock_guard lock(counters.mu);
      for (const auto& [key, n] : counters.webhooks)
        out += p::sample("tolvex_relay_webhooks_total",
                         {{"event", key.first}, {"outcome", key.second}}, static_cast<double>(n));
    }
    // These are separate atomics read one after another while deliveries go on, so the four
    // samples need not belong to the same instant.
    const auto& c = outbox->counts();
    out += p::family("tolvex_relay_deliveries_total", "counter", "Delivery attempts by outcome.");
    out += p::sample("tolvex_relay_deliveries_total", {{"outcome", "ok"}},
                     static_cast<double>(c.delivered.load()));
    out += p::sample("tolvex_relay_deliveries_total", {{"outcome", "failed"}},
                     static_cast<double>(c.failed.load()));
    out += p::sample("tolvex_relay_deliveries_total", {{"outcome", "retried"}},
                     static_cast<double>(c.retried.load()));
    out += p::sample("tolvex_relay_deliveries_total", {{"outcome", "dropped"}},
                     static_cast<double>(c.dropped.load()));
    auto depth = store->depth();
    // A failed read is shown as 0, here and for the registrations, so that the other metrics still
    // come through.
    out += p::gauge("tolvex_relay_queue_depth", "Deliveries waiting for their target.",
                    depth ? static_cast<double>(*depth) : 0);
    auto regs = store->registrations(clock->now());
    out += p::gauge("tolvex_relay_registrations", "Live registrations.",
                    regs ? static_cast<double>(regs->size()) : 0);
    return out;
  }
};

}  // namespace

// An empty XDG_STATE_HOME counts as unset: with home /home/u the path is
// /home/u/.local/state/tolvex/relay.db.
std::string defaultStatePath(const Env& env) {
  std::string base = env.getOr("XDG_STATE_HOME");
  if (base.empty()) base = env.home + "/.local/state";
  return base + "/tolvex/relay.db";
}

namespace {

// What the options come to once read and checked.
struct RelayConfig {
  // Filled in even when problems were found, so it may be used only once ConfigCheck::status() has
  // passed.
  std::string secret, token, path;
  std::vector<Cidr> registerFrom, allowTarget;
};

// Every problem of the options at once, and the effective configuration.
RelayConfig resolveConfig(const RelayOptions& opts, const Env& env, ConfigCheck& check) {
  RelayConfig cfg;
  check.set("bind", opts.bind + ":" + std::to_string(opts.port));
  if (opts.port < 0 || opts.port > 65535)
    check.problem("--port must be between 0 and 65535, got " + std::to_string(opts.port));
  auto secret = readSecret(kRelaySecretSource, opts.secret, env);
  // The tests for a missing or short secret sit inside this branch, so a secret that could not be
  // read is reported once and not also as missing.
  if (check.check(secret)) {
    cfg.secret = secret->value;
    check.set("webhook secret", maskedSecret(*secret));
    if (cfg.secret.empty() && !opts.insecureNoSignature)
      check.problem("a webhook secret is required: " + secretPlaces(kRelaySecretSource) +
                    " (or --insecure-no-signature to accept unsigned webhooks)");
    // Counts bytes, not characters. An empty secret is left to the test above, so it does not
    // bring up two problems.
    if (!cfg.secret.empty() && cfg.secret.size() < kMinSecretBytes && !opts.insecureWeakSecret)
      check.problem("the webhook secret has " + std::to_string(cfg.secret.size()) +
                    " bytes; at least " + std::to_string(kMinSecretBytes) +
                    " are needed (e.g. openssl rand -hex 32), or --insecure-weak-secret");
  }
  // Unlike the webhook secret it may be empty without a problem; the relay then goes by addresses
  // instead of tokens.
  auto token = readServiceToken(opts.serviceToken, env);
  if (check.check(token)) {
    cfg.token = token->value;
    check.set("service token", maskedSecret(*token));
  }
  auto registerFrom = cidrs(opts.registerFrom);
  if (registerFrom)
    cfg.registerFrom = *registerFrom;
  else
    check.problem(wrap("--register-from", registerFrom.error()).message());
  check.set("register from", opts.registerFrom.empty() ? "loopback and private ranges"
                                                       : text::join(opts.registerFrom, ", "));
  auto allowTarget = cidrs(opts.allowTarget);
  if (allowTarget)
    cfg.allowTarget = *allowTarget;
  else
    check.problem(wrap("--allow-target", allowTarget.error()).message());
  check.set("allow target", opts.allowTarget.empty() ? "loopback and private ranges"
                                                     : text::join(opts.allowTarget, ", "));
  if (opts.maxPerSource < 1)
    check.problem("--max-registrations-per-source must be at least 1, got " +
                  std::to_string(opts.maxPerSource));
  if (opts.maxBodyBytes < 1)
    check.problem("--max-body must be at least 1, got " + std::to_string(opts.maxBodyBytes));
  // Zero is refused too, because to the outbox a time-out of 0 would mean none.
  if (opts.deliveryTimeout <= std::chrono::nanoseconds::zero())
    check.problem("--delivery-timeout must be positive, got " +
                  text::formatDuration(opts.deliveryTimeout));
  if (opts.retryFor < std::chrono::nanoseconds::zero())
    check.problem("--retry-for must not be negative, got " + text::formatDuration(opts.retryFor));
  check.set("registrations per source", std::to_string(opts.maxPerSource));
  check.set("max body", std::to_string(opts.maxBodyBytes) + " bytes");
  check.set("delivery timeout", text::formatDuration(opts.deliveryTimeout));
  check.set("retry for", text::formatDuration(opts.retryFor));
  check.set("fsync", opts.fsync ? "yes" : "no");
  cfg.path = opts.state.empty() ? defaultStatePath(env) : opts.state;
  check.set("database", cfg.path);
  return cfg;
}

}  // namespace

// Runs the relay until it is told to stop. The order matters: the configuration is checked before
// anything is opened, the store is opened before the outbox that reads it, and deliveries start
// only once the port is bound. A failure on the way returns its error through TRY.
Status runRelay(const RelayOptions& opts, Env& env) {
  ConfigCheck check;
  const RelayConfig cfg = resolveConfig(opts, env, check);
  if (opts.check) {
    // The store is inspected only if the path itself passed, so a bad path is not reported twice.
    if (check.check(checkWritableFile(cfg.path))) check.check(Store::inspect(cfg.path));
    return check.report("relay", *env.out, *env.err);
  }
  TRY(check.status());
  const std::string& secret = cfg.secret;
  const std::string& token = cfg.token;

  ServiceRuntime runtime(opts.stop);
  // A caller may put its own client and clock into env; they are borrowed and must outlive this
  // call.
  HttpClient& http = env.http ? *env.http : realHttpClient();
  Clock& clock = env.clock ? *env.clock : systemClock();
  // Shared, since the route handlers and the stop step each hold it. The callbacks below that
  // capture a plain pointer rely on it staying alive.
  auto core = std::make_shared<Core>();
  core->log = std::make_shared<Logger>(*env.err, clock, true);
  core->clock = &clock;
  core->secret = secret;
  core->credentials = std::make_unique<Credentials>(token);
  core->registerFrom = cfg.registerFrom;
  core->allowTarget = cfg.allowTarget;
  Logger& log = *core->log;

  const std::string& path = cfg.path;
  // The database holds target URLs, which may carry tokens, so directories made here are open to
  // their owner only.
  TRY(files::makeParentDirs(path, 0700));
  // The cast is sound because check.status() has already turned away values below 1.
  auto store = TRY(Store::open(path, {.maxPerSource = static_cast<std::size_t>(opts.maxPerSource),
                                      .syncEachCommit = opts.fsync}));
  core->store = std::move(store);
  // What was registered while the relay had no token has no credential for
  // its deliveries to carry: it is dropped, and said so once.
  if (!token.empty()) {
    // Done before the server listens and the outbox starts, so no registration comes in and no
    // delivery leaves while the old ones are being dropped.
    auto dropped = TRY(core->store->dropUncredentialed());
    for (const auto& r : dropped)
      core->logLine("relay: dropped the registration of " + r.url + " repo=" + r.repo +
                    ": it was made without a credential, while the relay had no service token");
  }
  // Made here but idle until start(). Of the two durations the time-out is rounded up, so 500
  // microseconds become 1 ms, while the retry limit is cut to whole milliseconds.
  core->outbox = std::make_unique<Outbox>(
      *core->store,
      OutboxOptions{
          .http = &http,
          .clock = &clock,
          // Rounded up: a time-out of 0 would mean none.
          .timeout = std::chrono::ceil<std::chrono::milliseconds>(opts.deliveryTimeout),
          .retryFor = std::chrono::duration_cast<std::chrono::milliseconds>(opts.retryFor),
          // Copied with every request: the ranges stay in core, which
          // outlives the outbox.
          .allowAddress =
              [c = core.get()](std::string_view address) {
                return inRanges(c->allowTarget, address);
              },
          .log = [log = core->log](const std::string& l) { log->log(l); },
          // Computed as each delivery leaves, from the token of this start.
          .bearerFor =
              [c = core.get()](std::string_view credential) {
                // Chooses the token by credential: none while the relay has no service token, the
                // service token itself for the service credential, the slot's own token for a
                // slot, and none for a credential that names neither.
                if (c->credentials->open()) return std::string();
                if (credential == kServiceCredential) return c->credentials->serviceToken();
                std::string_view slot = credentialSlot(credential);
                return slot.empty() ? std::string() : c->credentials->slotToken(slot);
              }});
  if (opts.insecureNoSignature && secret.empty())
    log.log("relay: warning: --insecure-no-signature: webhooks are accepted unsigned");

  HttpServerOptions serverOptions;
  // resolveConfig has already refused values below 1; the maximum keeps the cast to an unsigned
  // type in range by itself.
  serverOptions.maxBodyBytes =
      static_cast<std::size_t>(std::max<std::int64_t>(opts.maxBodyBytes, 1));
  serverOptions.log = [log = core->log](const std::string& line) { log->log(line); };
  serverOptions.accessLog = accessLogRequested(env);
  // The gate decides what can be told from a request's head, such as a missing signature; checks
  // that need the body stay in the handlers. Both report through webhookRefused, so they share its
  // counter and log limit.
  serverOptions.admit = relayGate(
      {.credentials = core->credentials.get(),
       .signatureRequired = !secret.empty(),
       .slotNames =
           [c = core.get()] {
             // Collected afresh on each call, since registrations come and go. Each slot is listed
             // once, and if the store cannot be read the list is empty.
             std::vector<std::string> slots;
             if (auto regs = c->store->registrations(c->clock->now()))
               for (const auto& r : *regs)
                 if (auto slot = credentialSlot(r.credential);
                     !slot.empty() && std::find(slots.begin(), slots.end(), slot) == slots.end())
                   slots.emplace_back(slot);
             return slots;
           },
       .operatorAllowed =
           [c = core.get()](const ServerRequest& r) { return c->operatorAllowed(r); },
       .webhookRefused = [c = core.get()](
                             const ServerRequest& r,
                             const std::string& reason) { c->webhookRefused(r, reason); }});
  HttpServer server(serverOptions);
  // A webhook's work is a signature, a mapping and a commit: short, unless
  // the commit waits for the disk or the body is large.
  server.handle(
      "/hooks/forgejo", [core](const ServerRequest& r, ResponseWriter& w) { core->hook(r, w); },
      opts.fsync ? HandlerMode::Blocking : HandlerMode::NonBlockingWhenSmall);
  // Not marked non-blocking like the webhook: targetAllowed may wait for a name lookup.
  server.handle("/register",
                [core](const ServerRequest& r, ResponseWriter& w) { core->registration(r, w); });
  server.handle("/registrations", [core](const ServerRequest& r, ResponseWriter& w) {
    core->listRegistrations(r, w);
  });
  // Touches neither the store nor core, so it answers even while the database is busy.
  server.handle(
      "/healthz", [](const ServerRequest&, ResponseWriter& w) { w.setStatus(200); },
      HandlerMode::NonBlocking);
  server.addMetrics([core] { return core->metrics(); });
  // A port already in use ends the start here, before a delivery has been sent.
  TRY(server.listen(opts.bind, opts.port));

  core->outbox->start();
  // The stop waits for deliveries in flight, each for up to the delivery time-out, so shutting
  // down can take that long.
  runtime.atStop([core] { core->outbox->stop(); });
  // Logs the server's port, not the option's: with --port 0 the system picks one, and this is
  // where it can be read.
  log.log("relay: listening on :" + std::to_string(server.port()) + " state=" + path);
  if (auto warning = openServiceWarning(opts.bind, server.port(), token); !warning.empty())
    log.log("relay: " + warning);
  if (opts.onReady) opts.onReady(server.port());
  // Comes after listen() and start(), so whoever waits for this notice finds the port already
  // open. The variable is set by systemd for services that report readiness.
  runtime.notifyTo(env.getOr("NOTIFY_SOCKET"), [&log](const std::string& l) { log.log(l); });
  // Blocks until the service is stopped; log and server are locals here, so they must stay in use
  // until it returns.
  runtime.serve(server, [&] { log.log("relay: shutting down..."); });
  return {};
}

}  // namespace tolvex::relay
