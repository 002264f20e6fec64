// What the encoders' tests share: a camera-like test picture whose four
// corners tell every orientation apart, comparisons of decoded pictures,
// and a way to see what a call printed on the standard error stream.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kp::gfx::test {

// The corner blocks: red top-left, green top-right, white bottom-left, blue
// bottom-right (blue, green, red byte order), each kCornerBlock pixels
// square. A picture shown upside down or mirrored moves at least one of
// them.
inline constexpr int kCornerBlock = 12;
struct Bgr {
  uint8_t b, g, r;
};
inline constexpr Bgr kTopLeft{0, 0, 255};
inline constexpr Bgr kTopRight{0, 255, 0};
inline constexpr Bgr kBottomLeft{255, 255, 255};
inline constexpr Bgr kBottomRight{255, 0, 0};

// Packed rows (width x 3 bytes), top row first: smooth gradients, a disc
// and a bar with hard edges, mild deterministic noise, and the corner
// blocks.
inline std::vector<uint8_t> MakePicture(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 24) % 9) - 4;
  };
  auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  const double cx = width * 0.6;
  const double cy = height * 0.45;
  const double radius = std::min(width, height) * 0.22;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int b = 40 + 150 * x / std::max(1, width - 1);
      int g = 30 + 170 * y / std::max(1, height - 1);
      int r = 200 - 120 * (x + y) / std::max(1, width + height - 2);
      if (std::hypot(x - cx, y - cy) < radius) {
        b = 60;
        g = 140 + (x - static_cast<int>(cx)) / 4;
        r = 220;
      }
      if (y > height * 3 / 4 && y < height * 3 / 4 + height / 10 && x > width / 5 &&
          x < width / 2) {
        b = g = r = 20;
      }
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = clamp(b + noise());
      p[1] = clamp(g + noise());
      p[2] = clamp(r + noise());
    }
  }
  auto block = [&](int left, int top, Bgr c) {
    for (int y = std::max(top, 0); y < top + kCornerBlock && y < height; ++y) {
      for (int x = std::max(left, 0); x < left + kCornerBlock && x < width; ++x) {
        uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
      }
    }
  };
  block(0, 0, kTopLeft);
  block(width - kCornerBlock, 0, kTopRight);
  block(0, height - kCornerBlock, kBottomLeft);
  block(width - kCornerBlock, height - kCornerBlock, kBottomRight);
  return pixels;
}

// Copies packed rows into memory of another layout: rows stride bytes apart
// from the first row at scan0, stride negative for bottom-up memory. The
// bytes past each row are filled with 0xEE, which no encoder may read.
struct Layout {
  std::vector<uint8_t> memory;
  const uint8_t* scan0 = nullptr;
  ptrdiff_t stride = 0;
};
inline Layout LayOut(const std::vector<uint8_t>& packed, int width, int height, ptrdiff_t stride) {
  Layout out;
  const size_t step = static_cast<size_t>(stride < 0 ? -stride : stride);
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  out.memory.assign(step * height, 0xEE);
  uint8_t* first = out.memory.data() + (stride < 0 ? step * (height - 1) : 0);
  for (int y = 0; y < height; ++y) {
    std::copy_n(&packed[rowBytes * y], rowBytes, first + stride * y);
  }
  out.scan0 = first;
  out.stride = stride;
  return out;
}

// How far a decoded picture is from the original.
struct Difference {
  int largest = 0;
  double mean = 0;
};
inline Difference Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Difference d;
  if (a.size() != b.size() || a.empty()) return Difference{256, 256};
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int e = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    d.largest = std::max(d.largest, e);
    sum += static_cast<uint64_t>(e);
  }
  d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
  return d;
}

// The largest channel difference between the pixel at (x, y) of packed
// rows and a colour.
inline int DistanceAt(const std::vector<uint8_t>& pixels, int width, int x, int y, Bgr c) {
  const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
  return std::max({std::abs(p[0] - c.b), std::abs(p[1] - c.g), std::abs(p[2] - c.r)});
}

// Whether each corner block's centre is nearer to its own colour than to
// any other corner's: true for the picture upright, whatever a lossy format
// did to the colours, and false for it flipped, mirrored or turned.
inline bool Upright(const std::vector<uint8_t>& pixels, int width, int height) {
  if (pixels.size() != static_cast<size_t>(width) * height * 3) return false;
  const int near = kCornerBlock / 2;
  const int farX = width - 1 - kCornerBlock / 2;
  const int farY = height - 1 - kCornerBlock / 2;
  const int points[4][2] = {{near, near}, {farX, near}, {near, farY}, {farX, farY}};
  const Bgr colours[4] = {kTopLeft, kTopRight, kBottomLeft, kBottomRight};
  for (int i = 0; i < 4; ++i) {
    const int own = DistanceAt(pixels, width, points[i][0], points[i][1], colours[i]);
    for (int j = 0; j < 4; ++j) {
      if (j != i && DistanceAt(pixels, width, points[i][0], points[i][1], colours[j]) <= own) {
        return false;
      }
    }
  }
  return true;
}

inline size_t DistinctColours(const std::vector<uint8_t>& pixels) {
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    colours.insert(pixels[i] | pixels[i + 1] << 8 | pixels[i + 2] << 16);
  }
  return colours.size();
}

// What the call printed on the standard error stream (file descriptor 2)
// while it ran.
inline std::string StandardErrorOf(const std::function<void()>& call) {
  std::fflush(stderr);
  char path[] = "/tmp/kestrova-stderr-XXXXXX";
  const int capture = mkstemp(path);
  if (capture < 0) return "(no capture)";
  unlink(path);
  const int saved = dup(2);
  dup2(capture, 2);
  call();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buffer[512];
  lseek(capture, 0, SEEK_SET);
  for (ssize_t n; (n = read(capture, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(capture);
  return text;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::fclose(f);
  return bytes;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace kp::gfx::test
