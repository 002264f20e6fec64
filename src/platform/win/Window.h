// One window. The fixed part is set at creation; the mutable part belongs to
// the WindowManager, which reads and writes it only under its own mutex (the
// fields are therefore not annotated here). The surface has its own lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win/PixelBuffer.h"
#include "platform/win/Win.h"
#include "platform/win/WindowClass.h"

namespace kp::win {

class MessageQueue;

struct Window {
  Window(HWND h, std::shared_ptr<const WindowClass> c, std::shared_ptr<MessageQueue> q, DWORD tid)
      : handle(h), windowClass(std::move(c)), queue(std::move(q)), ownerThread(tid) {}

  const HWND handle;
  const std::shared_ptr<const WindowClass> windowClass;
  // The owning thread's queue. Comparing queues, not thread ids, tells
  // whether the caller owns the window: the system reuses the ids of threads
  // that have ended.
  const std::shared_ptr<MessageQueue> queue;
  const DWORD ownerThread;

  // Guarded by the WindowManager's mutex.
  std::string title;
  DWORD style = 0;
  DWORD exStyle = 0;
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  HWND parent = nullptr;
  std::vector<HWND> children;  // in creation order
  // Set when DestroyWindow starts on the window or an ancestor: a second
  // DestroyWindow then does nothing and no child can be created under it.
  bool destroying = false;

  PixelBuffer surface;
};

}  // namespace kp::win
