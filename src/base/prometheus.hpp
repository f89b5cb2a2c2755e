#pragma once
// Lines of the Prometheus text exposition format, for GET /metrics.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::prometheus {

using Labels = std::vector<std::pair<std::string, std::string>>;

// "# HELP name help\n# TYPE name type\n"; type is "counter" or "gauge".
std::string family(std::string_view name, std::string_view type, std::string_view help);
// "name{k=\"v\",...} value\n" with label values escaped (\\, \", \n).
std::string sample(std::string_view name, const Labels& labels, double value);
inline std::string sample(std::string_view name, double value) { return sample(name, {}, value); }
// A family with one unlabelled sample.
std::string gauge(std::string_view name, std::string_view help, double value);
std::string counter(std::string_view name, std::string_view help, double value);

}  // namespace tolvex::prometheus
