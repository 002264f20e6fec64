// The Windows directory: the folder that holds the media runtime's system
// profile catalogue, WMSysPr9.prx. It is the folder the environment
// variable KESTROVA_CATALOGUE_DIR names, else the folder of the platform
// library, where the build and the installation put the catalogue; nowhere
// else is looked at. A host or a test may point it at another folder before
// it creates its controls, as InstallCaptureDrivers does for the drivers;
// the control itself has no setting for it.
//
// Threads: any; a change is seen by the calls made after it.
#pragma once

#include "platform/com/Types.h"

extern "C" {

// Writes the folder (UTF-8, no trailing '/') and its terminator into the
// buffer and answers its length without the terminator. When the buffer is
// too small (or null), nothing is written and the answer is the size needed,
// terminator included. 0 on failure.
KP_API UINT GetWindowsDirectoryA(char* lpBuffer, UINT uSize);

// Points the Windows directory at `folder` (UTF-8); a null or empty folder
// brings the default back.
KP_API void KpSetWindowsDirectory(const char* folder);

}  // extern "C"
