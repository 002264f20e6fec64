#include "platform/media/WindowsDirectory.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sync/Mutex.h"

namespace {

kp::Mutex& FolderMutex() {
  static kp::Mutex mutex{kp::kWindowsDirectoryLockLevel};
  return mutex;
}
std::string& ChosenFolder() {
  static std::string folder;
  return folder;
}

// The folder the environment names, else the folder of this library,
// where the build and the installation put the catalogue. Nothing else is
// looked at: a catalogue that is not there is reported by its reader.
std::string DefaultFolder() {
  const char* named = std::getenv("KESTROVA_CATALOGUE_DIR");
  if (named != nullptr && named[0] != '\0') {
    std::string folder = named;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetWindowsDirectoryA), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (folder.empty()) folder = "/";
    return folder;
  }
  return ".";
}

}  // namespace

extern "C" KP_API UINT GetWindowsDirectoryA(char* lpBuffer, UINT uSize) try {
  std::string folder;
  {
    kp::MutexLock lock(FolderMutex());
    folder = ChosenFolder();
  }
  if (folder.empty()) folder = DefaultFolder();
  if (folder.size() + 1 > 0xFFFFFFFFu) return 0;
  const UINT needed = static_cast<UINT>(folder.size() + 1);
  if (lpBuffer == nullptr || uSize < needed) return needed;
  std::memcpy(lpBuffer, folder.c_str(), needed);
  return needed - 1;
} catch (...) {
  return 0;
}

extern "C" KP_API void KpSetWindowsDirectory(const char* folder) try {
  std::string chosen = folder != nullptr ? folder : "";
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  kp::MutexLock lock(FolderMutex());
  ChosenFolder().swap(chosen);
} catch (...) {
  // Out of memory: the folder stays as it was.
}
