// The configuration of kestrova serve: one TOML file with a [server] table
// and one [[camera]] table per camera. LoadServeConfig reads and checks the
// whole file before anything uses it, so that a server starts, or takes a
// reload, only with a configuration that is complete and within its limits;
// a refusal names the file, the line and the reason, one line, for example
// "/etc/kestrova.toml:12: camera 'door': pre_seconds wants a whole number
// from 0 to 30". Unknown keys are refused the same way, so that a misspelt
// setting is not silently left at its default.
//
// Plain data: any thread may read a loaded configuration; the server keeps
// the one in force on its main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::host {

struct CameraConfig {
  std::string name;  // letters, digits, '-' and '_': it names the camera's folder
  int line = 0;      // where its table starts, for messages
  // The device: by its driver name as kestrova devices lists it, or by
  // index when the name is empty.
  std::string deviceName;
  int32_t deviceIndex = 0;
  int32_t width = 0;  // 0: the device's size nearest the profile's video size
  int32_t height = 0;
  std::optional<int32_t> profile;  // nothing: the control's own choice
  int32_t port = 1396;
  std::string listen;  // one IPv4 address; empty: every interface
  // The picture.
  int32_t brightness = 0;
  int32_t contrast = 100;
  double gamma = 1.0;
  bool desaturate = false;
  bool stamp = true;
  int32_t jpegQuality = 90;
  // Motion: the module's one level, the control's tick period before the
  // broadcast starts (while it runs the control ticks once a second), and
  // how many ticks in motion start an event and how many quiet ones end it.
  int32_t motionLevel = 40;
  int32_t motionInterval = 250;
  int32_t motionStartTicks = 2;
  int32_t motionEndTicks = 3;
  // The clip around an event.
  bool clips = true;
  int32_t preSeconds = 3;
  int32_t postSeconds = 5;
  // Stills on a schedule, seconds (0: none); a timelapse series in a
  // folder of its own.
  int32_t snapshotEvery = 0;
  int32_t timelapseEvery = 0;
  // Retention: clips older than this many days go (0: kept), and the
  // camera's folder stays under its quota (0: none); no clip starts while
  // the disk has less free than the floor.
  int32_t retentionDays = 30;
  int64_t quotaBytes = 0;
  int64_t minFreeBytes = 256ll << 20;
  // A push of the stream to a media server ("rtmp://HOST/APP/NAME").
  std::string relay;
  // Commands run at an event's start and end and when its clip is closed:
  // the program and its arguments, no shell.
  std::vector<std::string> onEventStart;
  std::vector<std::string> onEventEnd;
  std::vector<std::string> onClipDone;
};

struct ServeConfig {
  std::string path;     // the file it came from
  std::string dataDir;  // every camera's folder is under it
  int32_t statusPort = 8080;
  std::string statusListen = "127.0.0.1";
  std::string logLevel = "info";
  int32_t hookTimeout = 10;  // seconds a hook may run before it is killed
  int32_t lastEvents = 50;   // how many events the status page and /api/events keep
  std::vector<CameraConfig> cameras;
};

// Reads `path`; false with `error` set to "FILE:LINE: REASON" (or "FILE:
// REASON" for a file that cannot be read).
[[nodiscard]] bool LoadServeConfig(const std::string& path, ServeConfig& config,
                                   std::string& error);

}  // namespace kestrova::host
