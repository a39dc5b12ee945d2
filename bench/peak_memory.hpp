// Resident and peak memory of the benchmark's own process, from /proc.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarnik::bench {

// A field of /proc/self/status in MB ("VmHWM", "VmRSS").
inline double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return 0;
}

// Starts VmHWM again from the present resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tarnik::bench
