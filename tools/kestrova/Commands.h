// The commands of kestrova that drive the control, one file each
// (DevicesCommand.cc, ...), and what main runs for each name. Every command
// runs on the thread that called main, which owns its host; it answers the
// process's exit status (0 success, 1 failure, 130 interrupted) and has
// said why in one line on the error stream when it fails. `args.module`
// names a module that exists (main has looked).
#pragma once

#include "Options.h"

namespace kestrova::host {

int Devices(const Arguments& args);
int Profiles(const Arguments& args);
int Preview(const Arguments& args);
int Demo(const Arguments& args);
int Copy(const Arguments& args);
int Record(const Arguments& args);
int Broadcast(const Arguments& args);
int Serve(const Arguments& args);
int Relay(const Arguments& args);  // needs no module: it is a client of a broadcast

}  // namespace kestrova::host
