// The server's status page on a port of its own (libmicrohttpd): "/" is a
// small page with the cameras, the links to each broadcast's own live page
// and /live.mjpg, the relays' states and the last events with their stills;
// "/api/events" is the same as JSON; "/stills/CAMERA/FILE.jpg" serves an
// event's still from the camera's folder. Any other path is 404, any method
// but GET and HEAD 405.
//
// Threads: the server's main thread starts and stops it and hands it the
// rendered state (Publish); libmicrohttpd's thread answers the requests
// from the last state handed over, under one lock taken only to copy it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sync/Mutex.h"

struct MHD_Daemon;

namespace kestrova::host {

inline constexpr kp::LockLevel kServeStatusLockLevel{720, "serve status"};

class StatusServer {
 public:
  StatusServer() = default;
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on `port` of `address` (dotted IPv4); false with `error`.
  [[nodiscard]] bool Start(const std::string& address, int32_t port, const std::string& dataDir,
                           std::string& error);
  void Stop();

  // The state: the JSON document of /api/events and the page's HTML.
  void Publish(std::string json, std::string html);

  // libmicrohttpd's answer to one request (MHD_YES or MHD_NO).
  static int Handle(void* self, void* connection, const char* url, const char* method);

 private:
  struct Answer;
  Answer Respond(const std::string& url) const;

  MHD_Daemon* daemon_ = nullptr;
  std::string dataDir_;
  mutable kp::Mutex mutex_{kServeStatusLockLevel};
  std::string json_ GUARDED_BY(mutex_) = "{}";
  std::string html_ GUARDED_BY(mutex_);
};

}  // namespace kestrova::host
