// A requestor of the X selections, speaking the ICCCM itself on a
// connection of its caller's: a window of its own, a conversion asked for
// and its SelectionNotify awaited, properties read (those of another
// window too), and INCR transfers put together. For the clipboard tests,
// which read the presenter's CLIPBOARD where xclip does not look, and the
// tests' clipboard manager, which fetches what it saves. Every wait is
// bounded, so an owner that never answers fails the test instead of hanging
// it. One thread uses it.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Xlib last: its macros must not reach the headers before it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrova::test {

// What a property held when it was read.
struct PropertyValue {
  Atom type = None;
  int format = 0;
  std::vector<uint8_t> bytes;  // format 8
  std::vector<long> items;     // format 32, as Xlib hands them out
};

class X11Requestor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPatience{10};

  explicit X11Requestor(Display* display) : display_(display) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    XSync(display_, False);
  }
  ~X11Requestor() { Destroy(); }
  X11Requestor(const X11Requestor&) = delete;
  X11Requestor& operator=(const X11Requestor&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }
  // The window goes (a requestor that vanishes mid-transfer).
  void Destroy() {
    if (window_ == 0) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
  }

  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }
  std::string Name(Atom atom) {
    char* name = XGetAtomName(display_, atom);
    if (name == nullptr) return {};
    std::string text(name);
    XFree(name);
    return text;
  }

  // Asks the owner of CLIPBOARD to convert it to target into property of
  // this window and waits for the SelectionNotify: the property answered,
  // None for a refusal, nothing when no answer came.
  std::optional<Atom> Convert(Atom target, Atom property, Time time = CurrentTime) {
    return ConvertBy(target, property, time, Clock::now() + kPatience);
  }
  std::optional<Atom> ConvertBy(Atom target, Atom property, Time time, Clock::time_point deadline) {
    XConvertSelection(display_, Intern("CLIPBOARD"), target, property, window_, time);
    XFlush(display_);
    XEvent event;
    if (!Await([](const XEvent& e) { return e.type == SelectionNotify; }, event, deadline)) {
      return std::nullopt;
    }
    return event.xselection.property;
  }

  // A property of this window, or of another one (a requestor's list of
  // targets), deleted after the read when remove.
  PropertyValue Read(Atom property, bool remove) { return ReadOf(window_, property, remove); }
  PropertyValue ReadOf(Window window, Atom property, bool remove) {
    PropertyValue value;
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

  // Waits for the owner to write the property anew.
  bool AwaitNewValue(Atom property, std::chrono::milliseconds limit) {
    return AwaitNewValueBy(property, Clock::now() + limit);
  }
  bool AwaitNewValueBy(Atom property, Clock::time_point deadline) {
    XEvent event;
    return Await(
        [property](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.atom == property &&
                 e.xproperty.state == PropertyNewValue;
        },
        event, deadline);
  }

  // A whole INCR transfer after an INCR answer in property: the chunks'
  // bytes appended to whole (which takes their type and format), and the
  // size of each chunk, the closing empty one included. Nothing when a
  // chunk did not come within `patience` of the one before.
  std::optional<std::vector<size_t>> ReceiveIncr(Atom property, PropertyValue& whole,
                                                 std::chrono::milliseconds patience = kPatience) {
    std::vector<size_t> chunks;
    // Deleting the INCR property asks for the first chunk; each one read
    // and deleted asks for the next, until an empty one.
    Read(property, true);
    for (;;) {
      if (!AwaitNewValue(property, patience)) return std::nullopt;
      const PropertyValue chunk = Read(property, true);
      chunks.push_back(chunk.bytes.size());
      whole.type = chunk.type;
      whole.format = chunk.format;
      if (chunk.bytes.empty()) return chunks;
      whole.bytes.insert(whole.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
  }
  std::optional<std::vector<size_t>> ReceiveIncr(Atom property, std::vector<uint8_t>& bytes) {
    PropertyValue whole;
    auto chunks = ReceiveIncr(property, whole);
    bytes.insert(bytes.end(), whole.bytes.begin(), whole.bytes.end());
    return chunks;
  }

  // One target of CLIPBOARD converted into property and read whole, INCR
  // followed; nothing when it was refused, its answer did not come by
  // deadline or a chunk of it stalled.
  std::optional<PropertyValue> Fetch(Atom target, Atom property, Time time,
                                     Clock::time_point deadline) {
    const std::optional<Atom> answered = ConvertBy(target, property, time, deadline);
    if (!answered || *answered == None) return std::nullopt;
    PropertyValue value = Read(property, false);
    if (value.type != Intern("INCR")) {
      Read(property, true);
      return value;
    }
    PropertyValue whole;
    if (!ReceiveIncr(property, whole)) return std::nullopt;
    return whole;
  }

  // Waits for an event of this window that matches, dropping the others,
  // until deadline or, when stop is given, until it is set (looked at
  // every 50 ms).
  template <typename Match>
  bool Await(Match match, XEvent& event, Clock::time_point deadline,
             const std::atomic<bool>* stop = nullptr) {
    for (;;) {
      while (XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (event.xany.window == window_ && match(event)) return true;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || (stop != nullptr && stop->load())) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1,
           static_cast<int>(
               std::min<int64_t>(50, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
    }
  }

 private:
  Display* display_;
  Window window_ = 0;
};

}  // namespace kestrova::test
