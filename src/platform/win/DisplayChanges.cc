#include "platform/win/DisplayChanges.h"

#include <unistd.h>

namespace kp::win {

DisplayChanges& DisplayChanges::Instance() {
  // Never destroyed: threads that draw during process exit still mark.
  static auto* changes = new DisplayChanges;
  return *changes;
}

void DisplayChanges::Mark() {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  // Only the first Mark after an Arm pays for the system call.
  if (!armed_.load(std::memory_order_seq_cst) || !armed_.exchange(false)) return;
  const int fd = waker_.load(std::memory_order_acquire);
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter (never in practice) still leaves the presenter readable,
  // so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

void DisplayChanges::SetWaker(int eventFd) { waker_.store(eventFd, std::memory_order_release); }

}  // namespace kp::win
