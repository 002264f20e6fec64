// Bitmap handles, memory streams and pictures across threads: clones of one
// stream written and read at once, one picture used and released by several
// threads, and bitmaps looked up while others are deleted. Run under
// ThreadSanitizer, which must stay silent.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/com/Picture.h"
#include "platform/win/Win.h"

namespace {

using kp::ComPtr;

// Each writer fills a region of 200 * 16 = 3200 bytes through its own clone, starting at w * 3200.
// The clones share the bytes but not the position, so the regions must come out whole whatever the
// interleaving.
TEST(PictureConcurrency, ClonesOfOneStreamWriteTheirOwnRegionsAtOnce) {
  constexpr int kWriters = 4;
  constexpr int kChunks = 200;
  constexpr int kChunk = 16;
  constexpr int kRegion = kChunks * kChunk;
  ComPtr<IStream> stream = ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 0));
  ASSERT_TRUE(stream);
  std::vector<ComPtr<IStream>> clones(kWriters);
  for (auto& clone : clones) ASSERT_EQ(stream->Clone(clone.GetAddressOf()), S_OK);

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The loop variable w is captured by value because it changes while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      LARGE_INTEGER start{};
      start.QuadPart = static_cast<LONGLONG>(w) * kRegion;
      // The start may lie beyond the present end of the stream. A writer that gets there first
      // leaves a gap of zeros that the others then fill.
      if (clones[w]->Seek(start, STREAM_SEEK_SET, nullptr) != S_OK) failed = true;
      const std::string chunk(kChunk, static_cast<char>('A' + w));
      for (int i = 0; i < kChunks; ++i) {
        ULONG written = 0;
        if (clones[w]->Write(chunk.data(), kChunk, &written) != S_OK || written != kChunk) {
          failed = true;
        }
      }
    });
  }
  // Meanwhile the original reads and asks for its size.
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      STATSTG stat{};
      if (stream->Stat(&stat, STATFLAG_NONAME) != S_OK) failed = true;
      LARGE_INTEGER none{};
      // The results of Seek and Read are ignored because the content is still growing; what counts
      // is that these calls run beside the writers.
      stream->Seek(none, STREAM_SEEK_SET, nullptr);
      char buffer[64];
      ULONG read = 0;
      stream->Read(buffer, sizeof buffer, &read);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);

  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  // 4 regions of 3200 bytes make 12800: the writes neither overlapped nor ran past the last
  // region.
  ASSERT_EQ(stat.cbSize.QuadPart, static_cast<uint64_t>(kWriters) * kRegion);
  std::string bytes(kWriters * kRegion, '\0');
  LARGE_INTEGER none{};
  ASSERT_EQ(stream->Seek(none, STREAM_SEEK_SET, nullptr), S_OK);
  ULONG read = 0;
  ASSERT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(bytes.substr(static_cast<size_t>(w) * kRegion, kRegion),
              std::string(kRegion, static_cast<char>('A' + w)));
  }
}

TEST(PictureConcurrency, APictureSharedByThreadsDeletesItsHandleOnceAtTheLastRelease) {
  constexpr int kThreads = 4;
  HBITMAP bitmap = CreateBitmap(64, 48, 1, 32, nullptr);
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_BITMAP;
  desc.bmp.hbitmap = bitmap;
  void* made = nullptr;
  // TRUE hands the bitmap to the picture, so the test does not delete it itself.
  ASSERT_EQ(OleCreatePictureIndirect(&desc, IID_IPicture, TRUE, &made), S_OK);
  IPicture* picture = static_cast<IPicture*>(made);

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets a reference of its own and drops it when done, so
    // whichever ends last destroys the picture.
    picture->AddRef();
    threads.emplace_back([&, picture] {
      for (int i = 0; i < 200; ++i) {
        ComPtr<IPictureDisp> disp;
        if (ComPtr<IPicture>(picture).As(&disp, IID_IPictureDisp) != S_OK) failed = true;
        OLE_XSIZE_HIMETRIC width = 0;
        // 64 pixels * 2540 / 96 is 1693.33, rounded to 1693.
        if (picture->get_Width(&width) != S_OK || width != 1693) failed = true;
        // Saving is the costly step, so each thread does it in 4 of its 200 rounds.
        if (i % 50 == 0) {
          ComPtr<IStream> stream = ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 0));
          LONG size = 0;
          if (picture->SaveAsFile(stream.Get(), TRUE, &size) != S_OK) failed = true;
        }
      }
      picture->Release();
    });
  }
  // Drops the creator's reference while the threads may still be running, so the picture must not
  // be touched here afterwards.
  picture->Release();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  // The handle is gone, so the last release deleted it, whichever thread made it.
  EXPECT_EQ(GetObject(bitmap, 0, nullptr), 0);
}

TEST(PictureConcurrency, BitmapsAreLookedUpWhileOthersAreDeleted) {
  constexpr int kBitmaps = 300;
  std::vector<HBITMAP> bitmaps;
  for (int i = 0; i < kBitmaps; ++i) bitmaps.push_back(CreateBitmap(8, 8, 1, 32, nullptr));
  std::atomic<bool> failed{false};
  // Both threads only read the vector of handles; what they compete for is the handle table behind
  // DeleteObject, GetBitmapBits and GetObject.
  std::thread deleter([&] {
    for (HBITMAP b : bitmaps) {
      if (!DeleteObject(b)) failed = true;
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> bits(8 * 8 * 4);
    for (int round = 0; round < 3; ++round) {
      for (HBITMAP b : bitmaps) {
        // Either the whole bitmap or nothing, never a torn answer.
        const LONG copied = GetBitmapBits(b, static_cast<LONG>(bits.size()), bits.data());
        if (copied != 0 && copied != static_cast<LONG>(bits.size())) failed = true;
        BITMAP info{};
        const int answered = GetObject(b, sizeof info, &info);
        // A bitmap may vanish between the two lookups, so each answer is judged by itself: 0, or a
        // full description with the right width.
        if (answered != 0 && (answered != sizeof info || info.bmWidth != 8)) failed = true;
      }
    }
  });
  deleter.join();
  reader.join();
  EXPECT_FALSE(failed);
  // After the join no handle may still be live, whatever the reader did in between.
  for (HBITMAP b : bitmaps) EXPECT_EQ(GetObject(b, 0, nullptr), 0);
}

}  // namespace
