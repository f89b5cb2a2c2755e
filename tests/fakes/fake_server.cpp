/*
 * An HTTP or HTTPS server on loopback that answers from a test's script and records what it was
 * asked. Each request passes through Impl::serve(), which stores it, looks for a one-time reply
 * from expect(), then for a handler from on() or onPrefix(), and fails the test if neither fits.
 * The test's thread and the server's threads share these lists under one mutex, and one condition
 * variable wakes both waitForRequests() and delayed replies. HTTPS uses a certificate from a test
 * CA that is made on first use and lives until the process ends.
 */
#include "fakes/fake_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tolvex::testing {

namespace {

// plusIsSpace is for query strings, where "+" stands for a space; in a path it is an ordinary
// character.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, a slash. A "%" without two hex digits after it is kept as it
    // is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// A throwaway CA and a server certificate for 127.0.0.1 and localhost, made
// once per test process.
struct TestPki {
  EVP_PKEY* caKey = nullptr;
  X509* caCert = nullptr;
  EVP_PKEY* serverKey = nullptr;
  X509* serverCert = nullptr;
  std::string dir;
  std::string caPath;
  TestPkiFiles files;

  TestPki() {
    caKey = EVP_EC_gen("P-256");
    serverKey = EVP_EC_gen("P-256");
    if (!caKey || !serverKey) throw std::runtime_error("generating test keys failed");
    // The CA comes first: the server certificate takes its issuer name and its authority key
    // identifier from this one.
    caCert = makeCert(caKey, caKey, nullptr, "tolvex test CA", 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
    serverCert = makeCert(serverKey, caKey, caCert, "127.0.0.1", 2,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                           {NID_authority_key_identifier, "keyid"}});
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-ca-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so dir may be set only after it.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("creating the CA directory failed");
    dir = tmpl;
    caPath = dir + "/ca.pem";
    writePem(caPath, [&](FILE* out) { return PEM_write_X509(out, caCert); });
    // For fakes run as child processes, and a CA that vouches for none of them.
    files = {caPath, dir + "/server.pem", dir + "/server-key.pem", dir + "/other-ca.pem"};
    writePem(files.cert, [&](FILE* out) { return PEM_write_X509(out, serverCert); });
    // With no cipher given the key is written unencrypted, so a child process can load it without
    // a passphrase.
    writePem(files.key, [&](FILE* out) {
      return PEM_write_PrivateKey(out, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
    });
    // Signs nothing but itself, so a client that trusts only this CA must refuse the fakes'
    // certificate.
    EVP_PKEY* otherKey = EVP_EC_gen("P-256");
    X509* other = makeCert(otherKey, otherKey, nullptr, "tolvex other test CA", 3,
                           {{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    writePem(files.otherCa, [&](FILE* out) { return PEM_write_X509(out, other); });
    X509_free(other);
    EVP_PKEY_free(otherKey);
  }
  template <class F>
  static void writePem(const std::string& path, F write) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || !write(f)) throw std::runtime_error("writing " + path + " failed");
    std::fclose(f);
  }
  ~TestPki() {
    // The overload with an error code does not throw, as a destructor must not. The files last as
    // long as the test process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    X509_free(serverCert);
    X509_free(caCert);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
  }

  // Makes a certificate for key, signed by signer. A null issuer means self-signed, with the
  // certificate's own name as issuer. The caller owns the result.
  static X509* makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, long serial,
                        std::initializer_list<std::pair<int, const char*>> exts) {
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it, and for seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    // The extensions are computed from this context: "hash" needs the subject's public key, set
    // above, and "keyid" reads the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) throw std::runtime_error("building a certificate extension failed");
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Last, because the signature covers everything set before it.
    if (!X509_sign(x, signer, EVP_sha256())) throw std::runtime_error("signing failed");
    return x;
  }
};

TestPki& pki() {
  // Built by the first caller, even when several threads ask at once. If the constructor throws,
  // the next call tries again.
  static TestPki p;
  return p;
}

// A reply for a single request; serve() removes it when it is used.
struct Expectation {
  std::string method, path;
  Reply reply;
};

// Unlike an Expectation it stays and answers any number of requests. With prefix set, path need
// only begin the request's path.
struct Handler {
  std::string method, path;
  std::function<Reply(const RecordedRequest&)> fn;
  bool prefix = false;
};

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // Header names are compared without regard to case, and the first match wins.
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::string RecordedRequest::query(const std::string& name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = pair.find('=');
    // The name is decoded before it is compared, and the first match wins: "a=1&a=2" gives "1" for
    // a. A parameter without a value gives "", the same as a missing one.
    if (percentDecode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
  }
  return "";
}

std::string RecordedRequest::target() const {
  return rawQuery.empty() ? path : path + "?" + rawQuery;
}

struct FakeServer::Impl {
  Scheme scheme;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  // Guards stopping, requests, expects and handlers.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> listenEnded{false};
  std::vector<RecordedRequest> requests;
  std::deque<Expectation> expects;
  std::vector<Handler> handlers;

  // Runs on the server's own threads, possibly several at once.
  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    std::string_view target = req.target;
    auto q = target.find('?');
    r.rawPath = std::string(target.substr(0, q));
    r.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    r.path = percentDecode(r.rawPath, false);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;

    std::optional<Reply> reply;
    std::function<Reply(const RecordedRequest&)> fn;
    {
      std::lock_guard lock(mu);
      // Recorded before any reply is sought, so waitForRequests() also sees requests that are
      // delayed or have no reply.
      requests.push_back(r);
      auto matches = [&](const std::string& m, const std::string& p) {
        // A script may name the path decoded or exactly as it was sent.
        return m == r.method && (p == r.path || p == r.rawPath);
      };
      // The oldest match is taken and removed, so several replies for one path are used in the
      // order they were added, and all of them before any handler.
      for (auto it = expects.begin(); it != expects.end(); ++it) {
        if (matches(it->method, it->path)) {
          reply = std::move(it->reply);
          expects.erase(it);
          break;
        }
      }
      if (!reply)
        for (const auto& h : handlers)
          if (h.prefix ? h.method == r.method && r.path.starts_with(h.path)
                       : matches(h.method, h.path)) {
            fn = h.fn;
            break;
          }
    }
    cv.notify_all();
    // Called without mu, so a handler may use the server's own methods, such as requests(), and
    // take its own locks.
    if (!reply && fn) reply = fn(r);
    if (!reply) {
      // Fails the test even if the client swallows the error it gets.
      ADD_FAILURE() << "fake server got an unscripted request: " << r.method << " " << r.target();
      res.status = 599;
      res.set_content("no reply scripted for " + r.method + " " + r.target() + "\n", "text/plain");
      return;
    }
    if (reply->delay.count() > 0) {
      std::unique_lock lock(mu);
      // Waits on the condition variable rather than sleeping, so the destructor can cut a long
      // delay short. A wake-up caused by another request finds stopping false and waits on.
      cv.wait_for(lock, reply->delay, [&] { return stopping; });
    }
    res.status = reply->status;
    std::string contentType = "application/json";
    for (const auto& [k, v] : reply->headers) {
      // set_content() sets the type itself, so a scripted Content-Type is passed there and not
      // added as a second header.
      if (strcasecmp(k.c_str(), "Content-Type") == 0)
        contentType = v;
      else
        res.set_header(k.c_str(), v);
    }
    res.set_content(reply->body, contentType.c_str());
  }
};

FakeServer::FakeServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  if (scheme == Scheme::kHttps) {
    trustFakeCa();
    impl_->server = std::make_unique<httplib::SSLServer>(pki().serverCert, pki().serverKey);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& s = *impl_->server;
  // One request per connection: a kept-alive client connection would hold
  // the fake's stop for its keep-alive time-out.
  s.set_keep_alive_max_count(1);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  s.Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);
  // Bound before the thread starts, so the port is known and a failure is thrown here, in the
  // test's thread.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] {
    impl_->server->listen_after_bind();
    impl_->listenEnded = true;
  });
  // listenEnded keeps this from looping for ever when listening fails at once.
  while (!impl_->server->is_running() && !impl_->listenEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    // Set under the mutex, so that a delayed reply cannot check stopping and then miss the
    // wake-up.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Read without the lock, as the server's thread has been joined. A reply left over means that an
  // expected request never came.
  for (const auto& e : impl_->expects)
    ADD_FAILURE() << "fake server: scripted reply never used: " << e.method << " " << e.path;
}

std::string FakeServer::url() const {
  return std::string(impl_->scheme == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeServer::port() const { return impl_->port; }

void FakeServer::expect(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->expects.push_back({method, path, std::move(reply)});
}

void FakeServer::on(const std::string& method, const std::string& path,
                    std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.push_back({method, path, std::move(handler)});
}

void FakeServer::onPrefix(const std::string& method, const std::string& prefix,
                          std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.push_back({method, prefix, std::move(handler), true});
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so the test can go through it while new requests arrive.
  return impl_->requests;
}

bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Counts all requests since the server started, not just new ones, so it returns at once when n
  // have already come.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::string FakeServer::caFile() { return pki().caPath; }

const TestPkiFiles& testPkiFiles() { return pki().files; }

void trustFakeCa() {
  const std::string& path = FakeServer::caFile();
  const char* current = std::getenv("SSL_CERT_FILE");
  // OpenSSL takes its default CA file from this variable, and child processes inherit it. It is
  // left alone when already right, since setenv() can disturb other threads that are reading the
  // environment.
  if (!current || path != current) setenv("SSL_CERT_FILE", path.c_str(), 1);
}

}  // namespace tolvex::testing
