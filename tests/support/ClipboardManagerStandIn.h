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
// hanging it. It fetches as the tests' requestor does (X11Requestor.h),
// from the window it owns the selection with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/X11Requestor.h"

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
    requestor_.emplace(display_);
    window_ = requestor_->window();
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
    requestor_.reset();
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
  using Read = PropertyValue;

  Atom Intern(const char* name) { return requestor_->Intern(name); }
  std::string Name(Atom atom) { return requestor_->Name(atom); }

  // Fetches one target of the CLIPBOARD into our property, INCR followed.
  std::optional<Read> Fetch(Atom target, Time time) {
    return requestor_->Fetch(target, Intern("KP_MANAGER_SAVED"), time,
                             Clock::now() + std::chrono::seconds(10));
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
      const Read listed = requestor_->ReadOf(r.requestor, r.property, false);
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
      if (!requestor_->Await([](const XEvent& e) { return e.type == SelectionRequest; }, event,
                             Clock::now() + std::chrono::milliseconds(100), &stop_)) {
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
  std::optional<X11Requestor> requestor_;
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
