#include "HeldLog.h"

#include "platform/log/Log.h"

namespace kestrova::host {
namespace {

// The hold of the thread that logs, if it has one. Only its own thread sets
// or reads it, so the callback, which runs on the thread that logs, shares
// nothing between threads.
thread_local HeldLog* holding = nullptr;

void Print(int level, const char* text) { KpLogToStandardError(level, text); }

}  // namespace

// Called by the platform on the thread that logs; it must not throw.
void HeldLog::OnLine(void*, int level, const char* text) {
  if (holding != nullptr) {
    try {
      holding->lines_.push_back({level, text});
      return;
    } catch (...) {
      // Out of memory: the line is printed rather than lost.
    }
  }
  Print(level, text);
}

HeldLog::HeldLog() {
  holding = this;
  KpSetLogCallback(&HeldLog::OnLine, nullptr);
}

HeldLog::~HeldLog() {
  KpSetLogCallback(nullptr, nullptr);
  holding = nullptr;
  for (const Line& line : lines_) Print(line.level, line.text.c_str());
}

std::string HeldLog::Take(int level, std::string_view part) {
  for (auto line = lines_.begin(); line != lines_.end(); ++line) {
    if (line->level != level || line->text.find(part) == std::string::npos) continue;
    std::string text = std::move(line->text);
    lines_.erase(line);
    return text;
  }
  return {};
}

std::string HeldLog::TakeRefusal(std::string_view member, const std::string& outcome) {
  const std::string text = Take(KP_LOG_WARNING, "");
  const std::string prefix = std::string(member) + " refused: ";
  if (text.rfind(prefix, 0) == 0) return outcome + ": " + text.substr(prefix.size());
  return text.empty() ? outcome : text;
}

}  // namespace kestrova::host
