// A clipboard manager of the tests' own, as the display's clipboard
// managers speak freedesktop.org's convention: it owns the selection
// CLIPBOARD_MANAGER and answers a conversion of it to SAVE_TARGETS by
// reading the targets listed in the requestor's property (all of the
// owner's TARGETS when there is no property), fetching each from the
// CLIPBOARD's owner into its own window (following INCR) and then
// answering the requestor with a SelectionNotify. A silent one answers
// nothing, as a manager that hangs.
//
// Threads. The manager has a connection and a thread of its own; the
// test's thread only starts it, reads what it saved and destroys it. Every
// wait is bounded, so a peer that never answers fails the test instead of
// hanging it.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros must not reach the headers before it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrova::test {

class ClipboardManagerStandIn {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Behaviour { kSave, kSilent };

  // What one SAVE_TARGETS request brought.
  struct Save {
    std::vector<std::string> listed;  // the targets the requestor named
    // Each target fetched, by name: its type and bytes (INCR put together).
    std::map<std::string, std::string> types;
    std::map<std::string, std::vector<uint8_t>> files;
  };

  ClipboardManagerStandIn(const std::string& displayName, Behaviour behaviour)
      : behaviour_(behaviour) {
    display_ = XOpenDisplay(displayName.c_str());
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    manager_ = Intern("CLIPBOARD_MANAGER");
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    XSync(display_, False);
    if (XGetSelectionOwner(display_, manager_) != window_) return;
    owned_ = true;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClipboardManagerStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ClipboardManagerStandIn(const ClipboardManagerStandIn&) = delete;
  ClipboardManagerStandIn& operator=(const ClipboardManagerStandIn&) = delete;

  // Owns CLIPBOARD_MANAGER and serves.
  bool Running() const { return owned_; }

  // The first SAVE_TARGETS request's result, once the manager has answered
  // it (for a silent one: once it came); nothing when none came in time.
  std::optional<Save> AwaitSave(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, limit, [this] { return save_.has_value(); });
    return save_;
  }

 private:
  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

  std::string Name(Atom atom) {
    char* name = XGetAtomName(display_, atom);
    if (name == nullptr) return {};
    std::string text(name);
    XFree(name);
    return text;
  }

  // Waits for an event of our window that matches, serving nothing else.
  template <typename Match>
  bool Await(Match match, XEvent& event, Clock::time_point deadline) {
    for (;;) {
      while (XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (event.xany.window == window_ && match(event)) return true;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || stop_) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1,
           static_cast<int>(
               std::min<int64_t>(50, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
    }
  }

  struct Read {
    Atom type = None;
    int format = 0;
    std::vector<uint8_t> bytes;
    std::vector<long> items;
  };

  Read ReadProperty(Window window, Atom property, bool remove) {
    Read value;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, LONG_MAX / 4, remove ? True : False,
                           AnyPropertyType, &value.type, &value.format, &count, &after,
                           &data) != Success) {
      return value;
    }
    if (data != nullptr) {
      if (value.format == 8) value.bytes.assign(data, data + count);
      if (value.format == 32) {
        const auto* longs = reinterpret_cast<const long*>(data);
        value.items.assign(longs, longs + count);
      }
      XFree(data);
    }
    return value;
  }

  // Fetches one target of the CLIPBOARD into our property, INCR followed.
  std::optional<Read> Fetch(Atom target, Time time) {
    const Atom property = Intern("KP_MANAGER_SAVED");
    XConvertSelection(display_, Intern("CLIPBOARD"), target, property, window_, time);
    XFlush(display_);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    XEvent event;
    if (!Await([](const XEvent& e) { return e.type == SelectionNotify; }, event, deadline) ||
        event.xselection.property == None) {
      return std::nullopt;
    }
    Read value = ReadProperty(window_, property, true);
    if (value.type != Intern("INCR")) return value;
    // The deletion above asked for the first chunk; each one read and
    // deleted asks for the next, until an empty one.
    Read whole;
    for (;;) {
      if (!Await(
              [property](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.atom == property &&
                       e.xproperty.state == PropertyNewValue;
              },
              event, deadline)) {
        return std::nullopt;
      }
      Read chunk = ReadProperty(window_, property, true);
      whole.type = chunk.type;
      whole.format = chunk.format;
      if (chunk.bytes.empty()) return whole;
      whole.bytes.insert(whole.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
  }

  void Answer(const XSelectionRequestEvent& r, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = property;
    XSendEvent(display_, r.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  void HandleSave(const XSelectionRequestEvent& r) {
    Save save;
    std::vector<Atom> targets;
    if (r.property != None) {
      const Read listed = ReadProperty(r.requestor, r.property, false);
      for (long item : listed.items) targets.push_back(static_cast<Atom>(item));
    } else if (auto all = Fetch(Intern("TARGETS"), r.time)) {
      for (long item : all->items) {
        const std::string name = Name(static_cast<Atom>(item));
        if (name != "TARGETS" && name != "TIMESTAMP" && name != "MULTIPLE") {
          targets.push_back(static_cast<Atom>(item));
        }
      }
    }
    for (Atom target : targets) save.listed.push_back(Name(target));
    if (behaviour_ == Behaviour::kSave) {
      for (Atom target : targets) {
        if (auto file = Fetch(target, r.time)) {
          save.types[Name(target)] = Name(file->type);
          save.files[Name(target)] = std::move(file->bytes);
        }
      }
      Answer(r, r.property != None ? r.property : r.target);
    }
    {
      std::lock_guard lock(mutex_);
      if (!save_) save_ = std::move(save);
    }
    done_.notify_all();
  }

  void Serve() {
    const Atom saveTargets = Intern("SAVE_TARGETS");
    while (!stop_) {
      XEvent event;
      if (!Await([](const XEvent& e) { return e.type == SelectionRequest; }, event,
                 Clock::now() + std::chrono::milliseconds(100))) {
        continue;
      }
      const XSelectionRequestEvent& r = event.xselectionrequest;
      if (r.selection == manager_ && r.target == saveTargets) {
        HandleSave(r);
      } else {
        Answer(r, None);
      }
    }
  }

  const Behaviour behaviour_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = None;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Save> save_;
};

}  // namespace kestrova::test
