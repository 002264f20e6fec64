// Retention of a camera's folder: files older than the retention go, and
// while the folder is over its quota the oldest go first. What is kept out
// of both: files still being written (".part") and the latest scheduled
// still, which the status page shows. The free space of the folder's disk
// is read with statvfs, for the floor below which no clip starts.
//
// Plain functions over the file system; the server calls them on its main
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::host {

struct RetentionRule {
  int32_t days = 0;        // 0: no age limit
  int64_t quotaBytes = 0;  // 0: no quota
};

// Removes what the rule says must go from `folder` (and the folders under
// it) and answers the paths it removed, oldest first. `now` is the wall
// clock's, for the age.
std::vector<std::string> EnforceRetention(const std::string& folder, const RetentionRule& rule,
                                          std::chrono::system_clock::time_point now);

// The bytes an unprivileged writer may still use on the disk of `folder`;
// -1 when it cannot be read.
int64_t FreeBytes(const std::string& folder);

}  // namespace kestrova::host
