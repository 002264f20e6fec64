// The server's event log: one JSON object per line in DATA/events.jsonl
// (start, end, clip, still, snapshot, clients, hook, relay, error, ...),
// each with its time, camera and type, and the last ones kept in memory
// for the status page. Lines are flushed as they are written, so that a
// reader following the file sees each event at once.
//
// Threads: the server's main thread writes; the status page reads the
// rendered list through the status server, never this object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/LivePage.h"

namespace kestrova::host {

// One event's fields: each value is already JSON (a string through
// kp::media::QuoteJson, a number, true, false).
class EventFields {
 public:
  EventFields& Text(const std::string& name, const std::string& value) {
    fields_.emplace_back(name, kp::media::QuoteJson(value));
    return *this;
  }
  EventFields& Number(const std::string& name, double value);
  EventFields& Integer(const std::string& name, int64_t value) {
    fields_.emplace_back(name, std::to_string(value));
    return *this;
  }
  EventFields& Flag(const std::string& name, bool value) {
    fields_.emplace_back(name, value ? "true" : "false");
    return *this;
  }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Appends to `path`; false with `error` when it cannot be opened.
  [[nodiscard]] bool Open(const std::string& path, std::string& error);
  void SetKept(size_t kept) { kept_ = kept; }

  // Writes one line and keeps it; answers the line.
  std::string Write(const std::string& camera, const std::string& type, const EventFields& fields);

  // The kept lines, newest last, as a JSON array.
  std::string RecentJson() const;
  const std::deque<std::string>& Recent() const { return recent_; }

 private:
  std::FILE* file_ = nullptr;
  size_t kept_ = 50;
  std::deque<std::string> recent_;
};

// The wall clock as 2027-01-03T02:15:30.123Z.
std::string IsoTime();

}  // namespace kestrova::host
