/*
 * Checks and builds small pieces of HTTP text: request heads, version refusals, coding names,
 * paths, request IDs and reason phrases. The functions don't call one another and can be used in
 * any order. They work on views of the caller's text, and the only state kept between calls is the
 * random generator that each thread has for new IDs.
 */
#include "net/http_server_text.hpp"

#include <cctype>
#include <cstdint>
#include <random>

#include "base/hex_digits.hpp"
#include "base/strings.hpp"

namespace tolvex::http_text {

bool hasFoldedLine(std::string_view head) {
  // Looks at the byte after each LF, so a bare LF counts as a line end too. The size test covers a
  // head that ends in LF, where there is no next byte to read.
  for (auto nl = head.find('\n'); nl != std::string_view::npos && nl + 1 < head.size();
       nl = head.find('\n', nl + 1))
    if (head[nl + 1] == ' ' || head[nl + 1] == '\t') return true;
  return false;
}

int refusedVersionStatus(std::string_view received) {
  std::string_view line = received.substr(0, received.find_first_of("\r\n"));
  // The last space decides, so "GET / HTTP/1.1 x" yields "x" as its version and gets 400.
  auto space = line.rfind(' ');
  std::string_view version =
      space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first because the indexing below needs eight characters; "HTTP/1.10" has
  // nine and fails here. "HTTP/1.1" would pass and give 505, so call this only once the version
  // has been refused.
  bool wellFormed = version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
                    version[6] == '.' && digit(version[7]);
  return wellFormed ? 505 : 400;
}

bool chunkedAlone(std::string_view value) {
  return text::equalFold(text::trimSpace(value), "chunked");
}

bool decodePath(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two more characters: in "%4", i + 2 equals the size and the path is refused.
    // On failure, out keeps what was decoded so far.
    if (i + 2 >= in.size()) return false;
    int hi = text::hexValue(in[i + 1]), lo = text::hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash that can no longer be told from a literal one.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool usableRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return false;
  return true;
}

std::string newRequestId() {
  // One generator per thread, seeded on its first call, so no lock is needed.
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::uint64_t v = rng();
  std::string id(16, '0');
  // Fills from the right, lowest four bits first, so small values keep their leading zeros: 0x1f
  // ends in "001f".
  for (int i = 15; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = text::kLowerHex[v & 15];
  return id;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace tolvex::http_text
