// The request and reply helpers of the HTTP server that need no Beast, kept
// apart so that handlers and tests compile without it.

#include "base/url_escape.hpp"
#include "net/http_server.hpp"

namespace tolvex {
namespace {

// Calls fn(key, rawValue) for each pair of the query until it returns true.
template <class Fn>
void forEachQueryPair(std::string_view q, Fn fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (fn(text::queryUnescape(pair.substr(0, eq)), value)) return;
  }
}

}  // namespace

std::string ServerRequest::header(const std::string& name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : "";
}

std::string ServerRequest::query(const std::string& name) const {
  std::string result;
  forEachQueryPair(rawQuery, [&](const std::string& key, std::string_view value) {
    if (key != name) return false;
    result = text::queryUnescape(value);
    return true;
  });
  return result;
}

bool ServerRequest::hasQuery(const std::string& name) const {
  bool found = false;
  forEachQueryPair(rawQuery,
                   [&](const std::string& key, std::string_view) { return found = key == name; });
  return found;
}

void replyError(ResponseWriter& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  w.write(message);
  w.write("\n");
}

void replyJson(ResponseWriter& w, int status, std::string_view body) {
  w.setHeader("Content-Type", "application/json");
  w.setStatus(status);
  w.write(body);
}

}  // namespace tolvex
