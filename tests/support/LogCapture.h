// The platform's log lines, taken by a callback for as long as the capture
// lives instead of going to standard error, at every level.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Log.h"

namespace kestrova::test {

class LogCapture {
 public:
  LogCapture() : level_(KpGetLogLevel()) {
    KpSetLogLevel(KP_LOG_DEBUG);
    KpSetLogCallback(&LogCapture::Take, this);
  }
  ~LogCapture() {
    KpSetLogCallback(nullptr, nullptr);
    KpSetLogLevel(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line's text, one a line.
  std::string Text() const {
    std::string all;
    for (const Line& line : Lines()) all += line.text + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void Take(void* context, int level, const char* text) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back({level, text});
  }

  int level_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kestrova::test
