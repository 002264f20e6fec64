/*
 * Answers where the media profile catalogue lives to callers that ask for the Windows directory. A
 * folder set by the host is kept in one process-wide string behind a mutex; while that string is
 * empty, each query works out the default again from the library's own location. The query copies
 * the string under the lock and does its file checks after releasing it.
 */
#include "platform/media/WindowsDirectory.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kCatalogueName = "WMSysPr9.prx";

std::mutex& FolderMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& ChosenFolder() {
  static std::string folder;
  return folder;
}

bool HasCatalogue(const std::string& folder) {
  struct stat info {};
  const std::string path = folder + "/" + kCatalogueName;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The folder of this library, where the build copies the catalogue.
std::string DefaultFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetWindowsDirectoryA), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (folder.empty()) folder = "/";
    if (HasCatalogue(folder)) return folder;
  }
  return KP_MEDIA_SOURCE_DIR;
}

}  // namespace

extern "C" KP_API UINT GetWindowsDirectoryA(char* lpBuffer, UINT uSize) try {
  std::string folder;
  {
    std::lock_guard lock(FolderMutex());
    folder = ChosenFolder();
  }
  if (folder.empty()) folder = DefaultFolder();
  if (folder.size() + 1 > 0xFFFFFFFFu) return 0;
  const UINT needed = static_cast<UINT>(folder.size() + 1);
  // For "/opt/kp" needed is 8: a buffer of 8 gets the text and the answer 7, one of 7 is left
  // untouched and the answer is 8.
  if (lpBuffer == nullptr || uSize < needed) return needed;
  std::memcpy(lpBuffer, folder.c_str(), needed);
  return needed - 1;
} catch (...) {
  return 0;
}

extern "C" KP_API void KpSetWindowsDirectory(const char* folder) try {
  std::string chosen = folder != nullptr ? folder : "";
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  std::lock_guard lock(FolderMutex());
  ChosenFolder().swap(chosen);
} catch (...) {
  // Out of memory: the folder stays as it was.
}
