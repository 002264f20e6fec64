/*
 * Runs one camera of a server: it opens a session on a capture device, broadcasts it on a port,
 * and turns the control's motion ticks into numbered events with a still, an optional clip and
 * hook commands. Start builds the session, then the clip recorder and the relay, which both read
 * the broadcast through its own URL; Stop takes them down in the reverse sense. Between the two,
 * control events drive the motion state, while Tick, called repeatedly by the owner, does the
 * timed work and collects finished clips. A non-null control_ means the broadcast is up, and the
 * event and tick paths do nothing without it.
 */
#include "ServeCamera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "ProfileSelection.h"
#include "ServeRetention.h"
#include "platform/com/Automation.h"
#include "platform/log/Log.h"
#include "platform/media/LivePage.h"
#include "platform/media/WindowsMedia.h"

namespace kestrova::host {
namespace {

constexpr LONG kJpegStill = 1;  // SaveCurFrame's type for a JPEG file

// The control's motion period while a broadcast runs. A tick says there was
// motion within the period before it, so a clip reaches one period further
// back than the first tick in motion, and one further on than the last.
constexpr std::chrono::seconds kTick{1};

// The local time as 20270103-021530, which sorts as the time does.
std::string FileStamp() {
  // The stamp resolves to one second only, which is why BeginEvent adds the event's number to it.
  // The reentrant localtime_r fills a local struct rather than the shared one that localtime
  // returns.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// The result comes from the control's out flag, not from the call's HRESULT. The flag starts as
// false, so a call that fails without setting it counts as a still that was not saved. The name is
// ours to free once the call is back.
bool SaveStill(IVideoCapture* c, const std::string& path) {
  BSTR name = kp::AllocBstrFromUtf8(path);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->SaveCurFrame(name, kJpegStill, &ok);
  SysFreeString(name);
  return ok == VARIANT_TRUE;
}

// For "/a/cam/x.jpg" the last slash is at 6 and the result is "x.jpg"; a path without a slash
// comes back whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ServeCamera::ServeCamera(CameraConfig config, ServeShared& shared)
    : config_(std::move(config)), shared_(shared) {}

ServeCamera::~ServeCamera() { Stop(); }

std::string ServeCamera::Log(const std::string& type, const EventFields& fields) {
  return shared_.log->Write(config_.name, type, fields);
}

// On false, `error` holds the reason, headed by the camera's name. A session already made stays in
// session_ after a failure, and Stop, which the destructor also runs, lets it go.
bool ServeCamera::Start(std::string& error) {
  const std::string who = "camera '" + config_.name + "': ";
  // A folder left from an earlier run is fine, hence EEXIST passes. mkdir makes one level only, so
  // the parent folder has to exist already.
  if (mkdir(Folder().c_str(), 0775) != 0 && errno != EEXIST) {
    error = who + "cannot make its folder " + Folder() + ": " + std::strerror(errno);
    return false;
  }
  // The result is not looked at here: if the folder is missing, Tick logs an error for the still
  // it cannot save there.
  if (config_.timelapseEvery > 0) mkdir((Folder() + "/timelapse").c_str(), 0775);
  Arguments args;
  args.module = shared_.module;
  args.profile = config_.profile;
  args.width = config_.width;
  args.height = config_.height;
  HostOptions options = CommandOptions(args);
  options.visible = false;
  // The callback is in place before the control exists, so events may come while Start is still at
  // work. OnControlEvent drops them until control_ is set.
  options.onEvent = [this](DISPID dispid, int32_t value) { OnControlEvent(dispid, value); };
  session_ = std::make_unique<Session>(std::move(options));
  // The session's steps print their own one line; the server's line says
  // which camera it was.
  if (!session_->Open()) {
    error = who + "the control could not be made";
    return false;
  }
  IVideoCapture* c = session_->Control();
  if (!config_.deviceName.empty()) {
    LONG count = 0;
    c->get_CaptureDriverCount(&count);
    // -1 stands for "not found yet". The loop goes on after a match, so that the error can list
    // the names of all devices, but the first match wins when two devices share a name.
    args.device = -1;
    std::string names;
    for (LONG k = 0; k < count; ++k) {
      BSTR name = nullptr;
      c->GetCaptureDriverNameByIndex(k, &name);
      const std::string text = Text(name);
      names += (k == 0 ? "" : ", ") + text;
      if (text == config_.deviceName && args.device < 0) args.device = k;
    }
    if (args.device < 0) {
      error = who + "no device is named '" + config_.deviceName +
              "' (there are: " + (names.empty() ? "none" : names) + ")";
      return false;
    }
  } else {
    args.device = config_.deviceIndex;
  }
  // The profile is chosen before the device because it may change the target size, and the
  // device's capture size is then picked as the nearest to that target.
  FrameSize target = kUsualSize;
  if (!SelectProfile(c, args, "broadcast", target)) {
    error = who + "its profile cannot be used";
    return false;
  }
  if (!session_->SelectDevice(args, SizeRule::Nearest(target))) {
    error = who + "its device cannot be used";
    return false;
  }
  deviceName_ = session_->DeviceName();
  c->put_Brightness(config_.brightness);
  c->put_Contrast(config_.contrast);
  c->put_Gamma(config_.gamma);
  c->put_Desaturate(config_.desaturate ? VARIANT_TRUE : VARIANT_FALSE);
  c->put_ShowDateTime(config_.stamp ? VARIANT_TRUE : VARIANT_FALSE);
  c->put_JpegQuality(config_.jpegQuality);
  // The level is the module's; the interval and the enable are refused
  // once a broadcast runs, so they come first (the broadcast then ticks
  // once a second).
  c->put_MotionDetectionLevel(config_.motionLevel);
  c->put_MotionDetectionInterval(config_.motionInterval);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  if (!session_->StartPreview(deviceName_)) {
    error = who + "the preview of " + deviceName_ + " did not start";
    return false;
  }
  uint32_t address = INADDR_ANY;
  if (!config_.listen.empty()) {
    in_addr parsed{};
    inet_pton(AF_INET, config_.listen.c_str(), &parsed);
    address = ntohl(parsed.s_addr);
  }
  // The sink takes the process's listen address when it opens, so each
  // camera sets its own just before its start.
  KpSetNetworkListenAddress(address);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartBroadcast(config_.port, &ok);
  if (ok != VARIANT_TRUE) {
    // control_ is not set yet, so Stop would not end this preview; it has to be ended here.
    c->StopPreview();
    error = who + "the broadcast on port " + std::to_string(config_.port) +
            " did not start (the port may be in use, or the address not this machine's)";
    return false;
  }
  // Set only now that the broadcast runs: from here on control events are handled, Tick works, the
  // status says "broadcasting", and Stop knows it has a broadcast to end. The pointer is borrowed
  // from session_.
  control_ = c;
  url_ = "http://" +
         (config_.listen.empty() || config_.listen == "0.0.0.0" ? "127.0.0.1" : config_.listen) +
         ":" + std::to_string(config_.port) + "/";
  if (config_.clips) {
    // The ring reaches back past the ticks that confirm an event (once a
    // second while the broadcast runs) by the pre-event seconds.
    recorder_ =
        std::make_unique<ClipRecorder>(url_, config_.preSeconds + config_.motionStartTicks + 2.0);
    // Started after the broadcast, since it reads from url_. With 5 pre-event seconds and 3 start
    // ticks the ring holds 10 s: 8 s are needed when the event is confirmed, and 2 s are margin.
    recorder_->Start();
  }
  if (!config_.relay.empty()) {
    StreamRelay::Options relayOptions;
    relayOptions.from = url_;
    relayOptions.to = config_.relay;
    relay_ = std::make_unique<StreamRelay>(relayOptions);
    std::string relayError;
    if (!relay_->Start(relayError)) {
      Log("relay", EventFields().Text("state", "refused").Text("error", relayError));
      kp::Log(KP_LOG_ERROR, "%sthe relay to %s did not start: %s", who.c_str(),
              config_.relay.c_str(), relayError.c_str());
      // A relay that is refused does not fail the camera. With relay_ empty, Tick skips it and the
      // status shows it as "stopped".
      relay_.reset();
    }
  }
  const auto now = Clock::now();
  // All three are due at once, so the first Tick takes a snapshot and a timelapse still, where
  // these are configured, and applies the retention rule.
  nextSnapshot_ = now;
  nextTimelapse_ = now;
  nextRetention_ = now;
  Log("started", EventFields()
                     .Text("device", deviceName_)
                     .Integer("port", config_.port)
                     .Text("url", url_)
                     .Integer("width", session_->VideoSize().width)
                     .Integer("height", session_->VideoSize().height));
  kp::Log(KP_LOG_INFO, "camera '%s' broadcasts %s on %s", config_.name.c_str(), deviceName_.c_str(),
          url_.c_str());
  return true;
}

// Does nothing without a session, so calling it twice, or once more from the destructor, is
// harmless. After a Start that failed halfway, only the session is left to drop.
void ServeCamera::Stop() {
  if (session_ == nullptr) return;
  // The event is finished first, while the recorder can still end its clip and the end hook still
  // has the event's values.
  if (inEvent_) FinishEvent("the camera stopped");
  if (recorder_ != nullptr) {
    recorder_->Stop();
    // Stopping the recorder can complete the last clip, so its reports are taken after Stop and
    // before the reset; otherwise that clip would get neither its log line nor its hook.
    TakeClipReports();
    recorder_.reset();
  }
  if (relay_ != nullptr) {
    relay_->Stop();
    relay_.reset();
  }
  if (control_ != nullptr) {
    // The recorder and the relay are gone by now, so neither loses the stream it reads while still
    // running.
    control_->StopBroadcast();
    control_->StopPreview();
    Log("stopped", EventFields());
  }
  // Cleared before the session goes, because the pointer belongs to the session and must not be
  // used after it.
  control_ = nullptr;
  session_.reset();
}

void ServeCamera::OnControlEvent(DISPID dispid, int32_t value) {
  if (control_ == nullptr) return;
  if (dispid == DISPID_OnMotionDetected) {
    OnMotionTick(value != 0);
  } else if (dispid == DISPID_OnChangeClientCount) {
    // The count is asked from the control, as the addresses are, and kept in clients_ for the
    // status, which does not ask the control itself.
    LONG count = 0;
    control_->get_ClientCount(&count);
    std::string list;
    for (LONG k = 0; k < count; ++k) list += (k == 0 ? "" : ",") + ClientAddress(control_, k);
    clients_ = count;
    Log("clients", EventFields().Integer("count", count).Text("addresses", list));
    kp::Log(KP_LOG_INFO, "camera '%s': %d clients", config_.name.c_str(), static_cast<int>(count));
  }
}

// Counts consecutive ticks. With 3 start ticks, motion at seconds 10, 11 and 12 begins an event at
// 12 with firstMotion_ at 10; a quiet tick at 11 would have set the count back to 0. Once in an
// event, a motion tick clears the quiet count, so only an unbroken run of motionEndTicks quiet
// ticks ends it.
void ServeCamera::OnMotionTick(bool motion) {
  const Clock::time_point now = Clock::now();
  if (motion) {
    if (motionRun_ == 0) firstMotion_ = now;
    ++motionRun_;
    quietRun_ = 0;
    if (inEvent_) {
      // Each motion tick moves the clip's end on: with 10 post-event seconds, a tick at second 20
      // asks for footage up to second 31.
      if (recorder_ != nullptr)
        recorder_->ExtendClip(now + kTick + std::chrono::seconds(config_.postSeconds));
    } else if (motionRun_ >= config_.motionStartTicks) {
      BeginEvent(firstMotion_);
    }
    return;
  }
  motionRun_ = 0;
  if (!inEvent_) return;
  if (++quietRun_ >= config_.motionEndTicks) FinishEvent({});
}

void ServeCamera::BeginEvent(Clock::time_point firstMotion) {
  inEvent_ = true;
  quietRun_ = 0;
  // The number comes from a counter shared by the server's cameras, so two cameras do not use the
  // same one within a run.
  event_ = shared_.nextEvent++;
  const std::string stem = Folder() + "/" + FileStamp() + "-" + std::to_string(event_);
  eventStill_ = stem + ".jpg";
  eventClip_.clear();
  std::string refusal;
  if (recorder_ != nullptr) {
    // A negative figure means the free space is not known, and the clip is then recorded rather
    // than refused. Below the floor, retention runs first and the space is measured again, since
    // its rule knows only age and quota and may free nothing.
    int64_t free = FreeBytes(Folder());
    if (free >= 0 && free < config_.minFreeBytes) {
      EnforceRetentionNow();
      free = FreeBytes(Folder());
    }
    if (free >= 0 && free < config_.minFreeBytes) {
      // Shifting by 20 divides by 1048576, so the figures are whole megabytes, rounded down.
      refusal = "no clip: " + std::to_string(free >> 20) + " MB free, below the floor of " +
                std::to_string(config_.minFreeBytes >> 20) + " MB";
    } else {
      eventClip_ = stem + ".wmv";
      const Clock::time_point now = Clock::now();
      // With 5 seconds before and 10 after, first motion at second 10 and confirmation at 12, the
      // clip is asked for from second 4 to second 23.
      recorder_->OpenClip(event_, eventClip_,
                          firstMotion - kTick - std::chrono::seconds(config_.preSeconds),
                          now + kTick + std::chrono::seconds(config_.postSeconds));
    }
  }
  Log("start", EventFields().Integer("event", event_).Text("clip", eventClip_));
  kp::Log(KP_LOG_INFO, "camera '%s': event %lld starts", config_.name.c_str(),
          static_cast<long long>(event_));
  if (!refusal.empty()) {
    Log("error", EventFields().Integer("event", event_).Text("error", refusal));
    kp::Log(KP_LOG_WARNING, "camera '%s': %s", config_.name.c_str(), refusal.c_str());
  }
  // Taken before the start hook runs, so that KESTROVA_STILL names a saved file, or is empty when
  // saving failed.
  if (SaveStill(control_, eventStill_)) {
    Log("still", EventFields()
                     .Integer("event", event_)
                     .Text("still", eventStill_)
                     .Text("url", "/stills/" + config_.name + "/" + BaseName(eventStill_)));
  } else {
    Log("error", EventFields()
                     .Integer("event", event_)
                     .Text("error", "the still " + eventStill_ + " could not be saved"));
    eventStill_.clear();
  }
  RunHook("on_event_start", config_.onEventStart, {});
}

// Reached from a quiet run with an empty reason, or from Stop with one, which is then logged. Both
// counts go to 0, so a new event needs a full run of motion ticks again. The event's number and
// paths stay set, because the end hook reads them.
void ServeCamera::FinishEvent(const std::string& reason) {
  inEvent_ = false;
  motionRun_ = 0;
  quietRun_ = 0;
  if (recorder_ != nullptr) recorder_->EndClip();
  EventFields fields;
  fields.Integer("event", event_);
  if (!reason.empty()) fields.Text("reason", reason);
  Log("end", fields);
  kp::Log(KP_LOG_INFO, "camera '%s': event %lld ends", config_.name.c_str(),
          static_cast<long long>(event_));
  RunHook("on_event_end", config_.onEventEnd, {});
}

// The environment is built from the members event_, eventClip_ and eventStill_, so a caller must
// have them right beforehand. An empty command means the hook is not configured. A hook that does
// not start is logged and changes nothing else.
void ServeCamera::RunHook(const char* hook, const std::vector<std::string>& command,
                          HookEnvironment extra) {
  if (command.empty()) return;
  HookEnvironment environment = {
      {"KESTROVA_CAMERA", config_.name},
      {"KESTROVA_HOOK", hook},
      {"KESTROVA_EVENT", std::to_string(event_)},
      {"KESTROVA_TIME", IsoTime()},
      {"KESTROVA_DEVICE", deviceName_},
      {"KESTROVA_STREAM", url_},
      {"KESTROVA_CLIP", eventClip_},
      {"KESTROVA_STILL", eventStill_},
  };
  // A name in `extra` that is already set replaces that value instead of appearing twice; a new
  // name is appended.
  for (auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& entry : environment) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) environment.emplace_back(name, value);
  }
  std::string error;
  if (!shared_.hooks->Start(config_.name, hook, event_, command, environment, error)) {
    Log("error", EventFields().Integer("event", event_).Text("hook", hook).Text("error", error));
    kp::Log(KP_LOG_WARNING, "camera '%s': %s", config_.name.c_str(), error.c_str());
  }
}

void ServeCamera::TakeClipReports() {
  if (recorder_ == nullptr) return;
  for (ClipReport& report : recorder_->TakeReports()) {
    EventFields fields;
    fields.Integer("event", report.event)
        .Text("clip", report.path)
        .Flag("ok", report.ok)
        .Number("seconds", report.seconds)
        .Integer("bytes", report.bytes);
    if (!report.error.empty()) fields.Text("error", report.error);
    Log("clip", fields);
    if (!report.ok) {
      kp::Log(KP_LOG_WARNING, "camera '%s': the clip of event %lld: %s", config_.name.c_str(),
              static_cast<long long>(report.event), report.error.c_str());
    }
    // A report without a path has no file to tell of, so it is logged but runs no hook. A failed
    // clip that has a path still does.
    if (report.path.empty()) continue;
    // RunHook reads the event and the clip from the members, so they are lent the report's values
    // and put back afterwards; a current event would otherwise go on under an older number.
    const int64_t saved = event_;
    const std::string savedClip = eventClip_;
    // The hook is about the clip's own event, which may not be the latest.
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", report.seconds);
    event_ = report.event;
    eventClip_ = report.path;
    RunHook("on_clip_done", config_.onClipDone,
            {{"KESTROVA_CLIP_SECONDS", seconds},
             {"KESTROVA_CLIP_BYTES", std::to_string(report.bytes)}});
    event_ = saved;
    eventClip_ = savedClip;
    // A new clip may push the folder over its quota, so retention is made due now. Tick reads the
    // clock after taking the reports and therefore applies it in the same pass.
    nextRetention_ = Clock::now();
  }
}

void ServeCamera::EnforceRetentionNow() {
  const RetentionRule rule{config_.retentionDays, config_.quotaBytes};
  for (const std::string& removed :
       EnforceRetention(Folder(), rule, std::chrono::system_clock::now())) {
    Log("removed", EventFields().Text("file", removed));
  }
}

void ServeCamera::Tick() {
  if (control_ == nullptr) return;
  TakeClipReports();
  const Clock::time_point now = Clock::now();
  if (config_.snapshotEvery > 0 && now >= nextSnapshot_) {
    // Counted from now, not from the time that was due, so a late Tick causes no burst of catching
    // up: with a 10 s interval due at 100 but seen at 103, the next is at 113. It is set before
    // the still is saved, so a failure also waits a full interval.
    nextSnapshot_ = now + std::chrono::seconds(config_.snapshotEvery);
    // Written beside and renamed, so that the page never shows half a still.
    const std::string path = Folder() + "/snapshot.jpg";
    if (SaveStill(control_, path + ".new")) {
      std::rename((path + ".new").c_str(), path.c_str());
    }
  }
  if (config_.timelapseEvery > 0 && now >= nextTimelapse_) {
    nextTimelapse_ = now + std::chrono::seconds(config_.timelapseEvery);
    const std::string path = Folder() + "/timelapse/" + FileStamp() + ".jpg";
    if (!SaveStill(control_, path)) {
      Log("error",
          EventFields().Text("error", "the timelapse still " + path + " could not be saved"));
    }
  }
  if (now >= nextRetention_) {
    nextRetention_ = now + std::chrono::seconds(60);
    EnforceRetentionNow();
  }
  if (relay_ != nullptr) {
    const StreamRelay::Status status = relay_->State();
    const std::string phase = StreamRelay::PhaseName(status.phase);
    // Only a change of phase is logged, so a relay that stays down does not fill the log at each
    // Tick.
    if (phase != relayPhase_) {
      relayPhase_ = phase;
      EventFields fields;
      fields.Text("state", phase).Text("url", config_.relay);
      if (!status.lastError.empty()) fields.Text("error", status.lastError);
      Log("relay", fields);
    }
  }
}

std::string ServeCamera::StatusJson() const {
  std::string json =
      "{\"name\":" + kp::media::QuoteJson(config_.name) +
      ",\"device\":" + kp::media::QuoteJson(deviceName_) +
      ",\"port\":" + std::to_string(config_.port) + ",\"stream\":" + kp::media::QuoteJson(url_) +
      ",\"page\":\"/\",\"live\":\"/live.mjpg\"" +
      ",\"broadcasting\":" + (control_ != nullptr ? "true" : "false") +
      ",\"clients\":" + std::to_string(clients_) +
      ",\"clip_reader\":" + (recorder_ != nullptr && recorder_->Connected() ? "true" : "false") +
      ",\"motion\":" + (inEvent_ ? "true" : "false") +
      ",\"event\":" + std::to_string(inEvent_ ? event_ : 0) + ",\"relay\":";
  if (config_.relay.empty()) {
    json += "null";
  } else {
    // Stays "stopped" when a relay is configured but none exists: before Start, after Stop, or
    // when its start was refused. A null relay means that none is configured.
    std::string phase = "stopped";
    std::string lastError;
    if (relay_ != nullptr) {
      const StreamRelay::Status status = relay_->State();
      phase = StreamRelay::PhaseName(status.phase);
      lastError = status.lastError;
    }
    json += "{\"url\":" + kp::media::QuoteJson(config_.relay) +
            ",\"state\":" + kp::media::QuoteJson(phase) +
            ",\"error\":" + kp::media::QuoteJson(lastError) + "}";
  }
  return json + "}";
}

// Gives one table row. Configured names, the device's name and error texts are escaped, as they
// may hold any character; the port is plain digits and can go into the attributes unquoted.
std::string ServeCamera::StatusHtml() const {
  std::string relay = "none";
  if (!config_.relay.empty()) {
    relay = kp::media::EscapeHtml(config_.relay) + ": ";
    if (relay_ == nullptr) {
      relay += "stopped";
    } else {
      const StreamRelay::Status status = relay_->State();
      relay += StreamRelay::PhaseName(status.phase);
      if (!status.lastError.empty()) relay += " (" + kp::media::EscapeHtml(status.lastError) + ")";
    }
  }
  const std::string port = std::to_string(config_.port);
  return "<tr><td>" + kp::media::EscapeHtml(config_.name) + "</td><td>" +
         kp::media::EscapeHtml(deviceName_) + "</td><td><a class=live data-port=" + port +
         " data-path=\"/\" href=\"#\">page</a> " + "<a class=live data-port=" + port +
         " data-path=\"/live.mjpg\" href=\"#\">live.mjpg</a>" + "</td><td>" +
         (control_ != nullptr ? "yes" : "no") + "</td><td>" + std::to_string(clients_) +
         "</td><td>" + (inEvent_ ? "motion" : "quiet") + "</td><td>" + relay + "</td></tr>\n";
}

}  // namespace kestrova::host
