// kestrova: a host of the video-capture control. Its command line, and the
// options each command takes, are in Options.cc (kestrova --help, kestrova
// COMMAND --help); each command is in a file of its own (DevicesCommand.cc,
// ...) over the start they share (Session.h), and this file only finds the
// module and runs the command named:
//
//   devices    the capture drivers and the sizes each accepts
//   profiles   the Windows Media profiles with their figures
//   preview    a preview in a window of its own, another program's X
//              window, or in memory
//   demo       the main job: every output of the control, and where it went
//   record     an AVI or Windows Media recording of N seconds
//   broadcast  a broadcast on a port, with its client list
//   serve      an unattended camera server from a configuration file
//   relay      a broadcast pushed to a media server over RTMP
//   copy       a still on the X display's clipboard
//   register   the module's registration in the registry file
//   typelib    the module's type library
//
// Every refusal is one line on the error stream, beginning "kestrova: ",
// and a non-zero exit: 2 for a usage error, 1 for a command that fails, 130
// when interrupted. Each command that captures picks its frame size from
// the device's list by a rule of its own (the size its output wants) unless
// --size names one. At the end, the X11 presenter is stopped, which hands
// what the process copied to the display's clipboard manager, if one runs.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "FakeDevices.h"
#include "Host.h"
#include "Options.h"
#include "Registration.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/win/Presenter.h"

// fontconfig loses a few hundred bytes while it parses its configuration;
// the leak checker of a sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kestrova::host {
namespace {

// The module the command is to load, as the user named it or beside this
// program; false, with one line printed, when there is no file there.
bool FindModule(const Arguments& args, std::string& module) {
  module = args.module.empty() ? DefaultModulePath() : args.module;
  struct stat status {};
  if (stat(module.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      std::fprintf(stderr, "kestrova: the module %s does not exist\n", module.c_str());
    } else {
      std::fprintf(stderr, "kestrova: the module %s: %s\n", module.c_str(), std::strerror(errno));
    }
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, "kestrova: the module %s is a folder, not a module\n", module.c_str());
    return false;
  }
  return true;
}

int RunCommand(const Arguments& args) {
  if (args.command == "relay") return Relay(args);
  std::string module;
  if (!FindModule(args, module)) return 1;
  if (args.command == "register") return Register(module, args.unregister);
  if (args.command == "typelib") return PrintTypeLib(module);
  Arguments withModule = args;
  withModule.module = module;
  if (args.command == "devices") return Devices(withModule);
  if (args.command == "profiles") return Profiles(withModule);
  if (args.command == "preview") return Preview(withModule);
  if (args.command == "copy") return Copy(withModule);
  if (args.command == "record") return Record(withModule);
  if (args.command == "broadcast") return Broadcast(withModule);
  if (args.command == "serve") return Serve(withModule);
  return Demo(withModule);
}

}  // namespace
}  // namespace kestrova::host

int main(int argc, char** argv) {
  using namespace kestrova::host;
  Arguments args;
  switch (Parse(argc, argv, args)) {
    case ParseOutcome::kUsageError: return 2;  // Parse has said what is wrong, in one line
    case ParseOutcome::kHelp: PrintHelp(args.command, stdout); return 0;
    case ParseOutcome::kVersion: std::printf("kestrova %s\n", KESTROVA_VERSION); return 0;
    case ParseOutcome::kRun: break;
  }
  if (!args.fakeDevices.empty()) {
    std::vector<std::shared_ptr<kp::CaptureDriver>> devices;
    std::string error;
    if (!ParseFakeDevices(args.fakeDevices, devices, error)) {
      std::fprintf(stderr, "kestrova: %s\n", error.c_str());
      return 2;
    }
    kp::InstallCaptureDrivers(std::move(devices));
  }
  // The commands that run for a while leave by their usual way when
  // interrupted; the listing is over before anyone would.
  if (args.command != "devices" && args.command != "profiles") Host::CatchInterrupts();
  const int status = RunCommand(args);
  std::fflush(stdout);
  // The X selection of a copy lives only as long as our connection: the
  // stop hands it to the display's clipboard manager, if one runs.
  KpStopX11Presenter();
  return status;
}
