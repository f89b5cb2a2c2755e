#pragma once
// Kept for files not yet moved to the headers below: include the one you use.

#include "base/base64.hpp"
#include "base/duration.hpp"
#include "base/json_text.hpp"
#include "base/numbers.hpp"
#include "base/quote.hpp"
#include "base/rfc3339.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "base/utf8.hpp"
