// The display's change counter. Every write to a window surface and every
// change to the window tree advances it; a presenter compares it with the
// value it last showed to learn that something is to be pushed, without the
// drawing thread ever waiting for the presenter.
//
// Mark is cheap enough for a drawing call (an atomic increment); it wakes
// the presenter only when the presenter has said it is about to sleep, so a
// burst of drawing costs one wake-up, not one per call. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace kp::win {

class DisplayChanges {
 public:
  static DisplayChanges& Instance();

  void Mark();
  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }

  // The presenter's side. SetWaker(fd) names an eventfd that Mark writes to
  // once after each Arm; -1 stops the wake-ups. Arm, then check Epoch again
  // before sleeping: a Mark between the check and the sleep is then not lost.
  void SetWaker(int eventFd);
  void Arm() { armed_.store(true, std::memory_order_seq_cst); }

 private:
  std::atomic<uint64_t> epoch_{1};
  std::atomic<bool> armed_{false};
  std::atomic<int> waker_{-1};
};

}  // namespace kp::win
