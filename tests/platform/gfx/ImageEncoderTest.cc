// EncodeImage, the encoders as the platform calls them: every format read
// back by ffmpeg from every memory layout, views and sizes that must be
// refused, the JPEG quality scale, and sinks that stop taking bytes part of
// the way through, which every encoder must notice without a word on the
// standard error stream.
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageEncoderTestSupport.h"
#include "platform/gfx/ImageEncoding.h"
#include "support/Processes.h"

namespace kp::gfx::test {
namespace {

using kestrova::test::DecodeFrameBgr;
using kestrova::test::RunCommand;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

struct FormatCase {
  const char* name;
  ImageFormat format;
  const char* extension;
  const char* codec;  // as ffprobe names it
};

// Named in test output by the format, not by its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase kFormats[] = {
    {"Bmp", ImageFormat::Bmp, "bmp", "bmp"}, {"Jpeg", ImageFormat::Jpeg, "jpg", "mjpeg"},
    {"Gif", ImageFormat::Gif, "gif", "gif"}, {"Tiff", ImageFormat::Tiff, "tif", "tiff"},
    {"Png", ImageFormat::Png, "png", "png"},
};

bool Lossless(ImageFormat format) {
  return format == ImageFormat::Bmp || format == ImageFormat::Tiff || format == ImageFormat::Png;
}

// A sink over memory that takes no byte at or past limit, as a full disk
// would: the write that would cross it fails whole.
class LimitedSink final : public ImageSink {
 public:
  explicit LimitedSink(uint64_t limit) : limit_(limit) {}
  bool Write(const void* bytes, size_t count) noexcept override {
    if (position_ + count > limit_) return false;
    if (position_ + count > bytes_.size()) bytes_.resize(position_ + count, 0);
    std::memcpy(bytes_.data() + position_, bytes, count);
    position_ += count;
    return true;
  }
  bool Seek(uint64_t position) noexcept override {
    position_ = position;
    return true;
  }
  uint64_t Position() const noexcept override { return position_; }
  uint64_t Size() const noexcept override { return bytes_.size(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  uint64_t limit_;
  uint64_t position_ = 0;
  std::vector<uint8_t> bytes_;
};

std::string Probe(const std::string& path, const std::string& entries) {
  return RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=" + entries +
                    " -of default=noprint_wrappers=1:nokey=1 " + ShellQuote(path));
}

class EncodeImageFormatTest : public ::testing::TestWithParam<FormatCase> {};

// An odd width, so that BMP rows need padding and JPEG and GIF rows end
// inside a block; three memory layouts, the last the clipboard's bottom-up
// device-independent bitmap.
TEST_P(EncodeImageFormatTest, EveryLayoutGivesTheSameFileWhichFfmpegReadsBackUpright) {
  const FormatCase& c = GetParam();
  constexpr int kWidth = 101;
  constexpr int kHeight = 67;
  const std::vector<uint8_t> picture = MakePicture(kWidth, kHeight);
  const struct {
    const char* name;
    ptrdiff_t stride;
  } layouts[] = {
      {"packed rows", kWidth * 3},
      {"padded rows", kWidth * 3 + 9},
      {"bottom-up rows", -((kWidth * 3 + 3) / 4 * 4)},
  };
  ScratchFolder folder;
  std::vector<uint8_t> first;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Layout memory = LayOut(picture, kWidth, kHeight, layout.stride);
    std::vector<uint8_t> file{1, 2, 3};
    ASSERT_TRUE(EncodeImage(c.format, PixelView{memory.scan0, kWidth, kHeight, memory.stride},
                            EncodeOptions{}, file));
    if (first.empty()) {
      first = file;
    } else {
      // The bytes that pad a row are 0xEE here: had any been read, the file
      // would differ.
      EXPECT_EQ(file, first);
    }
  }

  const std::string path = folder.File(std::string("picture.") + c.extension);
  ASSERT_TRUE(WriteFile(path, first));
  EXPECT_EQ(
      Probe(path, "codec_name,width,height"),
      std::string(c.codec) + "\n" + std::to_string(kWidth) + "\n" + std::to_string(kHeight) + "\n");
  const std::vector<uint8_t> decoded = DecodeFrameBgr(path);
  ASSERT_EQ(decoded.size(), picture.size());
  EXPECT_TRUE(Upright(decoded, kWidth, kHeight));
  const Difference d = Compare(decoded, picture);
  if (Lossless(c.format)) {
    EXPECT_EQ(d.largest, 0);
    EXPECT_EQ(decoded, picture);
  } else if (c.format == ImageFormat::Jpeg) {
    // The noise is what JPEG gives up first.
    EXPECT_LT(d.mean, 6.0);
  } else {
    EXPECT_LT(d.mean, 10.0);
    EXPECT_LE(DistinctColours(decoded), 256u);
  }
}

// Each failure must be noticed wherever it falls: at the first byte, in the
// header, half-way and at the very last byte (for GIF the trailer, which
// giflib itself does not check). Libraries that print their complaints must
// print nothing.
TEST_P(EncodeImageFormatTest, ASinkThatStopsTakingBytesFailsTheEncodingQuietly) {
  const FormatCase& c = GetParam();
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  const std::vector<uint8_t> picture = MakePicture(kWidth, kHeight);
  const PixelView view{picture.data(), kWidth, kHeight, kWidth * 3};
  std::vector<uint8_t> whole;
  ASSERT_TRUE(EncodeImage(c.format, view, EncodeOptions{}, whole));

  LimitedSink roomy(whole.size());
  EXPECT_TRUE(EncodeImage(c.format, view, EncodeOptions{}, roomy));
  EXPECT_EQ(roomy.Bytes(), whole) << "a sink receives the same file as memory";

  const uint64_t limits[] = {0, 1, 8, whole.size() / 2, whole.size() - 1};
  for (uint64_t limit : limits) {
    LimitedSink sink(limit);
    bool encoded = true;
    const std::string printed =
        StandardErrorOf([&] { encoded = EncodeImage(c.format, view, EncodeOptions{}, sink); });
    EXPECT_FALSE(encoded) << "room for " << limit << " of " << whole.size() << " bytes";
    EXPECT_EQ(printed, "") << "room for " << limit << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodeImageFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeImage, RefusesMalformedViewsInEveryFormat) {
  std::vector<uint8_t> memory(4096, 0x55);
  const uint8_t* middle = memory.data() + 2048;
  const auto top = reinterpret_cast<const uint8_t*>(std::numeric_limits<uintptr_t>::max() - 64);
  const auto low = reinterpret_cast<const uint8_t*>(uintptr_t{64});
  const struct {
    const char* name;
    PixelView view;
  } cases[] = {
      {"no pixels", {nullptr, 4, 4, 12}},
      {"width 0", {middle, 0, 4, 12}},
      {"negative width", {middle, -3, 4, 12}},
      {"height 0", {middle, 4, 0, 12}},
      {"negative height", {middle, 4, -1, 12}},
      {"stride shorter than a row", {middle, 4, 4, 11}},
      {"negative stride shorter than a row", {middle, 4, 4, -11}},
      {"stride 0", {middle, 4, 4, 0}},
      {"the most negative stride", {middle, 4, 2, std::numeric_limits<ptrdiff_t>::min()}},
      {"rows that overflow the address arithmetic",
       {middle, 4, INT_MAX, std::numeric_limits<ptrdiff_t>::max() / 2}},
      {"rows that span more than a ptrdiff_t",
       {middle, INT_MAX, 2, std::numeric_limits<ptrdiff_t>::max()}},
      {"rows past the top of the address space", {top, 4, 8, 12}},
      {"bottom-up rows below address 0", {low, 4, 8, -12}},
  };
  for (const FormatCase& format : kFormats) {
    for (const auto& c : cases) {
      std::vector<uint8_t> out{9, 9, 9};
      EXPECT_FALSE(EncodeImage(format.format, c.view, EncodeOptions{}, out))
          << format.name << ": " << c.name;
      EXPECT_TRUE(out.empty()) << format.name << ": " << c.name;
      EXPECT_FALSE(IsReadableView(c.view)) << c.name;
    }
  }
  EXPECT_TRUE(IsReadableView(PixelView{middle, 4, 4, 12}));
  EXPECT_TRUE(IsReadableView(PixelView{middle, 4, 4, -12}));
}

// Pictures the file format has no room for. Each is refused before a row
// is read: the BMP case spans 8 GiB on paper over a few bytes of memory.
TEST(EncodeImage, RefusesPicturesTheFormatCannotHold) {
  std::vector<uint8_t> row(static_cast<size_t>(70000) * 3, 0x80);
  const struct {
    const char* name;
    ImageFormat format;
    PixelView view;
  } cases[] = {
      {"GIF wider than 65535", ImageFormat::Gif, {row.data(), 65536, 1, 65536 * 3}},
      {"GIF taller than 65535", ImageFormat::Gif, {row.data(), 1, 65536, 3}},
      {"JPEG wider than libjpeg's 65500", ImageFormat::Jpeg, {row.data(), 65501, 1, 65501 * 3}},
      {"BMP of more than 4 GiB", ImageFormat::Bmp, {row.data(), 1, INT_MAX, 4}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    bool encoded = true;
    const std::string printed =
        StandardErrorOf([&] { encoded = EncodeImage(c.format, c.view, EncodeOptions{}, out); });
    EXPECT_FALSE(encoded) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(printed, "") << c.name;
  }
}

TEST(EncodeImage, JpegQualityFollowsLibjpegsScale) {
  constexpr int kWidth = 160;
  constexpr int kHeight = 120;
  const std::vector<uint8_t> picture = MakePicture(kWidth, kHeight);
  const PixelView view{picture.data(), kWidth, kHeight, kWidth * 3};
  for (int refused : {-1, 101, INT_MIN, INT_MAX}) {
    std::vector<uint8_t> out{1};
    EXPECT_FALSE(EncodeImage(ImageFormat::Jpeg, view, EncodeOptions{.jpegQuality = refused}, out))
        << refused;
    EXPECT_TRUE(out.empty());
  }
  ScratchFolder folder;
  std::vector<size_t> sizes;
  std::vector<double> errors;
  for (int quality : {0, 10, 90, 100}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(EncodeImage(ImageFormat::Jpeg, view, EncodeOptions{.jpegQuality = quality}, out))
        << quality;
    const std::string path = folder.File("q" + std::to_string(quality) + ".jpg");
    ASSERT_TRUE(WriteFile(path, out));
    const std::vector<uint8_t> decoded = DecodeFrameBgr(path);
    ASSERT_EQ(decoded.size(), picture.size()) << "quality " << quality << " must decode";
    sizes.push_back(out.size());
    errors.push_back(Compare(decoded, picture).mean);
  }
  // 0 is libjpeg's 1: the coarsest tables, the smallest file.
  EXPECT_LE(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1] * 3, sizes[2]) << "quality 10 must be far smaller than 90";
  EXPECT_LT(sizes[2], sizes[3]);
  EXPECT_GT(errors[1], errors[2]);
  EXPECT_GE(errors[2], errors[3]);
  EXPECT_LT(errors[3], 2.5);
}

// Packed rows whose pixel (x, y) is colour(x, y), as blue, green, red.
std::vector<uint8_t> Painted(int width, int height, const std::function<Bgr(int, int)>& colour) {
  std::vector<uint8_t> pixels;
  pixels.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Bgr c = colour(x, y);
      pixels.insert(pixels.end(), {c.b, c.g, c.r});
    }
  }
  return pixels;
}

std::vector<uint8_t> GifRoundTrip(const std::vector<uint8_t>& picture, int width, int height,
                                  const ScratchFolder& folder, const std::string& name,
                                  std::vector<uint8_t>* file = nullptr) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(EncodeImage(ImageFormat::Gif, PixelView{picture.data(), width, height, width * 3},
                          EncodeOptions{}, out))
      << name;
  const std::string path = folder.File(name + ".gif");
  EXPECT_TRUE(WriteFile(path, out)) << name;
  if (file != nullptr) *file = out;
  return DecodeFrameBgr(path);
}

// A picture of at most 256 colours keeps every one of them exactly: the
// palette is its colours, whatever their low bits, and the colour table is
// the smallest power of two that holds them.
TEST(EncodeImage, GifKeepsThePicturesOwnColoursWhenThereAreAtMost256) {
  const struct {
    const char* name;
    int width, height;
    std::function<Bgr(int, int)> colour;
    int tableEntries;
  } cases[] = {
      {"one colour", 37, 23,
       [](int, int) {
         return Bgr{129, 64, 3};
       },
       2},
      {"black and white", 40, 30,
       [](int x, int y) {
         return (x / 3 + y / 2) % 2 ? Bgr{255, 255, 255} : Bgr{0, 0, 0};
       },
       2},
      {"greys next to black and white", 100, 60,
       [](int x, int y) {
         const auto v = static_cast<uint8_t>((x * 7 + y * 3) % 100 + (y % 2 ? 156 : 0));
         return Bgr{v, v, v};
       },
       256},
      {"256 colours with every low bit", 64, 64,
       [](int x, int y) {
         const int i = (x + y * 64) * 97 % 256;
         return Bgr{static_cast<uint8_t>(i), static_cast<uint8_t>((i * 101 + 7) & 255),
                    static_cast<uint8_t>(255 - (i * 53 & 255))};
       },
       256},
      {"129 colours", 129, 5,
       [](int x, int) {
         return Bgr{static_cast<uint8_t>(x * 2 + 1), static_cast<uint8_t>(250 - x),
                    static_cast<uint8_t>(x * 3 / 2)};
       },
       256},
      {"5 colours", 50, 50,
       [](int x, int y) {
         const Bgr colours[5] = {
             {1, 2, 3}, {254, 253, 252}, {7, 130, 249}, {128, 128, 127}, {200, 9, 77}};
         return colours[(x * x + y) % 5];
       },
       8},
  };
  ScratchFolder folder;
  for (const auto& c : cases) {
    const std::vector<uint8_t> picture = Painted(c.width, c.height, c.colour);
    std::vector<uint8_t> file;
    const std::vector<uint8_t> decoded =
        GifRoundTrip(picture, c.width, c.height, folder, c.name, &file);
    EXPECT_TRUE(decoded == picture) << c.name << ": not the picture byte for byte";
    ASSERT_GE(file.size(), 13u) << c.name;
    EXPECT_EQ(2 << (file[10] & 7), c.tableEntries) << c.name;
  }
}

// A picture of more colours is quantized, and its pure white and pure black
// (a camera's clipped highlights and shadows, the stamp's text) come back
// exactly, even beside shades of them that must share entries.
TEST(EncodeImage, GifOfAFullColourPictureKeepsPureWhiteAndPureBlack) {
  constexpr int kWidth = 160;
  constexpr int kHeight = 120;
  std::vector<uint8_t> picture = MakePicture(kWidth, kHeight);
  auto paint = [&](int x, int y, Bgr c) {
    uint8_t* p = &picture[(static_cast<size_t>(y) * kWidth + x) * 3];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  };
  for (int y = 20; y < 60; ++y) {
    for (int x = 20; x < 60; ++x) {
      // Highlights ramping up to white, shadows ramping down to black, and
      // a pure block of each.
      const auto up = static_cast<uint8_t>(240 + (x - 20 + y) % 16);
      const auto down = static_cast<uint8_t>((x - 20 + y) % 16);
      paint(x, y,
            x < 30   ? Bgr{up, up, static_cast<uint8_t>(up - (y % 3))}
            : x < 40 ? Bgr{255, 255, 255}
            : x < 50 ? Bgr{down, static_cast<uint8_t>(down + (y % 3)), down}
                     : Bgr{0, 0, 0});
    }
  }
  ScratchFolder folder;
  const std::vector<uint8_t> decoded = GifRoundTrip(picture, kWidth, kHeight, folder, "full");
  ASSERT_EQ(decoded.size(), picture.size());
  ASSERT_GT(DistinctColours(picture), 256u);
  EXPECT_LE(DistinctColours(decoded), 256u);
  EXPECT_LT(Compare(decoded, picture).mean, 10.0);
  int white = 0, black = 0, changed = 0;
  std::string first;
  for (size_t i = 0; i < picture.size(); i += 3) {
    const bool isWhite = picture[i] == 255 && picture[i + 1] == 255 && picture[i + 2] == 255;
    const bool isBlack = picture[i] == 0 && picture[i + 1] == 0 && picture[i + 2] == 0;
    if (!isWhite && !isBlack) continue;
    (isWhite ? white : black) += 1;
    const int v = isWhite ? 255 : 0;
    if (decoded[i] == v && decoded[i + 1] == v && decoded[i + 2] == v) continue;
    if (changed++ == 0) {
      first = "pixel " + std::to_string(i / 3) + " was " + (isWhite ? "white" : "black") + ", is " +
              std::to_string(decoded[i]) + "," + std::to_string(decoded[i + 1]) + "," +
              std::to_string(decoded[i + 2]);
    }
  }
  EXPECT_EQ(changed, 0) << first;
  EXPECT_GT(white, 400);
  EXPECT_GT(black, 300);
}

// The one-pixel picture and a one-row picture are still pictures.
TEST(EncodeImage, TheSmallestPicturesAreWrittenAndRead) {
  const uint8_t pixel[3] = {10, 200, 30};
  ScratchFolder folder;
  for (const FormatCase& c : kFormats) {
    for (int width : {1, 3}) {
      std::vector<uint8_t> row;
      for (int x = 0; x < width; ++x) row.insert(row.end(), pixel, pixel + 3);
      std::vector<uint8_t> out;
      ASSERT_TRUE(
          EncodeImage(c.format, PixelView{row.data(), width, 1, width * 3}, EncodeOptions{}, out))
          << c.name << " " << width;
      const std::string path = folder.File("small" + std::to_string(width) + "." + c.extension);
      ASSERT_TRUE(WriteFile(path, out));
      const std::vector<uint8_t> decoded = DecodeFrameBgr(path);
      ASSERT_EQ(decoded.size(), row.size()) << c.name << " " << width;
      EXPECT_LE(Compare(decoded, row).largest, Lossless(c.format) ? 0 : 12)
          << c.name << " " << width;
    }
  }
}

}  // namespace
}  // namespace kp::gfx::test
