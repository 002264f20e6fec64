// How long a recording the control made plays, read from its file's header
// as players read it: for an AVI file, its video stream's frame count times
// its frame duration (its sound stream's length when it has no video); for
// a Windows Media (ASF) file, its play duration less its preroll. Nothing
// for a file that cannot be read, is neither, or whose header does not say
// (a broadcast's stream saved to a file). Every size in the file is checked
// against what was read before it is used.
#pragma once

#include <optional>
#include <string>

namespace kestrova::host {

std::optional<double> FileDuration(const std::string& path);

}  // namespace kestrova::host
