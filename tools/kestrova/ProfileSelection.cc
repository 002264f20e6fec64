#include "ProfileSelection.h"

#include <cstdio>
#include <optional>

#include "platform/media/WindowsDirectory.h"

namespace kestrova::host {
namespace {

// Selects profile `index` and answers its own video size, or nothing for a
// profile without video. Such a profile keeps the video figures of the one
// selected before it, so its figures are read again after a profile of
// other video figures: a profile with video shows its own both times.
std::optional<FrameSize> SelectProfileVideo(IVideoCapture* c, LONG index) {
  const ProfileFigures own = SelectAndRead(c, index);
  std::optional<FrameSize> video;
  if (own.width > 0 && own.height > 0) video = FrameSize{own.width, own.height};
  LONG count = 0;
  c->get_ProfileCount(&count);
  for (LONG other = 0; other < count && video; ++other) {
    if (other == index || SelectAndRead(c, other).SameVideo(own)) continue;
    if (!SelectAndRead(c, index).SameVideo(own)) video.reset();
    return video;
  }
  // No other figures in the list: whatever it showed is the one size there is.
  c->put_ProfileIndex(index);
  return video;
}

}  // namespace

std::string CataloguePath() {
  char folder[4096] = {};
  const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) return "(the Windows directory is unknown)";
  return std::string(folder, length) + "/WMSysPr9.prx";
}

ProfileFigures SelectAndRead(IVideoCapture* c, LONG index) {
  c->put_ProfileIndex(index);
  ProfileFigures f;
  c->get_ProfileVideoWidth(&f.width);
  c->get_ProfileVideoHeight(&f.height);
  c->get_ProfileVideoFrameRate(&f.rate);
  c->get_ProfileAudioChannels(&f.channels);
  c->get_ProfileAudioSamplePerSec(&f.samplesPerSec);
  return f;
}

bool SelectProfile(IVideoCapture* c, const Arguments& args, const char* what, FrameSize& target) {
  LONG count = 0;
  c->get_ProfileCount(&count);
  if (count == 0) {
    std::fprintf(stderr, "kestrova: the catalogue %s lists no profile, so no %s can be made\n",
                 CataloguePath().c_str(), what);
    return false;
  }
  LONG index = 0;
  c->get_ProfileIndex(&index);
  if (args.profile) {
    if (*args.profile >= count) {
      std::fprintf(stderr, "kestrova: --profile wants an index below %d (kestrova profiles)\n",
                   static_cast<int>(count));
      return false;
    }
    index = *args.profile;
  }
  target = SelectProfileVideo(c, index).value_or(kUsualSize);
  return true;
}

}  // namespace kestrova::host
