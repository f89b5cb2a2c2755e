/*
 * Builds metrics text by appending strings: a HELP and TYPE header, then sample lines. gauge() and
 * counter() join one of each. Names, types and help text are written as given; only label values
 * are escaped.
 */
#include "base/prometheus.hpp"

#include <fmt/format.h>

namespace tolvex::prometheus {

std::string family(std::string_view name, std::string_view type, std::string_view help) {
  return fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

std::string sample(std::string_view name, const Labels& labels, double value) {
  std::string out(name);
  // With no labels the braces are left out too, giving "name value".
  if (!labels.empty()) {
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) out += ',';
      out += labels[i].first;
      out += "=\"";
      // A raw quote would end the value early and a raw newline the line, so a"b is written as
      // a\"b.
      for (char c : labels[i].second) {
        if (c == '\\' || c == '"') {
          out += '\\';
          out += c;
        } else if (c == '\n') {
          out += "\\n";
        } else {
          out += c;
        }
      }
      out += '"';
    }
    out += '}';
  }
  // Integral values print without a fraction, as counters usually are.
  out += fmt::format(" {}\n", value);
  return out;
}

std::string gauge(std::string_view name, std::string_view help, double value) {
  return family(name, "gauge", help) + sample(name, value);
}

std::string counter(std::string_view name, std::string_view help, double value) {
  return family(name, "counter", help) + sample(name, value);
}

}  // namespace tolvex::prometheus
