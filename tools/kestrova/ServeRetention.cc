/*
 * Collects the regular files under a folder, sorts them by age and deletes from the old end until
 * neither the age limit nor the quota asks for more. The walk finishes before the first deletion,
 * so nothing is removed under a live directory iterator. Failures come back as error codes: a
 * folder that cannot be opened gives an empty list.
 */
#include "ServeRetention.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kestrova::host {
namespace {

namespace fs = std::filesystem;

struct Entry {
  fs::path path;
  fs::file_time_type time;
  int64_t bytes = 0;
};

bool Kept(const fs::path& path) {
  return path.extension() == ".part" || path.filename() == "snapshot.jpg";
}

}  // namespace

std::vector<std::string> EnforceRetention(const std::string& folder, const RetentionRule& rule,
                                          std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::vector<Entry> entries;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileError;
    if (!it->is_regular_file(fileError) || Kept(it->path())) continue;
    Entry entry;
    entry.path = it->path();
    entry.time = it->last_write_time(fileError);
    entry.bytes = static_cast<int64_t>(it->file_size(fileError));
    if (!fileError) entries.push_back(std::move(entry));
  }
  // Oldest first; a tie by name, which begins with the time.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  // The total covers only the collected files, so what Kept excludes does not count toward the
  // quota.
  int64_t total = 0;
  for (const Entry& entry : entries) total += entry.bytes;
  // The file clock may count from another epoch than the system clock, so `now` is carried over as
  // an offset: a `now` one hour ahead of the system clock gives a file time one hour ahead.
  const auto fileNow =
      fs::file_time_type::clock::now() + std::chrono::duration_cast<fs::file_time_type::duration>(
                                             now - std::chrono::system_clock::now());
  const auto oldest = fileNow - std::chrono::hours(24) * rule.days;
  for (const Entry& entry : entries) {
    const bool tooOld = rule.days > 0 && entry.time < oldest;
    // The total shrinks as files go. With a quota of 100 and files of 60, 50 and 40, oldest first,
    // 150 is over, removing the 60 leaves 90, and the loop stops.
    const bool overQuota = rule.quotaBytes > 0 && total > rule.quotaBytes;
    if (!tooOld && !overQuota) break;  // the rest are newer, and the folder fits
    std::error_code removeError;
    if (fs::remove(entry.path, removeError)) {
      total -= entry.bytes;
      removed.push_back(entry.path.string());
    }
  }
  return removed;
}

int64_t FreeBytes(const std::string& folder) {
  struct statvfs status {};
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 make 4096000.
  if (statvfs(folder.c_str(), &status) != 0) return -1;
  return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

}  // namespace kestrova::host
