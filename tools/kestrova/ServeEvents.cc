/*
 * Builds each event as one line of JSON, appends it to the log file if one is open, and keeps it
 * in a bounded queue that RecentJson joins into an array. Values in EventFields are already JSON,
 * so Write copies them unquoted.
 */
#include "ServeEvents.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

namespace kestrova::host {

EventFields& EventFields::Number(const std::string& name, double value) {
  char text[32];
  // JSON has no nan or infinity, so those are written as 0.000.
  std::snprintf(text, sizeof text, "%.3f", std::isfinite(value) ? value : 0.0);
  fields_.emplace_back(name, text);
  return *this;
}

std::string IsoTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts belong together.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

EventLog::~EventLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool EventLog::Open(const std::string& path, std::string& error) {
  if (file_ != nullptr) std::fclose(file_);
  // "a" keeps earlier events across restarts; "e" closes the file in programs the server executes.
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) {
    error = "cannot write the event log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string EventLog::Write(const std::string& camera, const std::string& type,
                            const EventFields& fields) {
  std::string line = "{\"time\":" + kp::media::QuoteJson(IsoTime());
  if (!camera.empty()) line += ",\"camera\":" + kp::media::QuoteJson(camera);
  line += ",\"type\":" + kp::media::QuoteJson(type);
  for (const auto& [name, value] : fields.Fields())
    line += "," + kp::media::QuoteJson(name) + ":" + value;
  line += "}";
  // Without an open file the event is still kept in memory and returned.
  if (file_ != nullptr) {
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }
  // Trimming follows the push, so a lowered limit takes effect at the next event.
  recent_.push_back(line);
  while (recent_.size() > kept_) recent_.pop_front();
  return line;
}

std::string EventLog::RecentJson() const {
  std::string out = "[";
  for (size_t k = 0; k < recent_.size(); ++k) out += (k == 0 ? "" : ",") + recent_[k];
  return out + "]";
}

}  // namespace kestrova::host
