#include "FakeDevices.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/capwindow/TestPatternDriver.h"

namespace kestrova::host {
namespace {

constexpr size_t kMaxDevices = 10;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool ParseNumber(std::string_view text, int64_t low, int64_t high, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= low && value <= high;
}

// A gradient with a bright square that moves with the frame index, in
// bottom-up 24-bit rows; any length that is a whole picture of the set size.
void PaintFakeFrame(std::pair<int32_t, int32_t> size, uint64_t index, uint8_t* frame,
                    uint32_t length) {
  const auto [w, h] = size;
  const int64_t stride = (static_cast<int64_t>(w) * 3 + 3) & ~int64_t{3};
  if (w <= 0 || h <= 0 || stride * h != length) {
    std::memset(frame, static_cast<int>(index & 0xFF), length);
    return;
  }
  const int32_t side = std::max(8, h / 6);
  const int32_t travel = std::max(1, w - side);
  const int32_t left = static_cast<int32_t>((index * 6) % static_cast<uint64_t>(travel));
  const int32_t top = h / 3;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = frame + (h - 1 - y) * stride;  // y counts from the top
    for (int32_t x = 0; x < w; ++x) {
      const bool square = x >= left && x < left + side && y >= top && y < top + side;
      row[3 * x] = square ? 240 : static_cast<uint8_t>(60 + 120 * x / w);
      row[3 * x + 1] = square ? 240 : static_cast<uint8_t>(40 + 100 * y / h);
      row[3 * x + 2] = square ? 240 : 90;
    }
  }
}

// A new noise for each frame (xorshift, seeded by the frame's index), which
// no encoder makes small.
void PaintNoise(uint64_t index, uint8_t* frame, uint32_t length) {
  uint32_t x = static_cast<uint32_t>(index * 2654435761u) | 1u;
  for (uint32_t k = 0; k < length; ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    frame[k] = static_cast<uint8_t>(x);
  }
}

bool MakeFake(std::string_view options, size_t number, std::shared_ptr<kp::CaptureDriver>& made,
              std::string& error) {
  std::string name = "Kestrova Fake Camera " + std::to_string(number);
  std::string version = "1.0";
  std::vector<std::pair<int32_t, int32_t>> sizes;
  int64_t refuse = 0;
  int64_t fps = 30;
  bool sound = false;
  bool frames = true;
  bool noise = false;
  if (!options.empty()) {
    for (std::string_view option : Split(options, ',')) {
      const size_t equals = option.find('=');
      const std::string_view key = option.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
      const bool hasValue = equals != std::string_view::npos;
      if (key == "name" && hasValue && !value.empty()) {
        name = std::string(value);
      } else if (key == "version" && hasValue && !value.empty()) {
        version = std::string(value);
      } else if (key == "sizes" && hasValue) {
        for (std::string_view text : Split(value, '/')) {
          std::pair<int32_t, int32_t> size;
          if (!ParseSize(text, size.first, size.second)) {
            error = "the size '" + std::string(text) + "' is not WIDTHxHEIGHT (1 to 8192 each)";
            return false;
          }
          sizes.push_back(size);
        }
      } else if (key == "refuse" && hasValue) {
        if (!ParseNumber(value, 0, 1000, refuse)) {
          error = "refuse wants a count from 0 to 1000";
          return false;
        }
      } else if (key == "fps" && hasValue) {
        if (!ParseNumber(value, 1, 120, fps)) {
          error = "fps wants a rate from 1 to 120";
          return false;
        }
      } else if (key == "sound" && !hasValue) {
        sound = true;
      } else if (key == "nosound" && !hasValue) {
        sound = false;
      } else if (key == "noframes" && !hasValue) {
        frames = false;
      } else if (key == "noise" && !hasValue) {
        noise = true;
      } else {
        error = "unknown fake option '" + std::string(option) + "'";
        return false;
      }
    }
  }
  auto fake = std::make_shared<kp::FakeCaptureDriver>(name, version);
  if (!sizes.empty()) fake->AcceptSizes(sizes);
  if (refuse > 0) fake->RefuseConnections(static_cast<int>(refuse));
  fake->SetFramePeriod(static_cast<uint32_t>(1000000 / fps));
  // Held frames never count as a lost device: the stream runs, pictureless.
  if (!frames) fake->HoldFrames();
  if (sound) {
    kp::CaptureSoundFormat format;
    format.channels = 2;
    format.samplesPerSec = 44100;
    format.bitsPerSample = 16;
    format.bufferBytes = 17640;  // a tenth of a second
    fake->SetSound(format);
  }
  if (noise) {
    fake->SetFrameScript(&PaintNoise);
    made = std::move(fake);
    return true;
  }
  // The script asks the fake for the size it was set to, at each frame.
  std::weak_ptr<kp::FakeCaptureDriver> weak = fake;
  fake->SetFrameScript([weak](uint64_t index, uint8_t* frame, uint32_t length) {
    const auto self = weak.lock();
    PaintFakeFrame(self ? self->FormatSet() : std::pair<int32_t, int32_t>{0, 0}, index, frame,
                   length);
  });
  made = std::move(fake);
  return true;
}

}  // namespace

bool ParseSize(std::string_view text, int32_t& width, int32_t& height) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  int64_t w = 0;
  int64_t h = 0;
  if (!ParseNumber(text.substr(0, x), 1, 8192, w) || !ParseNumber(text.substr(x + 1), 1, 8192, h)) {
    return false;
  }
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return true;
}

bool ParseFakeDevices(const std::string& spec,
                      std::vector<std::shared_ptr<kp::CaptureDriver>>& devices,
                      std::string& error) {
  devices.clear();
  if (spec.empty()) {
    error = "--fake-devices wants at least one device";
    return false;
  }
  for (std::string_view device : Split(spec, ';')) {
    if (devices.size() == kMaxDevices) {
      error = "--fake-devices takes at most 10 devices";
      return false;
    }
    const size_t colon = device.find(':');
    const std::string_view kind = device.substr(0, colon);
    const std::string_view options =
        colon == std::string_view::npos ? std::string_view() : device.substr(colon + 1);
    std::shared_ptr<kp::CaptureDriver> made;
    if (kind == "pattern" && colon == std::string_view::npos) {
      made = std::make_shared<kp::TestPatternDriver>();
    } else if (kind == "fake") {
      std::string why;
      if (!MakeFake(options, devices.size(), made, why)) {
        error = "--fake-devices: " + why;
        return false;
      }
    } else {
      error = "--fake-devices: unknown device '" + std::string(device) +
              "' (pattern, or fake with options)";
      return false;
    }
    devices.push_back(std::move(made));
  }
  return true;
}

}  // namespace kestrova::host
