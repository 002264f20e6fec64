// The control's Windows Media profiles as the commands read and select
// them. A profile without video keeps the video figures of the one
// selected before it, so whether a profile has video is found by
// selecting it after a profile of other video figures: one with video
// shows its own both times. Called on the host's thread.
#pragma once

#include <string>

#include "Options.h"
#include "Session.h"

namespace kestrova::host {

// The writer's pace: a Windows Media file or stream takes at most this many
// frames a second, whatever its profile's rate.
inline constexpr double kWriterFrameRate = 10;

// The profile catalogue the control lists its profiles from: the file the
// platform looks for in its Windows directory, which the control shares
// with this process.
std::string CataloguePath();

struct ProfileFigures {
  LONG width = 0, height = 0;
  double rate = 0;
  LONG channels = 0, samplesPerSec = 0;
  bool SameVideo(const ProfileFigures& o) const {
    return width == o.width && height == o.height && rate == o.rate;
  }
};

// Selects profile `index` and answers the figures the control then shows.
ProfileFigures SelectAndRead(IVideoCapture* c, LONG index);

// Selects the profile of --profile (without one, the control's choice
// stays) and answers the size the capture should be nearest: the profile's
// video size, or the usual size for a profile without video. False, with
// one line printed, when the list has no such profile, or none at all (so
// that `what`, the output the profile was for, cannot be made).
[[nodiscard]] bool SelectProfile(IVideoCapture* c, const Arguments& args, const char* what,
                                 FrameSize& target);

}  // namespace kestrova::host
