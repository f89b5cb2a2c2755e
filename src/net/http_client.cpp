/*
 * Sends HTTP requests and words failures like Go's. The blocking client uses the plain-socket
 * transport hop by hop, applying the redirect rules itself, and hands the request to libcurl once
 * a URL needs it. libcurl is loaded on first use, once per process, into a table of function
 * pointers; a failed load is remembered, so the load error is checked before the table is used.
 * The asynchronous client puts plain http on an event loop and the rest on a lazily started thread
 * pool that calls the blocking client.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/plain_http.hpp"

namespace tolvex {

// Sizes are compared first because strncasecmp stops after k.size() characters: without that, a
// stored "X-Tr" would match a search for "X-Trace". The pointer leads into the list, so it is no
// longer valid once the list is changed or destroyed.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

std::string HttpResponse::header(const std::string& name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : "";
}

namespace {

// libcurl and its TLS stack cost about 15 ms of start-up when linked, so the
// library is loaded on the first request instead.
struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  // Variadic, so no argument is converted to the type the option needs: number options must be
  // passed as long (1L, or a cast) and the _LARGE ones as curl_off_t.
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*urlCleanup)(CURLU*);
  void (*free)(void*);
};

struct Loaded {
  // After a failed load pointers may be null, so error is checked before any call through here.
  CurlApi api{};
  std::string error;  // why loading failed; empty on success
};

// Loads once, even when several threads make their first request together. The outcome is final:
// after a failure, later calls get the same error without a new attempt. The library is not closed
// again, so the pointers stay valid.
const Loaded& loadCurl() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      loaded.error = std::string("loading libcurl: ") + (why ? why : "unknown error");
      return;
    }
    bool missing = false;
    auto sym = [&](const char* name) {
      void* p = dlsym(lib, name);
      if (!p) missing = true;
      return p;
    };
    CurlApi& a = loaded.api;
    a.globalInit = reinterpret_cast<decltype(a.globalInit)>(sym("curl_global_init"));
    a.easyInit = reinterpret_cast<decltype(a.easyInit)>(sym("curl_easy_init"));
    a.easySetopt = reinterpret_cast<decltype(a.easySetopt)>(sym("curl_easy_setopt"));
    a.easyPerform = reinterpret_cast<decltype(a.easyPerform)>(sym("curl_easy_perform"));
    a.easyGetinfo = reinterpret_cast<decltype(a.easyGetinfo)>(sym("curl_easy_getinfo"));
    a.easyCleanup = reinterpret_cast<decltype(a.easyCleanup)>(sym("curl_easy_cleanup"));
    a.easyStrerror = reinterpret_cast<decltype(a.easyStrerror)>(sym("curl_easy_strerror"));
    a.slistAppend = reinterpret_cast<decltype(a.slistAppend)>(sym("curl_slist_append"));
    a.slistFreeAll = reinterpret_cast<decltype(a.slistFreeAll)>(sym("curl_slist_free_all"));
    a.url = reinterpret_cast<decltype(a.url)>(sym("curl_url"));
    a.urlSet = reinterpret_cast<decltype(a.urlSet)>(sym("curl_url_set"));
    a.urlGet = reinterpret_cast<decltype(a.urlGet)>(sym("curl_url_get"));
    a.urlCleanup = reinterpret_cast<decltype(a.urlCleanup)>(sym("curl_url_cleanup"));
    a.free = reinterpret_cast<decltype(a.free)>(sym("curl_free"));
    if (missing) {
      loaded.error = "loading libcurl: missing symbols";
      return;
    }
    // Must come before the first easy handle; inside call_once it cannot run in two threads at
    // once.
    CURLcode rc = a.globalInit(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) loaded.error = std::string("initialising libcurl: ") + a.easyStrerror(rc);
  });
  return loaded;
}

// A transport failure as Go's url.Error prints it: `Post "URL": why`.
Error requestError(const std::string& method, const std::string& url, const std::string& why) {
  std::string m;
  for (std::size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    m += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return Error(m + " \"" + url + "\": " + why);
}

}  // namespace

// Decides from the error's status and message text, so rewording the dial errors changes its
// answer. The two patterns cover a message with an address after "tcp" and one without. False
// means unknown.
bool certainlyNotTaken(const Error& e) {
  // Both clients word a failed connect as Go's dialer does.
  return e.httpStatus() != 0 || e.message().find(": dial tcp ") != std::string::npos ||
         e.message().find(": dial tcp: ") != std::string::npos;
}

namespace {

// State for one transfer. cut tells a stop at the limit from a real write failure, since libcurl
// reports both as CURLE_WRITE_ERROR.
struct BodySink {
  std::string* body;
  std::size_t limit;  // 0: none
  bool cut = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * n;
  // With a limit of 100000, 98304 bytes held and 16384 arriving, 1696 are kept and the transfer
  // stops. A body of exactly 100000 passes whole. The stored size never exceeds the limit, so the
  // subtraction below cannot wrap.
  if (sink->limit && sink->body->size() + len > sink->limit) {
    sink->body->append(data, sink->limit - sink->body->size());
    sink->cut = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, len);
  return len;
}

// libcurl calls this once per header line. Each path returns the full size, as another count would
// abort the transfer. Repeated names stay separate entries in arrival order.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line (after 100 Continue or a redirect) starts a new header set.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Loopback hosts never go through a proxy, as in Go's ProxyFromEnvironment;
// libcurl alone would send them to http_proxy.
bool isLoopbackUrl(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) ||
         host.starts_with("127.") || host == "::1";
}

// Opens each socket libcurl connects with, after the request's address
// filter accepted the address (redirect targets included).
struct AddressCheck {
  const plain_http::AddressFilter* allow;
  std::string refused;  // the last address turned down
};

// libcurl passes the numeric address it is about to try. CURL_SOCKET_BAD fails that one attempt
// and libcurl goes on to the next address, if there is one; refused is kept for send's error
// message.
curl_socket_t openCheckedSocket(void* data, curlsocktype, curl_sockaddr* a) {
  auto* check = static_cast<AddressCheck*>(data);
  if (!plain_http::addressAllowed(*check->allow, &a->addr, a->addrlen, &check->refused))
    return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

class CurlClient {
 public:
  Result<HttpResponse> send(const HttpRequest& req) {
    auto transportError = [&](const std::string& why) {
      return fail(requestError(req.method, req.url, why));
    };
    const Loaded& loaded = loadCurl();
    if (!loaded.error.empty()) return transportError(loaded.error);
    const CurlApi& c = loaded.api;

    CURL* h = c.easyInit();
    if (!h) return transportError("cannot create a curl handle");
    curl_slist* list = nullptr;
    // Frees both on every return path. It holds references because list is null here and changes
    // with each slistAppend below.
    struct Cleanup {
      const CurlApi& c;
      CURL*& h;
      curl_slist*& list;
      ~Cleanup() {
        if (list) c.slistFreeAll(list);
        c.easyCleanup(h);
      }
    } cleanup{c, h, list};

    HttpResponse resp;
    // Zeroed so that an empty string afterwards means libcurl gave no detail; the error path then
    // uses easyStrerror.
    char errbuf[CURL_ERROR_SIZE] = {};
    c.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
    c.easySetopt(h, CURLOPT_URL, req.url.c_str());
    c.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easySetopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    c.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.easySetopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    c.easySetopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easySetopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    BodySink sink{&resp.body, req.maxReplyBytes};
    c.easySetopt(h, CURLOPT_WRITEDATA, &sink);
    c.easySetopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    c.easySetopt(h, CURLOPT_HEADERDATA, &resp.headers);
    if (req.timeout.count() > 0)
      c.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // A private CA is trusted the way other command-line tools do it.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) c.easySetopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) c.easySetopt(h, CURLOPT_CAPATH, d);
    // Comes after the environment variables so that it overrides them. CAPATH is cleared as well,
    // or CAs from SSL_CERT_DIR would still count beside the file.
    if (!req.caFile.empty()) {
      c.easySetopt(h, CURLOPT_CAINFO, req.caFile.c_str());
      c.easySetopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // "*" turns proxies off for every host. A filter needs this because a proxy would look up the
    // target itself, and openCheckedSocket would see just the proxy's address.
    if (isLoopbackUrl(req.url) || req.allowAddress) c.easySetopt(h, CURLOPT_NOPROXY, "*");
    AddressCheck check{&req.allowAddress, {}};
    if (req.allowAddress) {
      c.easySetopt(h, CURLOPT_OPENSOCKETFUNCTION, &openCheckedSocket);
      c.easySetopt(h, CURLOPT_OPENSOCKETDATA, &check);
    }

    const std::string& m = req.method;
    bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      c.easySetopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
      // The explicit size lets the body hold null bytes. POSTFIELDS stores the pointer without
      // copying, so req must stay unchanged until easyPerform returns.
      c.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      c.easySetopt(h, CURLOPT_POSTFIELDS, req.body.data());
      // POSTFIELDS switches libcurl to POST; the custom name puts back PUT, PATCH, DELETE or
      // whatever the caller gave.
      if (m != "POST") c.easySetopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      c.easySetopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    if (req.basicAuth) {
      c.easySetopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      c.easySetopt(h, CURLOPT_USERNAME, req.basicAuth->first.c_str());
      c.easySetopt(h, CURLOPT_PASSWORD, req.basicAuth->second.c_str());
    }

    std::string line;
    for (const auto& [name, value] : req.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      line = value.empty() ? name + ";" : name + ": " + value;
      list = c.slistAppend(list, line.c_str());
    }
    // No curl defaults the caller did not ask for.
    if (sendsBody && !findHeader(req.headers, "Content-Type"))
      list = c.slistAppend(list, "Content-Type:");
    // A name with nothing after the colon removes the header. libcurl may otherwise send Expect:
    // 100-continue with larger bodies and wait for the server's go-ahead.
    list = c.slistAppend(list, "Expect:");
    c.easySetopt(h, CURLOPT_HTTPHEADER, list);

    CURLcode rc = c.easyPerform(h);
    // A refusal looks to libcurl like an ordinary failed connect, so the message is replaced here.
    // If a later address connected, rc is different and refused is ignored.
    if (rc == CURLE_COULDNT_CONNECT && !check.refused.empty())
      return transportError(plain_http::notAllowed(check.refused));
    // The write error that onBody causes at the limit counts as success: status and headers are
    // in, and resp.cut marks the body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut))
      return transportError(errbuf[0] ? errbuf : c.easyStrerror(rc));
    long status = 0;
    c.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    resp.cut = sink.cut;
    return resp;
  }
};

}  // namespace

Result<UrlParts> parseUrlStrict(const std::string& url) {
  const Loaded& loaded = loadCurl();
  if (!loaded.error.empty()) return fail(loaded.error);
  const CurlApi& c = loaded.api;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(c.url(), c.urlCleanup);
  if (!u) return fail("cannot parse URLs: out of memory");
  // Flags 0 leave scheme guessing off, so "host/path" is refused instead of being read as http.
  if (CURLUcode rc = c.urlSet(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(rc == CURLUE_BAD_PORT_NUMBER ? "the port is not a number" : "not a URL");
  // An absent part makes urlGet fail and comes back as "". Text it does return was allocated by
  // libcurl, so it is copied and then released with curl_free.
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string out;
    if (c.urlGet(u.get(), which, &v, 0) == CURLUE_OK && v) out = v;
    if (v) c.free(v);
    return out;
  };
  UrlParts p{part(CURLUPART_SCHEME), part(CURLUPART_USER), part(CURLUPART_PASSWORD),
             part(CURLUPART_HOST), part(CURLUPART_PORT)};
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Location resolved against the URL it came from (absolute, or a path on
// the same host).
std::string resolveLocation(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto hostEnd = from.find_first_of("/?#", from.find("://") + 3);
  std::string origin = from.substr(0, hostEnd);
  // A location such as "//host/x" keeps just the scheme: "http:" is put before it. It must be
  // tested ahead of the single slash, which it also starts with.
  if (location.starts_with("//")) return from.substr(0, from.find("://") + 1) + location;
  if (location.starts_with("/")) return origin + location;
  std::string path = hostEnd == std::string::npos ? "/" : from.substr(hostEnd);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::string originOf(const std::string& url) {
  auto scheme = url.find("://");
  return url.substr(0, url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3));
}

// Plain http:// goes through plain_http; anything else (https, proxied) and
// any redirect that leads there goes through libcurl, which follows the rest.
class RealClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& original) override {
    HttpRequest req = original;
    for (int hop = 0;; ++hop) {
      auto url = plain_http::applies(req.url, bool(req.allowAddress))
                     ? plain_http::parseUrl(req.url)
                     : std::nullopt;
      if (!url) return curl_.send(req);
      auto resp = plain_http::send(req, *url);
      if (!resp) return fail(requestError(req.method, req.url, resp.error().message()));
      std::string location = resp->header("Location");
      if (!req.followRedirects || !isRedirect(resp->status) || location.empty()) return resp;
      // hop counts the redirects already followed: ten are allowed, and an eleventh reply that
      // redirects is an error.
      if (hop == kMaxRedirects)
        return fail(requestError(req.method, req.url, "stopped after 10 redirects"));
      std::string next = resolveLocation(req.url, location);
      // As browsers and curl do: 303 always, 301/302 after a POST, become a GET.
      if (resp->status == 303 ? req.method != "HEAD"
                              : (resp->status <= 302 && req.method == "POST")) {
        req.method = "GET";
        req.body.clear();
      }
      // Credentials are not handed to another host.
      if (originOf(next) != originOf(req.url)) {
        req.basicAuth.reset();
        std::erase_if(req.headers, [](const auto& h) {
          return strcasecmp(h.first.c_str(), "Authorization") == 0 ||
                 strcasecmp(h.first.c_str(), "Cookie") == 0;
        });
      }
      req.url = std::move(next);
    }
  }

 private:
  static constexpr int kMaxRedirects = 10;
  CurlClient curl_;
};

}  // namespace

// One object per process, made on first use. AsyncHttpClient compares against its address to
// decide whether the event loop may be used.
HttpClient& realHttpClient() {
  static RealClient client;
  return client;
}

struct AsyncHttpClient::Impl {
  HttpClient& blocking;
  int threads;
  bool onLoop;  // plain http:// on the event loop
  std::unique_ptr<plain_http::Loop> loop;
  // Started by the first request that needs it: a relay whose targets are
  // all plain http never has these threads.
  std::once_flag poolStarted;
  std::unique_ptr<boost::asio::thread_pool> pool;

  Impl(HttpClient& b, int n)
      : blocking(b), threads(std::max(1, n)), onLoop(&b == &realHttpClient()) {
    if (onLoop) loop = std::make_unique<plain_http::Loop>();
  }
  ~Impl() {
    // Waits for queued requests, which still use this object; the pool's own destructor would stop
    // it and drop those not yet started.
    if (pool) pool->join();
    loop.reset();
  }
  boost::asio::thread_pool& threadPool() {
    std::call_once(poolStarted,
                   [&] { pool = std::make_unique<boost::asio::thread_pool>(threads); });
    return *pool;
  }
};

AsyncHttpClient::AsyncHttpClient(HttpClient& blocking, int threads)
    : impl_(std::make_unique<Impl>(blocking, threads)) {}

AsyncHttpClient::~AsyncHttpClient() = default;

void AsyncHttpClient::send(HttpRequest req, Done done) {
  req.followRedirects = false;
  if (impl_->onLoop && plain_http::applies(req.url, bool(req.allowAddress))) {
    // done is moved away just in the branch that returns. A URL that does not parse falls through
    // with req and done intact, and the blocking client handles it.
    if (auto url = plain_http::parseUrl(req.url)) {
      // Errors read as the blocking client's do.
      impl_->loop->send(
          req, std::move(*url),
          [method = req.method, target = req.url, done = std::move(done)](Result<HttpResponse> r) {
            if (!r) return done(fail(requestError(method, target, r.error().message())));
            done(std::move(r));
          });
      return;
    }
  }
  // The task owns req and done, since send returns before it runs. It also holds this, which is
  // why the destructor joins the pool.
  boost::asio::post(impl_->threadPool(), [this, req = std::move(req), done = std::move(done)] {
    done(impl_->blocking.send(req));
  });
}

}  // namespace tolvex
