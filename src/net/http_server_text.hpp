#pragma once
// The request and reply text the HTTP server checks and writes itself,
// kept free of Beast: rules Beast's parser leaves to its user, paths,
// request IDs and reason phrases.

#include <string>
#include <string_view>

namespace tolvex::http_text {

// Whether a request head, as received (request line and field lines), has a
// field line folded onto the one before it: a line starting with SP or HTAB.
// The parser would join it to the field above, where a proxy may not.
bool hasFoldedLine(std::string_view head);

// The status for a request line whose version the parser refused: 505 for a
// well-formed version that is not 1.0 or 1.1 ("HTTP/2.0"), 400 for a
// malformed one ("HTTP/1.10", "http/1.1", "HTTP/1.1 x"). `received` starts
// with the request line.
int refusedVersionStatus(std::string_view received);

// Whether a Transfer-Encoding value names chunked and nothing else: any
// other coding would have to be decoded first, which the server does not do.
bool chunkedAlone(std::string_view value);

// Percent-decodes a path; false on a malformed escape.
bool decodePath(std::string_view in, std::string& out);

// A client's own request ID is kept when it is short and plain; anything
// else could forge log lines.
bool usableRequestId(std::string_view id);
std::string newRequestId();

const char* reasonPhrase(int status);

}  // namespace tolvex::http_text
