// The files and folders a command writes its outputs into, checked before
// anything is started for them, so that an output that cannot be saved is
// refused in one line rather than found missing at the end.
#pragma once

#include <string>

namespace kestrova::host {

// Makes the folder (and the folders above it) and makes sure a file can be
// made in it, by making one; false with the reason in `error`.
[[nodiscard]] bool PrepareFolder(const std::string& folder, std::string& error);

// Makes sure the file can be written, without changing one that exists;
// false with the reason in `error`. `what` names the output in it.
[[nodiscard]] bool CheckWritableFile(const std::string& path, const char* what, std::string& error);

// "N bytes", or "missing" for a file that is not there.
std::string FileSize(const std::string& path);

}  // namespace kestrova::host
