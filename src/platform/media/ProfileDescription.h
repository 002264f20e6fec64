// What the profile manager reads from a profile's text, and how: the
// platform's own view of a profile, from which the writer makes its inputs.
// Internal to the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp::media {

enum class InputKind { Sound, Video };

// One writer input: the stream configurations that share an input name.
// The figures are those of the first of them.
struct ProfileInput {
  std::u16string name;
  InputKind kind = InputKind::Sound;
  std::string codec;    // wmav2, wmv2 or wmv1
  int64_t bitRate = 0;  // bits a second
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t frameDuration = 0;  // 100-nanosecond units
};

struct ProfileDescription {
  std::u16string name;
  std::vector<ProfileInput> inputs;
};

// Reads one `profile` element's text (see WindowsMedia.h for the shape).
// Answers nothing for text that is not well-formed XML, whose element is not
// `profile`, that has no name or no stream configuration, or any of whose
// stream configurations lacks an input name, names an unknown codec, a codec
// of the other kind than its input's, or figures out of range: channels
// 1 to 8, 8,000 to 192,000 samples a second, sizes 2 to 4,096, frame
// durations 1 to 10,000,000 (one frame a second), bit rates 1 to 100,000,000.
std::optional<ProfileDescription> ReadProfileText(std::u16string_view text);

}  // namespace kp::media
