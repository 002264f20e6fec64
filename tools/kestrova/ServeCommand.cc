// kestrova serve: an unattended camera server. It reads its configuration
// (ServeConfig.h), runs one camera (ServeCamera.h) per [[camera]] table and
// the status page, and runs until SIGTERM or SIGINT, when every camera is
// stopped as it would be at its end: a clip being written is closed and
// readable. SIGHUP reads the file again; a file that is refused leaves the
// configuration in force running, and the refusal is logged. Everything
// that happens goes to the event log (DATA/events.jsonl) and, with its
// level, to the platform's log on standard error, which the journal takes.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Commands.h"
#include "Host.h"
#include "ServeCamera.h"
#include "ServeConfig.h"
#include "ServeEvents.h"
#include "ServeHooks.h"
#include "ServeStatus.h"
#include "Session.h"
#include "platform/log/Log.h"
#include "platform/win/Win.h"

namespace kestrova::host {
namespace {

// Written in a signal handler and read in the main loop, so it has the type that a handler may
// write. The reload itself allocates and logs, and therefore runs outside the handler.
volatile sig_atomic_t reloadAsked = 0;

void OnHangUp(int) { reloadAsked = 1; }

// Nothing to do here: the timer's message alone ends WaitMessage in Pump.
void WakeLoop(HWND, UINT, UINT_PTR, DWORD) {}

// An unknown name gives the info level and no error.
int LevelOf(const std::string& name) {
  if (name == "error") return KP_LOG_ERROR;
  if (name == "warning") return KP_LOG_WARNING;
  if (name == "debug") return KP_LOG_DEBUG;
  return KP_LOG_INFO;
}

// Dispatches the thread's messages (every camera's control and timers)
// for about `milliseconds`, or until interrupted.
void Pump(uint32_t milliseconds) {
  // The time is compared between waits, and WaitMessage blocks until a message comes. Serve's 50
  // ms timer supplies one, so a pump of 100 ms ends about one timer period late at worst, if no
  // handler takes longer.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!Host::Interrupted() && reloadAsked == 0 && std::chrono::steady_clock::now() < end) {
    MSG msg;
    // The queue is drained before the wait, so one wake serves whatever has gathered.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    WaitMessage();
  }
}

// Decides whether Reload leaves a camera running. The fields are compared one by one, so a new one
// in CameraConfig has to be added here too, or a reload that changes nothing else would keep the
// camera on its old value.
bool SameCamera(CameraConfig a, CameraConfig b) {
  a.line = b.line = 0;  // a table that only moved in the file is the same camera
  return a.name == b.name && a.deviceName == b.deviceName && a.deviceIndex == b.deviceIndex &&
         a.width == b.width && a.height == b.height && a.profile == b.profile && a.port == b.port &&
         a.listen == b.listen && a.brightness == b.brightness && a.contrast == b.contrast &&
         a.gamma == b.gamma && a.desaturate == b.desaturate && a.stamp == b.stamp &&
         a.jpegQuality == b.jpegQuality && a.motionLevel == b.motionLevel &&
         a.motionInterval == b.motionInterval && a.motionStartTicks == b.motionStartTicks &&
         a.motionEndTicks == b.motionEndTicks && a.clips == b.clips &&
         a.preSeconds == b.preSeconds && a.postSeconds == b.postSeconds &&
         a.snapshotEvery == b.snapshotEvery && a.timelapseEvery == b.timelapseEvery &&
         a.retentionDays == b.retentionDays && a.quotaBytes == b.quotaBytes &&
         a.minFreeBytes == b.minFreeBytes && a.relay == b.relay &&
         a.onEventStart == b.onEventStart && a.onEventEnd == b.onEventEnd &&
         a.onClipDone == b.onClipDone;
}

// Owns the event log, the hook runner, the status page and the cameras, and lends the first two to
// the cameras through shared_. The cameras hold a reference to shared_, so the object must stay
// where it is while they live.
class Server {
 public:
  Server(std::string module) { shared_.module = std::move(module); }
  ~Server() { StopAll(); }

  // The order matters: the log and the hook runner have to be in shared_ before a camera starts
  // and uses them. On false, what has already started runs on until StopAll, which Serve then
  // calls.
  bool Start(const ServeConfig& config, std::string& error) {
    config_ = config;
    // The environment variable, when set, wins over the level in the file; Reload follows the same
    // rule.
    if (std::getenv("KESTROVA_LOG") == nullptr) KpSetLogLevel(LevelOf(config_.logLevel));
    std::error_code ec;
    std::filesystem::create_directories(config_.dataDir, ec);
    if (ec) {
      error = "cannot make the data folder " + config_.dataDir + ": " + ec.message();
      return false;
    }
    shared_.dataDir = config_.dataDir;
    if (!log_.Open(config_.dataDir + "/events.jsonl", error)) return false;
    log_.SetKept(static_cast<size_t>(config_.lastEvents));
    shared_.log = &log_;
    hooks_ = std::make_unique<HookRunner>(std::chrono::seconds(config_.hookTimeout));
    // A borrowed pointer, which is why Reload sets a new timeout on this runner and does not
    // replace it.
    shared_.hooks = hooks_.get();
    if (config_.statusPort > 0 &&
        !status_.Start(config_.statusListen, config_.statusPort, config_.dataDir, error)) {
      return false;
    }
    for (const CameraConfig& camera : config_.cameras) {
      auto running = std::make_unique<ServeCamera>(camera, shared_);
      // One camera that fails ends the whole start, whereas Reload logs the failure and goes on
      // with the others. A camera enters cameras_ after it has started.
      if (!running->Start(error)) return false;
      cameras_.push_back(std::move(running));
    }
    log_.Write("", "server",
               EventFields()
                   .Text("state", "running")
                   .Text("config", config_.path)
                   .Integer("cameras", static_cast<int64_t>(cameras_.size())));
    kp::Log(KP_LOG_INFO, "serving %zu cameras from %s; status on %s:%d", cameras_.size(),
            config_.path.c_str(), config_.statusListen.c_str(), config_.statusPort);
    // Gives the page its content before the first Tick.
    Publish();
    return true;
  }

  // Compares the new file with the running cameras: equal ones run on untouched, the rest are
  // stopped, then new and changed ones are started. With A and B running and a file that holds A,
  // a changed B and C, A is kept, the old B is stopped, and the new B and C are started.
  void Reload() {
    ServeConfig next;
    std::string error;
    // Read into a separate object, so config_ is unchanged when the file is refused.
    if (!LoadServeConfig(config_.path, next, error)) {
      kp::Log(KP_LOG_ERROR, "the reload was refused, the configuration in force stays: %s",
              error.c_str());
      log_.Write("", "reload", EventFields().Flag("ok", false).Text("error", error));
      return;
    }
    if (next.dataDir != config_.dataDir || next.statusPort != config_.statusPort ||
        next.statusListen != config_.statusListen) {
      // These are where everything already written lives and where the
      // page is found: a restart moves them.
      kp::Log(KP_LOG_WARNING,
              "data_dir, status_port and status_listen change only with a restart; the rest "
              "is taken");
      // The old values are put back so that config_ still describes where the log and the page
      // really are.
      next.dataDir = config_.dataDir;
      next.statusPort = config_.statusPort;
      next.statusListen = config_.statusListen;
    }
    if (std::getenv("KESTROVA_LOG") == nullptr) KpSetLogLevel(LevelOf(next.logLevel));
    hooks_->SetTimeout(std::chrono::seconds(next.hookTimeout));
    log_.SetKept(static_cast<size_t>(next.lastEvents));
    std::vector<std::unique_ptr<ServeCamera>> kept;
    std::vector<const CameraConfig*> starting;
    for (const CameraConfig& camera : next.cameras) {
      bool same = false;
      for (auto& running : cameras_) {
        // A matched camera is moved out and leaves a null behind, so it cannot match a second
        // table and the stop loop passes it over.
        if (running != nullptr && SameCamera(running->Config(), camera)) {
          kept.push_back(std::move(running));
          same = true;
          break;
        }
      }
      if (!same) starting.push_back(&camera);
    }
    int changed = 0;
    for (auto& running : cameras_) {
      if (running == nullptr) continue;
      // Stopping comes before starting, because a changed camera may want the same device and port
      // as its old self.
      running->Stop();
      ++changed;
    }
    // Also destroys the stopped cameras, before their successors are made.
    cameras_ = std::move(kept);
    // The pointers in `starting` lead into next.cameras, so `next` has to stay as it is until this
    // loop is done.
    for (const CameraConfig* camera : starting) {
      auto running = std::make_unique<ServeCamera>(*camera, shared_);
      // A camera that fails here is tried again at the next reload, even with an unchanged file,
      // since the comparison is with the running cameras and not with config_.
      if (!running->Start(error)) {
        kp::Log(KP_LOG_ERROR, "%s", error.c_str());
        log_.Write(camera->name, "error", EventFields().Text("error", error));
        continue;
      }
      cameras_.push_back(std::move(running));
    }
    config_ = std::move(next);
    log_.Write("", "reload",
               EventFields()
                   .Flag("ok", true)
                   .Integer("stopped", changed)
                   .Integer("started", static_cast<int64_t>(starting.size())));
    kp::Log(KP_LOG_INFO, "the configuration was read again: %d cameras stopped, %zu started",
            changed, starting.size());
  }

  void Tick() {
    for (auto& camera : cameras_) camera->Tick();
    for (const HookOutcome& outcome : hooks_->Poll()) {
      EventFields fields;
      fields.Integer("event", outcome.event)
          .Text("hook", outcome.hook)
          .Integer("pid", outcome.pid)
          .Integer("status", outcome.status)
          .Flag("killed", outcome.killed);
      log_.Write(outcome.camera, "hook", fields);
      // Tested before the status, so a hook that ran out of time gives one warning and not a
      // second for its status.
      if (outcome.killed) {
        kp::Log(KP_LOG_WARNING, "camera '%s': the hook %s ran past %d s and was killed",
                outcome.camera.c_str(), outcome.hook.c_str(), config_.hookTimeout);
      } else if (outcome.status != 0) {
        kp::Log(KP_LOG_WARNING, "camera '%s': the hook %s ended with status %d",
                outcome.camera.c_str(), outcome.hook.c_str(), outcome.status);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Serve calls Tick about every 100 ms, but the page is rebuilt at most twice a second, roughly
    // on one turn in five. nextPublish_ starts at the clock's epoch, so the first Tick publishes.
    if (now >= nextPublish_) {
      nextPublish_ = now + std::chrono::milliseconds(500);
      Publish();
    }
  }

  // Runs from Serve and again from the destructor; the second time cameras_ is empty. The log is
  // left alone, which lets Serve write its last line afterwards.
  void StopAll() {
    for (auto& camera : cameras_) camera->Stop();
    cameras_.clear();
    status_.Stop();
  }

  EventLog& Events() { return log_; }

 private:
  // Builds the JSON answer and the page as finished strings from the same state and hands both
  // over together, so serving them needs no look into the cameras.
  void Publish() {
    std::string cameras = "[";
    std::string rows;
    for (size_t k = 0; k < cameras_.size(); ++k) {
      cameras += (k == 0 ? "" : ",") + cameras_[k]->StatusJson();
      rows += cameras_[k]->StatusHtml();
    }
    cameras += "]";
    const std::string json = "{\"time\":" + kp::media::QuoteJson(IsoTime()) +
                             ",\"cameras\":" + cameras + ",\"events\":" + log_.RecentJson() + "}\n";
    std::string events;
    const auto& recent = log_.Recent();
    // The list is walked backwards, so the last entry of the log heads the page.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      std::string line = *it;
      // The line is JSON; the page shows it as text, with the still beside it.
      std::string text;
      // These two are what could open a tag or an entity in text between tags. Going character by
      // character keeps the & of an inserted entity from being escaped again.
      for (const char c : line) {
        if (c == '<') {
          text += "&lt;";
        } else if (c == '&') {
          text += "&amp;";
        } else {
          text += c;
        }
      }
      std::string image;
      const size_t at = line.find("\"url\":\"/stills/");
      if (at != std::string::npos) {
        // The 7 skips "url":" with its three quotes, so `start` is at the slash:
        // "url":"/stills/a/1.jpg" gives the image source /stills/a/1.jpg.
        const size_t start = at + 7;
        const size_t end = line.find('"', start);
        image = "<img src=\"" + line.substr(start, end - start) + "\" width=160> ";
      }
      events += "<li>" + image + "<code>" + text + "</code></li>\n";
    }
    // The page reloads itself after 5 s. The rows come from StatusHtml and have to match the seven
    // columns headed here. The script completes the live links in the browser, where the host name
    // by which the server was reached is known; port and path come from the link's data
    // attributes.
    const std::string html =
        "<!doctype html>\n<html><head><meta charset=utf-8><title>Kestrova</title>"
        "<meta http-equiv=refresh content=5>"
        "<style>body{font-family:sans-serif}td,th{padding:2px 8px;text-align:left}"
        "li{margin:4px 0}</style></head><body>\n<h1>Kestrova</h1>\n"
        "<table><tr><th>camera</th><th>device</th><th>live</th><th>broadcast</th>"
        "<th>clients</th><th>motion</th><th>relay</th></tr>\n" +
        rows + "</table>\n<h2>Last events</h2>\n<ul>\n" + events +
        "</ul>\n<p><a href=\"/api/events\">/api/events</a></p>\n"
        "<script>for(const a of document.querySelectorAll('a.live'))a.href=location.protocol+"
        "'//'+location.hostname+':'+a.dataset.port+a.dataset.path;</script>\n</body></html>\n";
    status_.Publish(json, html);
  }

  ServeConfig config_;
  ServeShared shared_;
  EventLog log_;
  std::unique_ptr<HookRunner> hooks_;
  StatusServer status_;
  std::vector<std::unique_ptr<ServeCamera>> cameras_;
  std::chrono::steady_clock::time_point nextPublish_{};
};

}  // namespace

// The configuration is loaded before anything starts, so a bad file ends the command at once. The
// main loop then alternates between dispatching messages and the server's Tick until it is
// interrupted.
int Serve(const Arguments& args) {
  ServeConfig config;
  std::string error;
  if (!LoadServeConfig(args.config, config, error)) return Fail(error);
  struct sigaction action {};
  action.sa_handler = &OnHangUp;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
  // A hook that ends is reaped by the server; a client that goes away
  // mid-answer is no reason to stop.
  signal(SIGPIPE, SIG_IGN);
  Server server(args.module);
  if (!server.Start(config, error)) {
    server.StopAll();
    return Fail(error);
  }
  // The thread timer wakes the pump now and then, so that it sees a signal.
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, &WakeLoop);
  while (!Host::Interrupted()) {
    Pump(100);
    if (reloadAsked != 0) {
      // Cleared before the reload, so that a SIGHUP arriving while it runs leads to another one.
      reloadAsked = 0;
      server.Reload();
    }
    server.Tick();
  }
  if (timer != 0) KillTimer(nullptr, timer);
  server.StopAll();
  // Written after the cameras have stopped, so it follows whatever they log while stopping.
  server.Events().Write("", "server", EventFields().Text("state", "stopped"));
  kp::Log(KP_LOG_INFO, "the server stopped");
  return 0;
}

}  // namespace kestrova::host
