// kestrova record: an AVI or Windows Media recording of N seconds. The
// control ends a recording whose file cannot be written by itself; the
// command then says after how long, and why.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Commands.h"
#include "FileDuration.h"
#include "HeldLog.h"
#include "OutputFiles.h"
#include "ProfileSelection.h"
#include "Session.h"
#include "platform/com/Automation.h"
#include "platform/log/Log.h"

namespace kestrova::host {
namespace {

// What the control's log says when a recording ends by itself: "the AVI
// recording ended: its file could not be written", with the cause in
// parentheses when the writer knows it.
constexpr const char* kRecordingEnded = "recording ended: ";

// Whether the file system that holds `path` has no room left for more of
// the recording: less than two tenths of a second of it, or two hundredths
// of the file, whichever is more. The control's writers stop at the first
// write that does not fit.
bool DiskFull(const std::string& path) {
  struct statvfs disk {};
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0) return false;
  std::error_code ec;
  const double bytes = static_cast<double>(std::filesystem::file_size(path, ec));
  if (ec) return false;
  const double room = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
  const double perSecond = bytes / std::max(FileDuration(path).value_or(1.0), 0.1);
  return room < std::max(perSecond / 5, bytes / 50);
}

// Why a recording ended before its time, from the control's log line (the
// text after "recording ended: "), or else what the disk shows.
std::string RecordingEnd(const std::string& logged, const std::string& path) {
  const size_t at = logged.find(kRecordingEnded);
  std::string why = at == std::string::npos
                        ? std::string()
                        : logged.substr(at + std::string_view(kRecordingEnded).size());
  const bool full = DiskFull(path);
  if (why.empty())
    return full ? "its file could not be written (the disk is full)" : "the control ended it";
  if (why.find('(') == std::string::npos && full) why += " (the disk is full)";
  return why;
}

// Seconds as a person reads them: tenths, or hundredths below a second.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 1 ? "%.2f" : "%.1f", seconds);
  return text;
}

}  // namespace

int Record(const Arguments& args) {
  std::string error;
  if (!CheckWritableFile(args.file, "recording", error)) return Fail(error);
  Session session(CommandOptions(args));
  if (!session.Open()) return 1;
  IVideoCapture* c = session.Control();
  // The writer scales the frames to the profile's size: captured near it,
  // the picture (and the stamp in it) keeps its detail.
  FrameSize target = kUsualSize;
  if (args.wmv && !SelectProfile(c, args, "Windows Media recording", target)) return 1;
  if (!session.SelectDevice(args, SizeRule::Nearest(target))) return 1;
  c->put_ShowDateTime(VARIANT_TRUE);
  c->put_VideoFormat(args.wmv ? 1 : 0);
  if (!session.StartPreview()) return 1;
  VARIANT_BOOL ok = VARIANT_FALSE;
  BSTR file = kp::AllocBstrFromUtf8(args.file);
  std::optional<HeldLog> refusal(std::in_place);
  c->StartCapture(file, &ok);
  SysFreeString(file);
  if (ok != VARIANT_TRUE) {
    const std::string line = refusal->TakeRefusal(
        "StartCapture", "the recording into '" + args.file + "' did not start");
    refusal.reset();
    c->StopPreview();
    std::fprintf(stderr, "kestrova: %s%s\n", line.c_str(),
                 args.wmv ? " (a Windows Media recording needs a profile and sound)" : "");
    return 1;
  }
  refusal.reset();
  const FrameSize size = session.VideoSize();
  if (args.wmv) {
    BSTR name = nullptr;
    c->get_ProfileName(&name);
    std::printf("recording %s at %dx%d, profile %s\n", args.file.c_str(), size.width, size.height,
                Text(name).c_str());
  } else {
    std::printf("recording %s at %dx%d\n", args.file.c_str(), size.width, size.height);
  }
  std::fflush(stdout);
  const uint32_t seconds = args.seconds.value_or(kRecordSeconds);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(seconds);
  // The control ends a recording whose file cannot be written by itself and
  // logs why, on this thread: the line is held to be told with the end.
  std::optional<HeldLog> held(std::in_place);
  bool endedEarly = false;
  for (auto now = started; now < deadline; now = std::chrono::steady_clock::now()) {
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(100));
    if (!session.Run(
            static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(slice).count())))
      break;
    VARIANT_BOOL capturing = VARIANT_FALSE;
    c->get_IsCapturingNow(&capturing);
    if (capturing != VARIANT_TRUE) {
      endedEarly = true;
      break;
    }
  }
  // An end in the last slice is an end too, unless the user interrupted.
  if (!endedEarly && !Host::Interrupted()) {
    VARIANT_BOOL capturing = VARIANT_FALSE;
    c->get_IsCapturingNow(&capturing);
    endedEarly = capturing != VARIANT_TRUE;
  }
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started;
  // Interrupted or not, the stop completes the file.
  c->StopCapture();
  c->StopPreview();
  if (!endedEarly) {
    held.reset();
    std::printf("recorded %s (%s)\n", args.file.c_str(), FileSize(args.file).c_str());
    return Host::Interrupted() ? 130 : 0;
  }
  const std::string why = RecordingEnd(held->Take(KP_LOG_ERROR, kRecordingEnded), args.file);
  held.reset();  // the lines that did not explain the end are told first
  // The file's header says how much it holds; the clock only how long the
  // recording ran, which includes what the writer still held.
  const std::optional<double> kept = FileDuration(args.file);
  std::fprintf(stderr, "kestrova: the recording ended after %s%s s of %u: %s\n",
               kept ? "" : "about ", Seconds(kept.value_or(ran.count())).c_str(), seconds,
               why.c_str());
  return 1;
}

}  // namespace kestrova::host
