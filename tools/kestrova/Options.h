// The kestrova command line: its commands, the options each one takes, and
// their help texts. Parse reads the arguments into Arguments; everything it
// refuses it refuses in one line on the error stream, beginning
// "kestrova: ", before any command starts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kestrova::host {

struct Arguments {
  std::string command;
  std::string module;
  int32_t device = 0;
  std::string fakeDevices;  // empty: the machine's devices
  std::string out = "kestrova-demo";
  std::optional<uint32_t> seconds;  // nothing: the command's own default
  unsigned long parent = 0;
  std::string parentText;  // as written
  int32_t width = 0;       // --size; 0: the command's own choice among the device's sizes
  int32_t height = 0;
  bool zoom = false;
  std::string screenshot;
  int32_t windowWidth = 0;  // the host window's size in --parent; 0: the parent's
  int32_t windowHeight = 0;
  enum class Display { kAuto, kHeadless, kX11 } display = Display::kAuto;
  std::string file;                // record: the file to write
  bool wmv = false;                // record: Windows Media rather than AVI
  std::optional<int32_t> profile;  // record, broadcast: the Windows Media profile
  int32_t port = 1396;             // broadcast: the port to listen on
  std::string listen;              // broadcast: one IPv4 address to listen on; empty: every one
  bool unregister = false;         // register: remove what registering wrote
  std::string config;              // serve: the configuration file
  std::string from;                // relay: the broadcast to read, http://HOST:PORT/
  std::string to;                  // relay: the server to push to, rtmp://HOST/APP/NAME
};

// How long each command runs without --seconds.
inline constexpr uint32_t kPreviewSeconds = 6;
inline constexpr uint32_t kDemoSeconds = 6;
inline constexpr uint32_t kCopySeconds = 120;
inline constexpr uint32_t kRecordSeconds = 10;
inline constexpr uint32_t kBroadcastSeconds = 60;

enum class ParseOutcome {
  kRun,         // args names a command to run
  kHelp,        // the help of args.command (empty: the whole tool's) is wanted
  kVersion,     // the version is wanted
  kUsageError,  // refused; the reason has been printed
};

ParseOutcome Parse(int argc, char** argv, Arguments& args);

// The help of one command, or of the whole tool when `command` is empty.
void PrintHelp(const std::string& command, std::FILE* to);

}  // namespace kestrova::host
