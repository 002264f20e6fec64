// Drawing one picture's pixels into a rectangle of another: pixel for pixel
// when the sizes match, otherwise scaled with bilinear interpolation.
//
// The interpolation is our own, in integers: a destination pixel's centre
// maps to the source point ((dx + 0.5) x srcWidth / dstWidth - 0.5, likewise
// for y), rounded to 1/256 of a pixel; the two source columns and the two
// source rows around it are weighted by their distances, a point outside
// the outermost pixel centres taking the edge pixel (the picture's edge is
// extended, never darkened). Rows are interpolated first, into 16-bit
// values with 7 bits below the level, then between rows, and the result is
// rounded to nearest. It differs from exact bilinear interpolation by at
// most one level when the positions fall on 1/256 of a pixel (a scale of
// 1.6, any power of two) and by less than 1.5 levels otherwise. Every
// channel, alpha included, is interpolated alike (straight alpha).
//
// Speed: with SSSE3 (AVX2), eight (sixteen) channel values are interpolated
// at a time, the source bytes they need gathered by byte shuffles from
// 16-byte windows (which hold them whenever the picture is enlarged, or
// shrunk by little); other columns take the scalar path, with the same
// results.
//
// A scaler keeps its tables and row buffers between draws, so drawing the
// same sizes again allocates nothing. One scaler per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kp::gfx {

struct SourcePixels {
  const uint8_t* scan0;  // the picture's top row
  ptrdiff_t stride;
  int width;
  int height;
  int bytes;  // a pixel: 3 or 4
};

struct TargetPixels {
  uint8_t* scan0;
  ptrdiff_t stride;
  int width;
  int height;
  int bytes;
};

class ImageScaler {
 public:
  static ImageScaler& ForThisThread();

  // Draws src into the rectangle (x, y, width, height) of dst, clipped to
  // dst; width and height above 0. fourth: what a 4-byte target receives as
  // its fourth byte (see ConvertRow). Throws std::bad_alloc.
  void Draw(const SourcePixels& src, const TargetPixels& dst, int64_t x, int64_t y, int64_t width,
            int64_t height, int fourth);

  // One destination column or row: the two source pixels (as byte offsets
  // in a row, or row numbers) and the second one's weight in 1/256.
  struct Tap {
    size_t first;
    size_t second;
    uint32_t weight;
  };

  // The vector path's plan: for each run of eight consecutive channel
  // values, the 16 source bytes at base hold both source bytes of every
  // value; the shuffles pick them as 16-bit pairs and the weights weigh the
  // pairs. Kept as separate arrays, so that two runs' shuffles and weights
  // lie next to each other for the 32-byte instructions.
  struct Plan {
    std::vector<size_t> base;
    std::vector<uint8_t> pick[2];     // 16 bytes a run: values 0-3, values 4-7
    std::vector<int16_t> weights[2];  // 8 a run
    size_t runs = 0;
  };

 private:
  static Tap MakeTap(int64_t offset, int64_t dstSize, int64_t srcSize, size_t unit);

  void Scale(const SourcePixels& src, const TargetPixels& dst, int64_t x, int64_t y, int64_t width,
             int64_t height, int fourth);
  // Fills blocks_ for the leading values that the vector path can take.
  void PlanBlocks(size_t rowBytes, int bytes);
  // The buffer (0 or 1) holding the horizontally interpolated source row,
  // computed unless it is there already, and then never into the buffer
  // keep.
  int Interpolated(const SourcePixels& src, size_t row, int keep);
  void InterpolateScalar(const uint8_t* line, int bytes, size_t fromValue, int16_t* out) const;

  std::vector<Tap> columns_;
  Plan plan_;
  size_t values_ = 0;
  std::vector<int16_t> rows_[2];
  int64_t rowTags_[2] = {-1, -1};
  std::vector<uint8_t> out_;
};

}  // namespace kp::gfx
