// Files the media tests write for themselves, in the test's scratch folder
// (support/Processes.h).
#pragma once

#include <fstream>
#include <string>

#include "support/Processes.h"

namespace kestrova::test {

// Writes `text` to the file `name` in `folder`; answers its path.
inline std::string WriteFile(const ScratchFolder& folder, const std::string& name,
                             const std::string& text) {
  const std::string path = folder.File(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace kestrova::test
