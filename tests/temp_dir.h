// A fresh directory of its own under the system's temporary folder for tests that write files.
// mkdtemp picks a name no other process holds, so suites running side by side (two builds, or
// several checkouts on one machine) never share one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zel {

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace zel
