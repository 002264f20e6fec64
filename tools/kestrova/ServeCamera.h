// One camera of kestrova serve: a control of its own (made, sited and
// driven through IVideoCapture as every command of the tool does), which
// previews the configured device and broadcasts it all the time, with
// motion detection on. The camera turns the control's per-tick motion
// answers into events (an event starts after motion_start_ticks ticks in
// motion and ends after motion_end_ticks quiet ones), and for each event
// takes a JPEG still, has its clip recorder remux the broadcast's own
// stream into a clip (with the seconds before the motion), writes the
// event log and runs the hooks. It also takes the scheduled stills, keeps
// its folder within the retention and the quota, and runs the relay.
//
// Threads: everything on the server's main thread, which owns the control;
// the clip recorder and the relay run threads of their own and are only
// asked and polled from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServeClip.h"
#include "ServeConfig.h"
#include "ServeEvents.h"
#include "ServeHooks.h"
#include "Session.h"
#include "StreamRelay.h"

namespace kestrova::host {

// What the cameras of one server share.
struct ServeShared {
  std::string module;
  std::string dataDir;
  EventLog* log = nullptr;
  HookRunner* hooks = nullptr;
  int64_t nextEvent = 1;  // events are numbered across the server's cameras
};

class ServeCamera {
 public:
  using Clock = std::chrono::steady_clock;

  ServeCamera(CameraConfig config, ServeShared& shared);
  ~ServeCamera();
  ServeCamera(const ServeCamera&) = delete;
  ServeCamera& operator=(const ServeCamera&) = delete;

  // Opens the control, connects the device, starts the preview and the
  // broadcast, the clip recorder and the relay. False with `error` (one
  // line, naming the camera) when a step fails; what started is stopped.
  [[nodiscard]] bool Start(std::string& error);
  // Ends an event in progress, closes its clip (readable), and stops the
  // relay, the broadcast and the preview.
  void Stop();

  // The main loop's turn, a few times a second: the clip recorder's
  // reports, the scheduled stills, the retention.
  void Tick();

  const CameraConfig& Config() const { return config_; }
  // The camera as a JSON object for /api/events, and as a row of the page.
  std::string StatusJson() const;
  std::string StatusHtml() const;

 private:
  void OnControlEvent(DISPID dispid, int32_t value);
  void OnMotionTick(bool motion);
  void BeginEvent(Clock::time_point firstMotion);
  // `reason` is empty for an end by the motion debounce.
  void FinishEvent(const std::string& reason);
  void TakeClipReports();
  void EnforceRetentionNow();
  void RunHook(const char* hook, const std::vector<std::string>& command, HookEnvironment extra);
  std::string Log(const std::string& type, const EventFields& fields);
  std::string Folder() const { return shared_.dataDir + "/" + config_.name; }

  CameraConfig config_;
  ServeShared& shared_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<ClipRecorder> recorder_;
  std::unique_ptr<StreamRelay> relay_;
  IVideoCapture* control_ = nullptr;  // the session's, once the broadcast runs
  std::string deviceName_;
  std::string url_;

  // The motion debounce.
  int32_t motionRun_ = 0;
  int32_t quietRun_ = 0;
  Clock::time_point firstMotion_{};
  bool inEvent_ = false;
  int64_t event_ = 0;
  std::string eventClip_;
  std::string eventStill_;
  int32_t clients_ = 0;

  Clock::time_point nextSnapshot_{};
  Clock::time_point nextTimelapse_{};
  Clock::time_point nextRetention_{};
  std::string relayPhase_;
};

}  // namespace kestrova::host
