// A real host of the control: it loads the module, gets the class factory
// through DllGetClassObject, creates the control, sites it in a window of
// its own through IOleObject::DoVerb, connects an event sink that prints
// every event as it arrives, and runs the message loop. Everything happens
// on the thread that created the host, except the interrupt handler, which
// only raises a flag that Run reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kestrova/IVideoCapture.h"
#include "platform/com/OleControl.h"
#include "platform/win/Win.h"

namespace kestrova::host {

// The control's module beside the platform library this program runs with
// (else ../lib/libKestrova.so from the program).
std::string DefaultModulePath();

// A string the control handed out, as UTF-8; the string is freed.
std::string Text(BSTR text);

struct HostOptions {
  std::string modulePath;  // empty: next to the executable, ../lib/libKestrova.so
  int width = 800;
  int height = 600;
  // A host window of its own is shown (on the display, with the X11
  // presenter); a hidden one still previews, for a host that only wants
  // the pictures.
  bool visible = true;
  bool printEvents = true;
  // An X window of another program to put the host window in (0: none).
  unsigned long parentXWindow = 0;
  // The parent as the user wrote it, for the message when it is no window.
  std::string parentName;
  // In the X window: as large as it and following its size, or of the
  // width and height above.
  bool followParent = true;
  // A registry file to register the module in and create the control from
  // by its ProgID, as a host that knows only the ProgID does; empty: the
  // module is loaded from modulePath and asked for its class factory.
  std::string registry;
  // Called for every event with its DISPID and its one argument (0 when none).
  std::function<void(DISPID, int32_t)> onEvent;
};

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads, creates and sites the control; false with `error` set when a step
  // fails.
  bool Open(std::string& error);
  IVideoCapture* Control() const { return control_; }
  HWND Window() const { return window_; }

  // Dispatches messages for `milliseconds` of real time (or until the host
  // window is closed or the process interrupted); answers false when it was
  // closed or interrupted.
  bool Run(uint32_t milliseconds);
  bool Closed() const { return closed_; }

  // From now on SIGINT and SIGTERM end every Run instead of the process,
  // so that a command can leave as it would at its end (the X clipboard
  // handed over, the files closed).
  static void CatchInterrupts();
  static bool Interrupted();

  static const char* EventName(DISPID dispid);

 private:
  class Sink;

  HostOptions options_;
  void* module_ = nullptr;
  HWND window_ = nullptr;
  IVideoCapture* control_ = nullptr;
  IOleObject* oleObject_ = nullptr;
  Sink* sink_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
  bool closed_ = false;
};

}  // namespace kestrova::host
