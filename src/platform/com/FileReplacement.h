// What a file written under a temporary name beside its target, and then
// renamed over it, needs to know of the target: where it really is once
// its symbolic links are followed, what is there, and the owner and mode the
// new file takes over. Shared by the registry file, the still saver
// (gfx's ReplacingFile) and the capture window's AVI file, so it lies with
// the registry, in the lowest of the folders that use it. Internal to the
// platform: it names POSIX types.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace kp {

// Names taken by someone else are skipped; this many in a row means
// something other than chance is at work.
inline constexpr int kTemporaryNameAttempts = 16;

// 64 bits for a temporary name, from the kernel's generator, which needs no
// state of ours. Should it fail, a process-wide counter mixed with the clock
// still gives names that O_EXCL can tell apart.
uint64_t TemporaryNameBits();

// The folder part of path, with its slash; empty for a bare name.
std::string FolderOf(const std::string& path);

// What is at a target once its links are followed: the name at the end of
// the chain and, when something has that name, what lstat says of it.
struct FinalTarget {
  std::string path;
  bool exists = false;
  struct stat info {};
};

// Follows the links from path as the kernel would when opening it, one
// step at a time (at most 40, as the kernel), so that a link whose end names
// nothing still tells where a file would go. A relative link is read from
// the folder the link is in. Answers 0 or an errno.
int ResolveLinks(const std::string& path, FinalTarget& out);

// Gives the new file the old one's owner and group where this process may
// (a user who is not root may still give it a group of its own), then its
// permission bits: after the owner, since a change of owner clears the
// set-user-ID and set-group-ID bits. Answers 0 or fchmod's errno.
int TakeOwnerAndMode(int fd, const struct stat& old);

}  // namespace kp
