// The encoders on several threads at once: every encoding gives the same
// bytes as on one thread (the GIF quantizer's, which runs unlocked, too),
// and saves racing to one file name leave one whole file and no temporary
// ones.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GfxTestSupport.h"
#include "ImageEncoderTestSupport.h"
#include "platform/com/Automation.h"
#include "platform/gfx/ImageEncoding.h"
#include "support/Processes.h"

namespace kp::gfx::test {
namespace {

// Runs the encoders from four threads, first in memory and then into one file. The first test
// encodes two pictures in five formats on the main thread, then lets the workers repeat those
// encodings and compare bytes. The second gives each worker a bitmap of its own and one shared
// path, then looks at the folder and the decoded picture. Workers only count problems in atomics,
// which the main thread judges after joining them.
constexpr ImageFormat kFormats[] = {ImageFormat::Bmp, ImageFormat::Jpeg, ImageFormat::Gif,
                                    ImageFormat::Tiff, ImageFormat::Png};
constexpr int kThreads = 4;

TEST(ImageEncoderConcurrency, EncodingsOnManyThreadsGiveTheSameFilesAsOnOne) {
  // Two pictures whose quantizations sort along different axes.
  struct Picture {
    int width, height;
    std::vector<uint8_t> pixels;
  };
  std::vector<Picture> pictures;
  pictures.push_back({96, 64, MakePicture(96, 64)});
  pictures.push_back({64, 96, MakePicture(64, 96)});
  // Exchanges the first and third byte of each pixel, so a colour spread that lay in one of these
  // channels lies in the other.
  for (size_t i = 0; i < pictures[1].pixels.size(); i += 3) {
    std::swap(pictures[1].pixels[i], pictures[1].pixels[i + 2]);
  }
  std::vector<std::vector<uint8_t>> expected;
  for (const Picture& p : pictures) {
    for (ImageFormat format : kFormats) {
      // The workers rebuild picture and format from this order, formats within pictures: case 7 is
      // picture 7 / 5 = 1 and format 7 % 5 = 2, GIF.
      expected.emplace_back();
      ASSERT_TRUE(EncodeImage(format, PixelView{p.pixels.data(), p.width, p.height, p.width * 3},
                              EncodeOptions{}, expected.back()));
    }
  }

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the thread runs; the rest
    // is shared by reference and outlives the join.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < expected.size(); ++k) {
          // Each thread walks the cases from a different start.
          const size_t i = (k + static_cast<size_t>(t) * 3) % expected.size();
          const Picture& p = pictures[i / std::size(kFormats)];
          std::vector<uint8_t> out;
          const bool encoded = EncodeImage(
              kFormats[i % std::size(kFormats)],
              PixelView{p.pixels.data(), p.width, p.height, p.width * 3}, EncodeOptions{}, out);
          if (!encoded || out != expected[i]) mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

using ImageEncoderSaveConcurrency = GfxTest;

TEST_F(ImageEncoderSaveConcurrency, SavesRacingToOneNameLeaveOneWholeFile) {
  constexpr int kWidth = 80;
  constexpr int kHeight = 60;
  kestrova::test::ScratchFolder folder;
  const std::u16string target = kp::Utf8ToUtf16(folder.File("race.png"));

  UINT count = 0;
  UINT size = 0;
  ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
  // Whole 64-bit words keep the list aligned for its pointers, and the extra word covers the
  // remainder of the division.
  std::vector<uint64_t> list(size / 8 + 1);
  auto* codecs = reinterpret_cast<ImageCodecInfo*>(list.data());
  ASSERT_EQ(GdipGetImageEncoders(count, size, codecs), Ok);
  const CLSID png = codecs[4].Clsid;
  ASSERT_EQ(std::u16string_view(codecs[4].MimeType), u"image/png");

  // One bitmap a thread, each of its own picture.
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<GpBitmap*> bitmaps;
  pictures.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    pictures.push_back(MakePicture(kWidth, kHeight));
    // The masks are 0, 40, 80 and 120, so no two threads' pictures are equal and a decoded file
    // can match only one.
    for (size_t i = 0; i < pictures.back().size(); i += 3) pictures.back()[i] ^= t * 40;
    GpBitmap* bitmap = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromScan0(kWidth, kHeight, kWidth * 3, PixelFormat24bppRGB,
                                        pictures.back().data(), &bitmap),
              Ok);
    bitmaps.push_back(bitmap);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        if (GdipSaveImageToFile(AsImage(bitmaps[t]), target.c_str(), &png, nullptr) != Ok) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Disposal waits for the join, since the workers still save from these bitmaps until then.
  for (GpBitmap* bitmap : bitmaps) GdipDisposeImage(AsImage(bitmap));
  EXPECT_EQ(failures.load(), 0);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"race.png"});
  const std::vector<uint8_t> decoded = kestrova::test::DecodeFrameBgr(folder.File("race.png"));
  bool whole = false;
  // PNG is lossless, so an exact match is fair. Any thread may have saved last, but a mixture of
  // two pictures would equal none.
  for (const auto& picture : pictures) whole = whole || decoded == picture;
  EXPECT_TRUE(whole) << "the file is one thread's picture, complete";
}

}  // namespace
}  // namespace kp::gfx::test
