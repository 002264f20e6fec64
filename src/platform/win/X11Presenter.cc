// The X11 presenter: a thread of its own with the process's one connection
// to the X server. Other threads only queue commands for it (the window
// manager's notifications, the host's parent changes, sync requests) and
// wake it; the thread itself creates, moves and destroys the X windows,
// composes the windows whose pictures changed and pushes them, and turns
// the server's events into messages posted to the windows.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/Clipboard.h"
#include "platform/win/Composer.h"
#include "platform/win/DisplayChanges.h"
#include "platform/win/Presenter.h"
#include "platform/win/WindowManager.h"
#include "platform/win/WindowObserver.h"
#include "platform/win/X11Clipboard.h"

// Xlib last: its macros (None, Bool, Status, Success) would otherwise reach
// our own headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace kp::win {
namespace {

using Clock = std::chrono::steady_clock;

// At most this often a window's picture is pushed.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
constexpr auto kSyncTimeout = std::chrono::seconds(10);

// The byte order of our pixels in memory, which Xlib converts from when the
// server's differs.
constexpr int kHostByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;

struct Command {
  enum class Kind { kCreated, kChanged, kDestroyed, kSetParent };
  Kind kind;
  HWND hwnd;
  bool fromPresenter = false;
  ::Window parent = 0;
  bool followParent = false;
  uint64_t ticket = 0;  // for kSetParent: where the answer goes
};

// What the presenter thread knows of one shown window.
struct Shown {
  HWND hwnd = nullptr;
  ::Window xwindow = 0;
  ::Window parent = 0;  // 0: the root window
  bool followParent = false;
  int xWidth = 1;  // the X window's size as last requested or reported
  int xHeight = 1;
  bool mapped = false;
  bool gone = false;         // the X window was destroyed by the server
  bool closePosted = false;  // WM_CLOSE was posted once
  bool needsPush = true;
  // The picture's buffer: a shared-memory segment, or memory of our own.
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  std::vector<uint32_t> memory;
};

class X11Presenter final : public WindowObserver {
 public:
  static X11Presenter& Instance() {
    // Never destroyed: the window manager may notify it during exit.
    static auto* presenter = new X11Presenter;
    return *presenter;
  }

  bool Start(const char* displayName) EXCLUDES(mutex_);
  void Stop() EXCLUDES(mutex_);
  bool Running() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return running_;
  }
  bool Sync() EXCLUDES(mutex_);
  bool SetParent(HWND hwnd, ::Window parent, bool follow) EXCLUDES(mutex_);
  unsigned long XWindowOf(HWND hwnd) EXCLUDES(mutex_);

  void TopLevelCreated(HWND hwnd) override { Queue(Command{Command::Kind::kCreated, hwnd}); }
  void TopLevelChanged(HWND hwnd, bool fromPresenter) override {
    Command c{Command::Kind::kChanged, hwnd};
    c.fromPresenter = fromPresenter;
    Queue(c);
  }
  void TopLevelDestroyed(HWND hwnd) override { Queue(Command{Command::Kind::kDestroyed, hwnd}); }

 private:
  X11Presenter() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  static int OnError(Display* display, XErrorEvent* event);
  static void OnConnectionLost(Display* display, void* self);

  void Queue(const Command& command) EXCLUDES(mutex_);
  void Wake();
  uint64_t NextTicket() REQUIRES(mutex_) { return ++lastTicket_; }
  // Waits for the thread to answer ticket; false on a stop or a timeout.
  bool AwaitAnswer(MutexLock& lock, uint64_t ticket, bool& answer) REQUIRES(mutex_);

  // The presenter thread.
  void Run(std::string displayName, uint64_t startTicket);
  bool OpenDisplay(const std::string& displayName);
  void CloseDisplay();
  void Process(const Command& command);
  void Create(HWND hwnd);
  void Update(HWND hwnd, bool fromPresenter);
  void Destroy(HWND hwnd);
  bool Reparent(HWND hwnd, ::Window parent, bool follow);
  void HandleEvents();
  void Handle(const XEvent& event);
  void PostClose(Shown& shown);
  void PushAll(bool force);
  void Push(Shown& shown);
  bool EnsureImage(Shown& shown, int width, int height);
  void FreeImage(Shown& shown);
  void ForgetWindow(Shown& shown);
  // Runs the requests queued so far and answers whether any of them failed.
  bool Trapped();
  void Publish(HWND hwnd, ::Window xwindow) EXCLUDES(mutex_);
  Shown* Find(::Window xwindow);

  Mutex mutex_{kX11PresenterLockLevel};
  std::condition_variable answered_;
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
  std::deque<Command> commands_ GUARDED_BY(mutex_);
  uint64_t lastTicket_ GUARDED_BY(mutex_) = 0;
  uint64_t syncAsked_ GUARDED_BY(mutex_) = 0;
  uint64_t syncDone_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<uint64_t, bool> answers_ GUARDED_BY(mutex_);
  std::unordered_map<HWND, ::Window> published_ GUARDED_BY(mutex_);
  // An eventfd that wakes the thread; never closed, since DisplayChanges
  // may write to it at any moment.
  const int wakeFd_;

  // Only the presenter thread touches these.
  Display* display_ = nullptr;
  int screen_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  ::Window root_ = 0;
  GC gc_ = nullptr;
  Atom wmProtocols_ = 0;
  Atom wmDeleteWindow_ = 0;
  Atom xembedInfo_ = 0;
  bool shmAvailable_ = false;
  bool connectionLost_ = false;
  int lastError_ = 0;
  std::unordered_map<HWND, Shown> shown_;
  // The process's clipboard as the display's CLIPBOARD selection.
  std::unique_ptr<X11Clipboard> clipboard_;
  Composer composer_;
  uint64_t shownEpoch_ = 0;
  Clock::time_point lastPush_{};
};

XErrorHandler previousErrorHandler = nullptr;

int X11Presenter::OnError(Display* display, XErrorEvent* event) {
  X11Presenter& self = Instance();
  // Errors on the host's own connections are the host's business.
  if (display != self.display_) {
    return previousErrorHandler != nullptr ? previousErrorHandler(display, event) : 0;
  }
  self.lastError_ = event->error_code;
  return 0;
}

void X11Presenter::OnConnectionLost(Display*, void* self) {
  // Returning instead of exiting leaves the connection dead; the thread sees
  // the flag and stops presenting.
  static_cast<X11Presenter*>(self)->connectionLost_ = true;
}

void X11Presenter::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

void X11Presenter::Queue(const Command& command) {
  {
    MutexLock lock(mutex_);
    if (!running_ || stopping_) return;
    commands_.push_back(command);
  }
  Wake();
}

bool X11Presenter::AwaitAnswer(MutexLock& lock, uint64_t ticket, bool& answer) {
  const auto deadline = Clock::now() + kSyncTimeout;
  while (running_ && answers_.find(ticket) == answers_.end()) {
    if (answered_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) break;
  }
  auto it = answers_.find(ticket);
  if (it == answers_.end()) return false;
  answer = it->second;
  answers_.erase(it);
  return true;
}

bool X11Presenter::Start(const char* displayName) {
  if (wakeFd_ < 0) return false;
  MutexLock lock(mutex_);
  if (running_) return false;
  const char* name = displayName != nullptr ? displayName : std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return false;
  // A thread left over from a presenter that failed to start, or that lost
  // its connection, is finished; it is joined before the next starts.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  stopping_ = false;
  const uint64_t ticket = NextTicket();
  thread_ = std::thread(&X11Presenter::Run, this, std::string(name), ticket);
  bool opened = false;
  AwaitAnswer(lock, ticket, opened);
  return opened && running_;
}

void X11Presenter::Stop() {
  std::thread finished;
  {
    MutexLock lock(mutex_);
    if (!thread_.joinable()) return;
    // Stop from the presenter thread itself cannot join; nothing calls it
    // there, since the thread never runs window procedures.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    stopping_ = true;
    finished = std::move(thread_);
  }
  Wake();
  finished.join();
}

bool X11Presenter::Sync() {
  MutexLock lock(mutex_);
  if (!running_) return false;
  const uint64_t ticket = ++syncAsked_;
  Wake();
  const auto deadline = Clock::now() + kSyncTimeout;
  while (running_ && syncDone_ < ticket) {
    if (answered_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) return false;
  }
  return running_ && syncDone_ >= ticket;
}

bool X11Presenter::SetParent(HWND hwnd, ::Window parent, bool follow) {
  MutexLock lock(mutex_);
  if (!running_ || stopping_) return false;
  Command c{Command::Kind::kSetParent, hwnd};
  c.parent = parent;
  c.followParent = follow;
  c.ticket = NextTicket();
  commands_.push_back(c);
  Wake();
  bool answer = false;
  return AwaitAnswer(lock, c.ticket, answer) && answer;
}

unsigned long X11Presenter::XWindowOf(HWND hwnd) {
  if (!Sync()) return 0;
  MutexLock lock(mutex_);
  auto it = published_.find(hwnd);
  return it == published_.end() ? 0 : it->second;
}

void X11Presenter::Publish(HWND hwnd, ::Window xwindow) {
  MutexLock lock(mutex_);
  if (xwindow == 0) {
    published_.erase(hwnd);
  } else {
    published_[hwnd] = xwindow;
  }
}

bool X11Presenter::Trapped() {
  lastError_ = 0;
  XSync(display_, False);
  return lastError_ != 0;
}

bool X11Presenter::OpenDisplay(const std::string& displayName) {
  display_ = XOpenDisplay(displayName.c_str());
  if (display_ == nullptr) return false;
  XSetIOErrorExitHandler(display_, &X11Presenter::OnConnectionLost, this);
  static std::once_flag installed;
  std::call_once(installed,
                 [] { previousErrorHandler = XSetErrorHandler(&X11Presenter::OnError); });
  screen_ = DefaultScreen(display_);
  visual_ = DefaultVisual(display_, screen_);
  depth_ = DefaultDepth(display_, screen_);
  root_ = RootWindow(display_, screen_);
  // Our pixels are 0x00RRGGBB in 32 bits; a visual that stores them so is
  // all this presenter draws on.
  int bitsPerPixel = 0;
  int formats = 0;
  if (XPixmapFormatValues* list = XListPixmapFormats(display_, &formats)) {
    for (int i = 0; i < formats; ++i) {
      if (list[i].depth == depth_) bitsPerPixel = list[i].bits_per_pixel;
    }
    XFree(list);
  }
  if (visual_->c_class != TrueColor || depth_ != 24 || bitsPerPixel != 32 ||
      visual_->red_mask != 0xFF0000 || visual_->green_mask != 0xFF00 ||
      visual_->blue_mask != 0xFF) {
    CloseDisplay();
    return false;
  }
  gc_ = XCreateGC(display_, root_, 0, nullptr);
  wmProtocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  wmDeleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  xembedInfo_ = XInternAtom(display_, "_XEMBED_INFO", False);
  shmAvailable_ = XShmQueryExtension(display_) == True;
  clipboard_ = std::make_unique<X11Clipboard>(display_);
  return true;
}

void X11Presenter::CloseDisplay() {
  if (display_ == nullptr) return;
  if (clipboard_ != nullptr) {
    if (connectionLost_) {
      clipboard_->Abandon();
    } else {
      // Our selection ends with the connection; the display's clipboard
      // manager, if one runs, keeps the content for the other programs.
      clipboard_->HandOver();
    }
  }
  clipboard_.reset();
  if (!connectionLost_) {
    for (auto& [hwnd, shown] : shown_) {
      FreeImage(shown);
      if (!shown.gone) XDestroyWindow(display_, shown.xwindow);
    }
    if (gc_ != nullptr) XFreeGC(display_, gc_);
    XSync(display_, False);
    XCloseDisplay(display_);
  } else {
    // The connection is dead: the server has dropped our windows, and Xlib
    // can free nothing over it. The segments still go.
    for (auto& [hwnd, shown] : shown_) {
      if (shown.shared) shmdt(shown.shm.shmaddr);
    }
  }
  for (auto& [hwnd, shown] : shown_) Publish(hwnd, 0);
  shown_.clear();
  gc_ = nullptr;
  display_ = nullptr;
}

void X11Presenter::Run(std::string displayName, uint64_t startTicket) {
  pthread_setname_np(pthread_self(), "kp-x11-present");
  const bool opened = OpenDisplay(displayName);
  {
    MutexLock lock(mutex_);
    answers_[startTicket] = opened;
    if (!opened) running_ = false;
  }
  answered_.notify_all();
  if (!opened) return;

  WindowManager& manager = WindowManager::Instance();
  manager.SetObserver(this);
  DisplayChanges::Instance().SetWaker(wakeFd_);
  Clipboard::Instance().SetWaker(wakeFd_);
  // Windows made before the start are shown too; one created meanwhile is
  // announced twice, which Create ignores.
  for (HWND hwnd : manager.TopLevelWindows()) Create(hwnd);

  const int xfd = ConnectionNumber(display_);
  for (;;) {
    uint64_t drained = 0;
    while (read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    std::deque<Command> commands;
    uint64_t syncAsked = 0;
    bool stopping = false;
    {
      MutexLock lock(mutex_);
      commands.swap(commands_);
      syncAsked = syncAsked_;
      stopping = stopping_;
    }
    if (stopping || connectionLost_) break;
    for (const Command& c : commands) Process(c);
    clipboard_->Update();
    HandleEvents();
    const uint64_t epoch = DisplayChanges::Instance().Epoch();
    const bool syncing = syncAsked > 0 && [&] {
      MutexLock lock(mutex_);
      return syncDone_ < syncAsked;
    }();
    const auto now = Clock::now();
    const bool changed =
        epoch != shownEpoch_ ||
        std::any_of(shown_.begin(), shown_.end(), [](const auto& e) { return e.second.needsPush; });
    if (syncing || (changed && now - lastPush_ >= kFrameInterval)) {
      const bool everything = syncing || epoch != shownEpoch_;
      shownEpoch_ = epoch;
      PushAll(everything);
      lastPush_ = now;
      // The server's round trip: the pictures are on the screen, the shared
      // segments free to be drawn into again, and every event the server
      // sent before it is read.
      XSync(display_, False);
      HandleEvents();
      if (syncing) {
        {
          MutexLock lock(mutex_);
          syncDone_ = std::max(syncDone_, syncAsked);
        }
        answered_.notify_all();
      }
    }
    if (connectionLost_) break;
    // How long to sleep: until the next frame may go when something is
    // waiting, else until woken.
    int timeout = -1;
    const bool waiting =
        DisplayChanges::Instance().Epoch() != shownEpoch_ ||
        std::any_of(shown_.begin(), shown_.end(), [](const auto& e) { return e.second.needsPush; });
    if (waiting) {
      const auto left = kFrameInterval - (Clock::now() - lastPush_);
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    } else {
      DisplayChanges::Instance().Arm();
      if (DisplayChanges::Instance().Epoch() != shownEpoch_) timeout = 0;
    }
    // A clipboard transfer that stalls is dropped on time.
    if (auto next = clipboard_->Expire(Clock::now())) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      const int until = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    XFlush(display_);
    if (XPending(display_) > 0) continue;
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    poll(fds, 2, timeout);
  }

  manager.SetObserver(nullptr);
  CloseDisplay();
  {
    MutexLock lock(mutex_);
    running_ = false;
    stopping_ = false;
    commands_.clear();
  }
  answered_.notify_all();
}

void X11Presenter::Process(const Command& command) {
  switch (command.kind) {
    case Command::Kind::kCreated: Create(command.hwnd); break;
    case Command::Kind::kChanged: Update(command.hwnd, command.fromPresenter); break;
    case Command::Kind::kDestroyed: Destroy(command.hwnd); break;
    case Command::Kind::kSetParent: {
      const bool ok = Reparent(command.hwnd, command.parent, command.followParent);
      {
        MutexLock lock(mutex_);
        answers_[command.ticket] = ok;
      }
      answered_.notify_all();
      break;
    }
  }
}

void X11Presenter::Create(HWND hwnd) {
  WindowManager& manager = WindowManager::Instance();
  if (shown_.count(hwnd) != 0 || manager.Parent(hwnd) != nullptr) return;
  auto size = manager.ClientSize(hwnd);
  auto origin = manager.ScreenOrigin(hwnd);
  if (!size || !origin) return;
  Shown shown;
  shown.hwnd = hwnd;
  // X has no windows of no pixels; such a window is shown 1 x 1.
  shown.xWidth = std::clamp<int>(size->cx, 1, 32767);
  shown.xHeight = std::clamp<int>(size->cy, 1, 32767);
  XSetWindowAttributes attributes{};
  // No background: the server leaves exposed areas alone until we push,
  // which avoids a flash of colour on every resize.
  attributes.background_pixmap = None;
  attributes.border_pixel = 0;
  attributes.colormap = DefaultColormap(display_, screen_);
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  const int x = std::clamp<int>(origin->x, -32768, 32767);
  const int y = std::clamp<int>(origin->y, -32768, 32767);
  shown.xwindow =
      XCreateWindow(display_, root_, x, y, static_cast<unsigned>(shown.xWidth),
                    static_cast<unsigned>(shown.xHeight), 0, depth_, InputOutput, visual_,
                    CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask, &attributes);
  XSetWMProtocols(display_, shown.xwindow, &wmDeleteWindow_, 1);
  char title[256];
  GetWindowText(hwnd, title, sizeof title);
  XStoreName(display_, shown.xwindow, title);
  if (manager.IsVisible(hwnd)) {
    XMapWindow(display_, shown.xwindow);
    shown.mapped = true;
  }
  Publish(hwnd, shown.xwindow);
  shown_.emplace(hwnd, std::move(shown));
}

void X11Presenter::Update(HWND hwnd, bool fromPresenter) {
  auto it = shown_.find(hwnd);
  if (it == shown_.end() || it->second.gone) return;
  Shown& shown = it->second;
  WindowManager& manager = WindowManager::Instance();
  auto size = manager.ClientSize(hwnd);
  if (!size) return;
  const int width = std::clamp<int>(size->cx, 1, 32767);
  const int height = std::clamp<int>(size->cy, 1, 32767);
  // A size that came from the display is the X window's already (or an
  // older one, whose newer successor is on its way); sending it back would
  // undo the display's later resizes. A window that follows its parent takes
  // its size from the parent alone: a change of ours still on its way here
  // may be older than the parent's latest size.
  if (!fromPresenter && !shown.followParent && (width != shown.xWidth || height != shown.xHeight)) {
    XResizeWindow(display_, shown.xwindow, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    shown.xWidth = width;
    shown.xHeight = height;
  }
  const bool visible = manager.IsVisible(hwnd);
  if (visible && !shown.mapped) {
    XMapWindow(display_, shown.xwindow);
  } else if (!visible && shown.mapped) {
    XUnmapWindow(display_, shown.xwindow);
  }
  shown.mapped = visible;
  shown.needsPush = true;
}

void X11Presenter::ForgetWindow(Shown& shown) {
  FreeImage(shown);
  if (!shown.gone) XDestroyWindow(display_, shown.xwindow);
  Publish(shown.hwnd, 0);
}

void X11Presenter::Destroy(HWND hwnd) {
  auto it = shown_.find(hwnd);
  if (it == shown_.end()) return;
  ForgetWindow(it->second);
  shown_.erase(it);
}

bool X11Presenter::Reparent(HWND hwnd, ::Window parent, bool follow) {
  auto it = shown_.find(hwnd);
  if (it == shown_.end() || it->second.gone) return false;
  Shown& shown = it->second;
  const ::Window target = parent != 0 ? parent : root_;
  XWindowAttributes attributes{};
  // Errors of earlier requests are collected first, so that only this
  // request's answer tells whether the parent exists.
  Trapped();
  lastError_ = 0;
  const bool exists = XGetWindowAttributes(display_, target, &attributes) != 0;
  if (!exists || lastError_ != 0) return false;
  auto origin = WindowManager::Instance().ScreenOrigin(hwnd);
  int x = origin ? std::clamp<int>(origin->x, -32768, 32767) : 0;
  int y = origin ? std::clamp<int>(origin->y, -32768, 32767) : 0;
  if (shown.parent != 0 && shown.parent != target) {
    // The old parent's events are no longer ours to watch.
    XSelectInput(display_, shown.parent, NoEventMask);
  }
  shown.parent = parent;
  shown.followParent = follow && parent != 0;
  if (parent != 0) {
    // A parent of another client: its destruction closes the window, and
    // with follow its resizes resize it.
    XSelectInput(display_, parent, StructureNotifyMask);
    // Version 0 of the embedding protocol, mapped: what a GtkSocket reads
    // from the windows it holds.
    const long info[2] = {0, 1};
    XChangeProperty(display_, shown.xwindow, xembedInfo_, xembedInfo_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
  } else {
    XDeleteProperty(display_, shown.xwindow, xembedInfo_);
  }
  if (shown.followParent) x = y = 0;
  XReparentWindow(display_, shown.xwindow, target, x, y);
  if (shown.followParent) {
    const int width = std::clamp(attributes.width, 1, 32767);
    const int height = std::clamp(attributes.height, 1, 32767);
    XResizeWindow(display_, shown.xwindow, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    shown.xWidth = width;
    shown.xHeight = height;
    // The window learns its size now rather than from the ConfigureNotify,
    // which the server may send after other changes of ours.
    PostMessage(shown.hwnd, WM_KP_PRESENTED_SIZE, static_cast<WPARAM>(width),
                static_cast<LPARAM>(height));
  }
  // Reparenting unmaps a mapped window and maps it again; the picture is
  // pushed anew either way.
  shown.needsPush = true;
  return !Trapped();
}

Shown* X11Presenter::Find(::Window xwindow) {
  for (auto& [hwnd, shown] : shown_) {
    if (shown.xwindow == xwindow) return &shown;
  }
  return nullptr;
}

void X11Presenter::PostClose(Shown& shown) {
  if (shown.closePosted) return;
  shown.closePosted = true;
  PostMessage(shown.hwnd, WM_CLOSE, 0, 0);
}

void X11Presenter::HandleEvents() {
  while (!connectionLost_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    Handle(event);
  }
}

void X11Presenter::Handle(const XEvent& event) {
  if (clipboard_ != nullptr && clipboard_->Handle(event)) return;
  switch (event.type) {
    case Expose:
      if (event.xexpose.count == 0) {
        if (Shown* shown = Find(event.xexpose.window)) shown->needsPush = true;
      }
      break;
    case ConfigureNotify: {
      const XConfigureEvent& e = event.xconfigure;
      if (Shown* shown = Find(e.window)) {
        shown->xWidth = e.width;
        shown->xHeight = e.height;
        auto size = WindowManager::Instance().ClientSize(shown->hwnd);
        if (size && (size->cx != e.width || size->cy != e.height)) {
          PostMessage(shown->hwnd, WM_KP_PRESENTED_SIZE, static_cast<WPARAM>(e.width),
                      static_cast<LPARAM>(e.height));
        }
        shown->needsPush = true;
        break;
      }
      // A parent that the window follows.
      for (auto& [hwnd, shown] : shown_) {
        if (shown.parent == e.window && shown.followParent && !shown.gone) {
          XResizeWindow(display_, shown.xwindow, static_cast<unsigned>(std::max(e.width, 1)),
                        static_cast<unsigned>(std::max(e.height, 1)));
        }
      }
      break;
    }
    case DestroyNotify: {
      const ::Window gone = event.xdestroywindow.window;
      for (auto& [hwnd, shown] : shown_) {
        if (shown.xwindow == gone) {
          shown.gone = true;
          FreeImage(shown);
          Publish(hwnd, 0);
          PostClose(shown);
        } else if (shown.parent == gone) {
          PostClose(shown);
        }
      }
      break;
    }
    case ClientMessage:
      if (event.xclient.message_type == wmProtocols_ &&
          static_cast<Atom>(event.xclient.data.l[0]) == wmDeleteWindow_) {
        if (Shown* shown = Find(event.xclient.window)) {
          // A second close from the display is a second request.
          shown->closePosted = false;
          PostClose(*shown);
        }
      }
      break;
    default: break;
  }
}

void X11Presenter::PushAll(bool force) {
  for (auto& [hwnd, shown] : shown_) {
    if (force || shown.needsPush) Push(shown);
  }
}

void X11Presenter::Push(Shown& shown) {
  shown.needsPush = false;
  if (shown.gone || !shown.mapped) return;
  auto size = WindowManager::Instance().ClientSize(shown.hwnd);
  if (!size || size->cx <= 0 || size->cy <= 0) return;
  const int width = std::min<int>(size->cx, 32767);
  const int height = std::min<int>(size->cy, 32767);
  if (!EnsureImage(shown, width, height)) return;
  auto* pixels = reinterpret_cast<uint32_t*>(shown.image->data);
  if (!composer_.Compose(shown.hwnd, pixels, width, height, shown.image->bytes_per_line / 4)) {
    return;
  }
  if (shown.shared) {
    XShmPutImage(display_, shown.xwindow, gc_, shown.image, 0, 0, 0, 0,
                 static_cast<unsigned>(width), static_cast<unsigned>(height), False);
  } else {
    XPutImage(display_, shown.xwindow, gc_, shown.image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
  }
}

bool X11Presenter::EnsureImage(Shown& shown, int width, int height) {
  if (shown.image != nullptr && shown.image->width == width && shown.image->height == height) {
    return true;
  }
  FreeImage(shown);
  if (shmAvailable_) {
    XImage* image =
        XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                        &shown.shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image != nullptr) {
      const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height);
      shown.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      void* address = shown.shm.shmid >= 0 ? shmat(shown.shm.shmid, nullptr, 0) : nullptr;
      if (address != nullptr && address != reinterpret_cast<void*>(-1)) {
        shown.shm.shmaddr = image->data = static_cast<char*>(address);
        shown.shm.readOnly = False;
        XShmAttach(display_, &shown.shm);
        const bool refused = Trapped();
        // Marked for removal now: it goes when both sides have detached,
        // even if this process dies.
        shmctl(shown.shm.shmid, IPC_RMID, nullptr);
        if (!refused) {
          shown.image = image;
          shown.shared = true;
          return true;
        }
        // A server that cannot reach our memory (a remote display): plain
        // image requests from now on.
        shmdt(address);
        shmAvailable_ = false;
      } else if (shown.shm.shmid >= 0) {
        shmctl(shown.shm.shmid, IPC_RMID, nullptr);
      }
      image->data = nullptr;
      XDestroyImage(image);
      shown.shm = XShmSegmentInfo{};
    }
  }
  try {
    shown.memory.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0u);
  } catch (const std::bad_alloc&) {
    return false;
  }
  shown.image =
      XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                   reinterpret_cast<char*>(shown.memory.data()), static_cast<unsigned>(width),
                   static_cast<unsigned>(height), 32, width * 4);
  if (shown.image == nullptr) return false;
  shown.image->byte_order = kHostByteOrder;
  return true;
}

void X11Presenter::FreeImage(Shown& shown) {
  if (shown.image == nullptr) return;
  if (shown.shared) {
    XShmDetach(display_, &shown.shm);
    shmdt(shown.shm.shmaddr);
    shown.shm = XShmSegmentInfo{};
    shown.shared = false;
  }
  // The pixels are ours (the segment, or the vector), not Xlib's to free.
  shown.image->data = nullptr;
  XDestroyImage(shown.image);
  shown.image = nullptr;
  shown.memory.clear();
  shown.memory.shrink_to_fit();
}

// The host window of KpCreateHostWindow: it keeps its children filling it.
LRESULT HostWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SIZE) {
    for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      MoveWindow(child, 0, 0, LOWORD(static_cast<uintptr_t>(lParam)),
                 HIWORD(static_cast<uintptr_t>(lParam)), TRUE);
    }
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

constexpr const char* kHostWindowClass = "KestrovaX11Host";

}  // namespace
}  // namespace kp::win

using kp::win::X11Presenter;

extern "C" {

bool KpUseX11Presenter(const char* display) {
  try {
    return X11Presenter::Instance().Start(display);
  } catch (...) {
    return false;
  }
}

bool KpX11PresenterRunning() { return X11Presenter::Instance().Running(); }

void KpStopX11Presenter() { X11Presenter::Instance().Stop(); }

bool KpX11PresenterSync() { return X11Presenter::Instance().Sync(); }

bool KpSetXParent(HWND topLevel, unsigned long parentXWindow) {
  kp::win::WindowManager& manager = kp::win::WindowManager::Instance();
  if (!manager.Find(topLevel) || manager.Parent(topLevel) != nullptr) return false;
  try {
    return X11Presenter::Instance().SetParent(topLevel, parentXWindow, false);
  } catch (...) {
    return false;
  }
}

unsigned long KpGetXWindow(HWND topLevel) {
  try {
    return X11Presenter::Instance().XWindowOf(topLevel);
  } catch (...) {
    return 0;
  }
}

HWND KpCreateHostWindow(unsigned long parentXWindow, int x, int y, int width, int height) {
  if (parentXWindow == 0 || !X11Presenter::Instance().Running()) return nullptr;
  try {
    WNDCLASS wc{};
    wc.lpfnWndProc = &kp::win::HostWindowProc;
    wc.lpszClassName = kp::win::kHostWindowClass;
    // Registered once per process; a second registration fails harmlessly.
    RegisterClass(&wc);
    const bool follow = width <= 0 || height <= 0;
    HWND hwnd =
        CreateWindowEx(0, kp::win::kHostWindowClass, "", WS_OVERLAPPED, x, y, std::max(width, 1),
                       std::max(height, 1), nullptr, 0, nullptr, nullptr);
    if (hwnd == nullptr) return nullptr;
    if (!X11Presenter::Instance().SetParent(hwnd, parentXWindow, follow)) {
      DestroyWindow(hwnd);
      return nullptr;
    }
    ShowWindow(hwnd, SW_SHOW);
    return hwnd;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
