// kestrova profiles: the Windows Media profiles with their figures. A
// profile without video keeps the video figures of the one selected before
// it, so each profile is selected after two profiles of different video
// figures: its own video shows as the same figures both times.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "ProfileSelection.h"
#include "Session.h"

namespace kestrova::host {

int Profiles(const Arguments& args) {
  Session session(CommandOptions(args));
  if (!session.Open()) return 1;
  IVideoCapture* c = session.Control();
  LONG count = 0, selected = 0;
  c->get_ProfileCount(&count);
  c->get_ProfileIndex(&selected);
  // The control has logged what is wrong with the catalogue, and where.
  if (count == 0) {
    std::fprintf(stderr, "kestrova: no profiles are listed from the catalogue %s\n",
                 CataloguePath().c_str());
    return 1;
  }
  std::printf("%d profile%s\n", count, count == 1 ? "" : "s");
  // Two profiles of different video figures, found by walking the list.
  LONG first = -1, second = -1;
  ProfileFigures before = SelectAndRead(c, 0);
  for (LONG i = 1; i < count && second < 0; ++i) {
    const ProfileFigures now = SelectAndRead(c, i);
    if (!now.SameVideo(before)) {
      if (first < 0) {
        first = i;
      } else if (!now.SameVideo(SelectAndRead(c, first))) {
        second = i;
      }
      SelectAndRead(c, i);
    }
    before = now;
  }
  for (LONG i = 0; i < count; ++i) {
    BSTR name = nullptr;
    c->GetProfileName(i, &name);
    std::string line = std::to_string(i) + ": " + (name != nullptr ? Text(name) : "(unreadable)");
    if (name == nullptr) {
      std::printf("%s%s\n", line.c_str(), i == selected ? " (selected)" : "");
      continue;
    }
    ProfileFigures f;
    bool video = true;
    if (second >= 0) {
      SelectAndRead(c, first);
      f = SelectAndRead(c, i);
      SelectAndRead(c, second);
      video = SelectAndRead(c, i).SameVideo(f);
    } else {
      f = SelectAndRead(c, i);
    }
    char figures[160];
    if (video) {
      std::snprintf(figures, sizeof figures, ": video %dx%d at %.2f fps", f.width, f.height,
                    f.rate);
    } else {
      std::snprintf(figures, sizeof figures, ": no video");
    }
    line += figures;
    std::snprintf(figures, sizeof figures, ", sound %d channel%s at %d Hz", f.channels,
                  f.channels == 1 ? "" : "s", f.samplesPerSec);
    line += figures;
    std::printf("%s%s\n", line.c_str(), i == selected ? " (selected)" : "");
  }
  c->put_ProfileIndex(selected);
  // The writer paces its input, so a profile's own rate is only an upper
  // bound of what a file or a stream carries.
  std::printf(
      "note: recordings and broadcasts carry at most %g frames a second, whatever a\n"
      "profile's name or frame rate says (the writer takes at most one frame every\n"
      "%g ms)\n",
      kWriterFrameRate, 1000 / kWriterFrameRate);
  return 0;
}

}  // namespace kestrova::host
