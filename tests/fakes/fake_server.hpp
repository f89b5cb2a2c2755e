#pragma once
// Loopback fake HTTP(S) servers for tests. A fake records every request and
// answers scripted replies; a request nothing was scripted for fails the test
// by name, and a scripted reply never used fails it when the fake goes away.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.hpp"  // HeaderList

namespace tolvex::testing {

struct RecordedRequest {
  std::string method;
  std::string path;      // without the query
  std::string rawQuery;  // text after "?", undecoded
  HeaderList headers;
  std::string body;
  std::string rawPath;                                // path as sent, still percent-encoded
  std::string header(const std::string& name) const;  // case-insensitive
  std::string query(const std::string& name) const;   // first value, decoded
  std::string target() const;                         // path + ("?" + rawQuery when non-empty)
};

struct Reply {
  int status = 200;
  std::string body;
  HeaderList headers;  // Content-Type defaults to application/json
  std::chrono::milliseconds delay{0};
};

class FakeServer {
 public:
  enum class Scheme { kHttp, kHttps };
  explicit FakeServer(Scheme scheme = Scheme::kHttp);
  ~FakeServer();  // stops; reports unused scripted replies as test failures

  std::string url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  int port() const;

  // One-shot replies for METHOD + exact path (decoded or as sent), used in
  // the order given; they take precedence over on() handlers.
  void expect(const std::string& method, const std::string& path, Reply reply);
  // A handler answering every matching request (never reported unused).
  void on(const std::string& method, const std::string& path,
          std::function<Reply(const RecordedRequest&)> handler);
  // The same for every path that starts with prefix (decoded); handlers are
  // tried in the order they were added.
  void onPrefix(const std::string& method, const std::string& prefix,
                std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests arrived; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout);

  // PEM file of the throwaway CA that signed the HTTPS fakes' certificate;
  // point SSL_CERT_FILE at it.
  static std::string caFile();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The throwaway PKI as files, for fakes run as child processes: the CA of
// caFile(), the certificate it signed for 127.0.0.1 and localhost with its
// key, and another CA that signed nothing the fakes use.
struct TestPkiFiles {
  std::string ca, cert, key, otherCa;
};
const TestPkiFiles& testPkiFiles();

// Points SSL_CERT_FILE of this process (and so of in-process clients and of
// binaries started by runTolvex) at FakeServer::caFile(). HTTPS fakes call it
// when they start; call it yourself before starting clients on other threads.
void trustFakeCa();

}  // namespace tolvex::testing
