// What a browser is shown of a broadcast: the page at "/" and the small
// status resource its script polls.
//
// The page shows the live picture (Motion JPEG at kLivePicturePath) as large
// as the window allows at the picture's own aspect, with the camera's name
// and the picture's size above it. Its script asks for kLiveStatusPath once
// a second. The stream's number changes with every new stream, so the page
// reconnects its picture when a broadcast restarts on the same port, and a
// failed request counts as "stopped", because the sink's listener is closed
// between broadcasts. While there is no live picture the page says so in
// words and dims the last frame, whose stamp would otherwise look current.
// Everything is in the page itself; it loads nothing from elsewhere.
//
// Internal to the platform; plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/Types.h"

namespace kp::media {

inline constexpr std::string_view kLivePicturePath = "/live.mjpg";
inline constexpr std::string_view kLiveStatusPath = "/status.json";

// A camera's name is cut to this many UTF-16 code units: it is a title, and
// it comes from outside (a device's driver).
inline constexpr size_t kMaxSourceName = 256;

// The name as it is kept and shown: well-formed UTF-8 (ill-formed bytes
// become U+FFFD), control characters turned into spaces, at most
// kMaxSourceName code units, with no surrogate pair cut in two.
std::string CleanSourceName(std::string_view utf8);

// What the status resource says.
struct LiveStatus {
  bool live = false;      // a stream is being written
  uint64_t stream = 0;    // the stream's number; 0 before the first
  std::string_view name;  // CleanSourceName's form
  int width = 0;          // the picture's size; 0 until its first frame
  int height = 0;
  int64_t frameAgeMs = -1;  // since the latest frame; -1 for none yet
};

// The page, with the name in its title and heading.
std::string LivePageHtml(std::string_view name);
// One JSON object: {"live":…,"stream":…,"name":…,"width":…,"height":…,
// "frameAgeMs":…}.
std::string LiveStatusJson(const LiveStatus& status);

// Text for an HTML element or a quoted attribute. Exported for hosts that
// serve pages of their own.
KP_API std::string EscapeHtml(std::string_view text);
// A JSON string, quotes included. `<`, `>` and `&` are escaped too, so the
// text can stand inside a page's script as well. Exported for hosts that
// write JSON of their own.
KP_API std::string QuoteJson(std::string_view text);

}  // namespace kp::media
