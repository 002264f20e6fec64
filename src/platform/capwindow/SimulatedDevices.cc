#include "platform/capwindow/SimulatedDevices.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/capwindow/TestPatternDriver.h"
#include "platform/com/CaughtException.h"
#include "platform/log/Log.h"

namespace kp {
namespace {

constexpr size_t kMaxDevices = 10;
constexpr size_t kMaxPeriods = 32;
constexpr int64_t kMaxPeriodMs = 3600 * 1000;
// The least a moving square goes each frame: with 3 bytes a pixel, a strip
// of 4 pixels holds one of the motion measure's samples (one byte in ten)
// on every row.
constexpr int32_t kLeastStep = 4;

// A part of the device list's text, with where it starts in the text (from
// 0), so that a fault is told by its place.
struct Part {
  std::string_view text;
  size_t at;
};

std::vector<Part> Split(Part whole, char separator) {
  std::vector<Part> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = whole.text.find(separator, start);
    parts.push_back({whole.text.substr(start, end == std::string_view::npos ? end : end - start),
                     whole.at + start});
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool ParseNumber(std::string_view text, int64_t low, int64_t high, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= low && value <= high;
}

// A fault in the device list's text: its place (from 1 for the reader) and
// what is wrong.
struct Fault {
  size_t at = 0;
  std::string why;
};

// A period of a scripted scene, in frames.
struct Period {
  bool moving;
  uint64_t frames;
};

enum class Scene { kMoving, kStill, kPeriods, kNoise };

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

// The scripted scenes' picture: a dark gradient (every byte 20 to 70) and,
// in a move period, a square of 240 in every byte, so that the two differ
// by at least 170 wherever the square is or was.
void PaintScriptedFrame(std::pair<int32_t, int32_t> size, uint64_t index,
                        const std::vector<Period>& periods, uint64_t cycle, uint8_t* frame,
                        uint32_t length) {
  const auto [w, h] = size;
  const int64_t stride = (static_cast<int64_t>(w) * 3 + 3) & ~int64_t{3};
  if (w <= 0 || h <= 0 || stride * h != length) {
    std::memset(frame, 20, length);
    return;
  }
  const int32_t side = std::max(8, h / 6);
  const int32_t top = h / 3;
  int32_t left = -1;  // no square
  if (cycle > 0) {
    uint64_t place = index % cycle;
    for (const Period& period : periods) {
      if (place >= period.frames) {
        place -= period.frames;
        continue;
      }
      if (period.moving) {
        // From the left edge to the right edge within the period, the square
        // whole in the picture all the while, and at least kLeastStep pixels
        // a frame: a long period sends it across again from the left.
        const int64_t travel = std::max(0, w - side);
        const int64_t step =
            std::max<int64_t>(kLeastStep, travel / static_cast<int64_t>(period.frames));
        left = static_cast<int32_t>((static_cast<int64_t>(place) * step) % (travel + 1));
      }
      break;
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = frame + (h - 1 - y) * stride;  // y counts from the top
    const bool band = left >= 0 && y >= top && y < top + side;
    for (int32_t x = 0; x < w; ++x) {
      const bool square = band && x >= left && x < left + side;
      row[3 * x] = square ? 240 : static_cast<uint8_t>(20 + 50 * x / w);
      row[3 * x + 1] = square ? 240 : static_cast<uint8_t>(20 + 50 * y / h);
      row[3 * x + 2] = square ? 240 : 40;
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

// One period, "still:5s" or "move:250ms", in milliseconds.
bool ParsePeriod(Part part, bool& moving, int64_t& milliseconds, Fault& fault) {
  const size_t colon = part.text.find(':');
  const std::string_view kind = part.text.substr(0, colon);
  if (colon == std::string_view::npos || (kind != "still" && kind != "move")) {
    fault = {part.at, "the motion period '" + std::string(part.text) +
                          "' is not still:DURATION or move:DURATION"};
    return false;
  }
  moving = kind == "move";
  std::string_view duration = part.text.substr(colon + 1);
  int64_t scale = 0;
  if (duration.size() > 2 && duration.substr(duration.size() - 2) == "ms") {
    scale = 1;
    duration.remove_suffix(2);
  } else if (duration.size() > 1 && duration.back() == 's') {
    scale = 1000;
    duration.remove_suffix(1);
  }
  int64_t count = 0;
  if (scale == 0 || !ParseNumber(duration, 1, kMaxPeriodMs / scale, count)) {
    fault = {part.at + colon + 1, "the motion period '" + std::string(part.text) +
                                      "' wants a duration from 1ms to 3600s"};
    return false;
  }
  milliseconds = count * scale;
  return true;
}

bool MakeFake(Part options, size_t number, std::shared_ptr<CaptureDriver>& made, Fault& fault) {
  std::string name = "Kestrova Fake Camera " + std::to_string(number);
  std::string version = "1.0";
  std::vector<std::pair<int32_t, int32_t>> sizes;
  int64_t refuse = 0;
  int64_t fps = 30;
  bool sound = false;
  bool frames = true;
  Scene scene = Scene::kMoving;
  size_t sceneAt = std::string_view::npos;        // where a scene was chosen
  std::vector<std::pair<bool, int64_t>> periods;  // moving, milliseconds
  bool inMotion = false;                          // the last option was a motion period
  // Only one of scene, motion and noise chooses the picture.
  auto choose = [&](Scene chosen, Part option) {
    if (sceneAt != std::string_view::npos) {
      fault = {option.at, "'" + std::string(option.text) +
                              "' and an earlier scene, motion or noise cannot be combined"};
      return false;
    }
    scene = chosen;
    sceneAt = option.at;
    return true;
  };
  if (!options.text.empty()) {
    for (Part option : Split(options, ',')) {
      const size_t equals = option.text.find('=');
      const std::string_view key = option.text.substr(0, equals);
      const bool hasValue = equals != std::string_view::npos;
      const Part value = {hasValue ? option.text.substr(equals + 1) : std::string_view(),
                          option.at + (hasValue ? equals + 1 : 0)};
      // "motion=still:5s,move:3s": a period after the motion option goes on
      // its list.
      if (inMotion && !hasValue &&
          (option.text.starts_with("still:") || option.text.starts_with("move:"))) {
        std::pair<bool, int64_t> period;
        if (!ParsePeriod(option, period.first, period.second, fault)) return false;
        if (periods.size() == kMaxPeriods) {
          fault = {option.at, "motion takes at most 32 periods"};
          return false;
        }
        periods.push_back(period);
        continue;
      }
      inMotion = false;
      if (key == "name" && hasValue && !value.text.empty()) {
        name = std::string(value.text);
      } else if (key == "version" && hasValue && !value.text.empty()) {
        version = std::string(value.text);
      } else if (key == "sizes" && hasValue) {
        for (Part text : Split(value, '/')) {
          std::pair<int32_t, int32_t> size;
          if (!ParseCaptureSize(text.text, size.first, size.second)) {
            fault = {text.at, "the size '" + std::string(text.text) +
                                  "' is not WIDTHxHEIGHT (1 to 8192 each)"};
            return false;
          }
          sizes.push_back(size);
        }
      } else if (key == "refuse" && hasValue) {
        if (!ParseNumber(value.text, 0, 1000, refuse)) {
          fault = {value.at, "refuse wants a count from 0 to 1000"};
          return false;
        }
      } else if (key == "fps" && hasValue) {
        if (!ParseNumber(value.text, 1, 120, fps)) {
          fault = {value.at, "fps wants a rate from 1 to 120"};
          return false;
        }
      } else if (key == "sound" && !hasValue) {
        sound = true;
      } else if (key == "nosound" && !hasValue) {
        sound = false;
      } else if (key == "noframes" && !hasValue) {
        frames = false;
      } else if (key == "noise" && !hasValue) {
        if (!choose(Scene::kNoise, option)) return false;
      } else if (key == "scene" && hasValue) {
        if (value.text != "still" && value.text != "moving") {
          fault = {value.at, "scene wants still or moving, not '" + std::string(value.text) + "'"};
          return false;
        }
        if (!choose(value.text == "still" ? Scene::kStill : Scene::kMoving, option)) return false;
      } else if (key == "motion" && hasValue) {
        if (!choose(Scene::kPeriods, option)) return false;
        for (Part text : Split(value, '/')) {
          std::pair<bool, int64_t> period;
          if (!ParsePeriod(text, period.first, period.second, fault)) return false;
          if (periods.size() == kMaxPeriods) {
            fault = {text.at, "motion takes at most 32 periods"};
            return false;
          }
          periods.push_back(period);
        }
        inMotion = true;
      } else {
        fault = {option.at, "unknown fake option '" + std::string(option.text) + "'"};
        return false;
      }
    }
  }
  auto fake = std::make_shared<FakeCaptureDriver>(name, version);
  if (!sizes.empty()) fake->AcceptSizes(sizes);
  if (refuse > 0) fake->RefuseConnections(static_cast<int>(refuse));
  fake->SetFramePeriod(static_cast<uint32_t>(1000000 / fps));
  // Held frames never count as a lost device: the stream runs, pictureless.
  if (!frames) fake->HoldFrames();
  if (sound) {
    CaptureSoundFormat format;
    format.channels = 2;
    format.samplesPerSec = 44100;
    format.bitsPerSample = 16;
    format.bufferBytes = 17640;  // a tenth of a second
    fake->SetSound(format);
  }
  if (scene == Scene::kNoise) {
    fake->SetFrameScript(&PaintNoise);
    made = std::move(fake);
    return true;
  }
  // The script asks the fake for the size it was set to, at each frame.
  std::weak_ptr<FakeCaptureDriver> weak = fake;
  if (scene == Scene::kMoving) {
    fake->SetFrameScript([weak](uint64_t index, uint8_t* frame, uint32_t length) {
      const auto self = weak.lock();
      PaintFakeFrame(self ? self->FormatSet() : std::pair<int32_t, int32_t>{0, 0}, index, frame,
                     length);
    });
    made = std::move(fake);
    return true;
  }
  // The periods in frames, at least one each; the still scene is a cycle of
  // none, which paints the still picture at every frame.
  std::vector<Period> inFrames;
  uint64_t cycle = 0;
  for (const auto& [moving, milliseconds] : periods) {
    const uint64_t count =
        std::max<uint64_t>(1, static_cast<uint64_t>((milliseconds * fps + 500) / 1000));
    inFrames.push_back({moving, count});
    cycle += count;
  }
  // The scene is the device's, not a stream's: it goes on where it was when
  // a stream starts again (a recording's start and stop restart it), as the
  // world in front of a camera does, so that a host whose motion starts a
  // recording does not see the same motion again. Frames are painted on
  // one capture thread at a time, so the count needs no order beyond its own.
  auto painted = std::make_shared<std::atomic<uint64_t>>(0);
  fake->SetFrameScript([weak, inFrames = std::move(inFrames), cycle, painted](
                           uint64_t, uint8_t* frame, uint32_t length) {
    const auto self = weak.lock();
    PaintScriptedFrame(self ? self->FormatSet() : std::pair<int32_t, int32_t>{0, 0},
                       painted->fetch_add(1, std::memory_order_relaxed), inFrames, cycle, frame,
                       length);
  });
  made = std::move(fake);
  return true;
}

bool Parse(std::string_view spec, std::vector<std::shared_ptr<CaptureDriver>>& devices,
           Fault& fault, size_t& device) {
  devices.clear();
  device = 0;
  if (spec.empty()) {
    fault = {0, "wants at least one device"};
    return false;
  }
  for (Part part : Split({spec, 0}, ';')) {
    device = devices.size() + 1;
    if (devices.size() == kMaxDevices) {
      fault = {part.at, "takes at most 10 devices"};
      return false;
    }
    const size_t colon = part.text.find(':');
    const std::string_view kind = part.text.substr(0, colon);
    std::shared_ptr<CaptureDriver> made;
    if (kind == "pattern" && colon == std::string_view::npos) {
      made = std::make_shared<TestPatternDriver>();
    } else if (kind == "fake") {
      const Part options = {
          colon == std::string_view::npos ? std::string_view() : part.text.substr(colon + 1),
          part.at + (colon == std::string_view::npos ? part.text.size() : colon + 1)};
      if (!MakeFake(options, devices.size(), made, fault)) return false;
    } else {
      fault = {part.at,
               "unknown device '" + std::string(part.text) + "' (pattern, or fake with options)"};
      return false;
    }
    devices.push_back(std::move(made));
  }
  return true;
}

}  // namespace

bool ParseCaptureSize(std::string_view text, int32_t& width, int32_t& height) {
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

bool ParseSimulatedDevices(std::string_view spec,
                           std::vector<std::shared_ptr<CaptureDriver>>& devices,
                           std::string& error) {
  Fault fault;
  size_t device = 0;
  if (Parse(spec, devices, fault, device)) return true;
  devices.clear();
  error = "at character " + std::to_string(fault.at + 1);
  if (device > 0) error += " (device " + std::to_string(device) + ")";
  error += ": " + fault.why;
  return false;
}

HRESULT InstallSimulatedDevices(const char* spec, std::string* error) {
  if (spec == nullptr) {
    ResetCaptureDrivers();
    return S_OK;
  }
  std::vector<std::shared_ptr<CaptureDriver>> devices;
  std::string why;
  if (!ParseSimulatedDevices(spec, devices, why)) {
    Log(KP_LOG_WARNING, "the simulated devices '%s' were refused: %s", spec, why.c_str());
    if (error != nullptr) *error = std::move(why);
    return E_INVALIDARG;
  }
  InstallCaptureDrivers(std::move(devices));
  return S_OK;
}

const std::vector<std::shared_ptr<CaptureDriver>>& SimulatedDevicesFromEnvironment() {
  // Read and parsed once, so that the list it gives stays the same devices
  // and a bad value is told once.
  static const std::vector<std::shared_ptr<CaptureDriver>> named = [] {
    std::vector<std::shared_ptr<CaptureDriver>> found;
    const char* spec = std::getenv("KESTROVA_SIMULATED_DEVICES");
    if (spec == nullptr || *spec == '\0') return found;
    std::string why;
    if (!ParseSimulatedDevices(spec, found, why)) {
      Log(KP_LOG_WARNING,
          "KESTROVA_SIMULATED_DEVICES was refused, so the machine's devices are listed: %s",
          why.c_str());
    }
    return found;
  }();
  return named;
}

}  // namespace kp

extern "C" KP_API HRESULT KpInstallSimulatedDevices(const char* spec) try {
  return kp::InstallSimulatedDevices(spec, nullptr);
} catch (...) {
  return kp::HResultFromCaughtException();
}
