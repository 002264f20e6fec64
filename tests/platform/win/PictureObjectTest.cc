// Bitmap handles (CreateBitmap, GetObject, GetBitmapBits), the in-memory
// stream, and the OLE picture made of a bitmap handle: its properties early
// and late bound, one identity, who deletes the handle, and the BMP file it
// saves, decoded by ffmpeg.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Picture.h"
#include "platform/win/Win.h"
#include "support/Processes.h"

namespace {

using kp::ComPtr;
using namespace std::string_view_literals;

// A picture's pixels, blue, green, red and a fourth byte, top row first.
std::vector<uint8_t> Pattern(int width, int height) {
  // Four bytes a pixel leave no row padding, so a row is exactly width * 4 bytes.
  std::vector<uint8_t> bits(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bits[(static_cast<size_t>(y) * width + x) * 4];
      // The channels follow different formulas, so swapped channels or reversed rows change the
      // bytes. The values wrap at 256: x = 40, y = 0 gives 280, stored as 24.
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 5 + 40);
      p[2] = static_cast<uint8_t>((x ^ y) * 3);
      // Not part of the picture: a saved file must not show it.
      p[3] = static_cast<uint8_t>(x + 1);
    }
  }
  return bits;
}

// The same picture as packed bgr24, as ffmpeg decodes it.
std::vector<uint8_t> AsBgr(const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> bgr;
  // Copies three bytes of each four and adds no padding: a 4 x 2 picture shrinks from 32 to 24
  // bytes.
  for (size_t i = 0; i < bits.size(); i += 4) bgr.insert(bgr.end(), &bits[i], &bits[i] + 3);
  return bgr;
}

// Asking with a null buffer returns the size of the description for a bitmap that exists and 0 for
// a deleted handle, so nothing has to be copied.
bool Live(HBITMAP handle) { return GetObject(handle, 0, nullptr) == sizeof(BITMAP); }

// Creation hands over one reference, which Adopt takes without adding another. With own set, the
// bitmap is deleted together with the picture. If creation fails, the result is a null pointer
// that the caller has to check.
ComPtr<IPicture> MakePicture(HBITMAP bitmap, BOOL own) {
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_BITMAP;
  desc.bmp.hbitmap = bitmap;
  void* made = nullptr;
  EXPECT_EQ(OleCreatePictureIndirect(&desc, IID_IPicture, own, &made), S_OK);
  return ComPtr<IPicture>::Adopt(static_cast<IPicture*>(made));
}

// The whole content of a stream, read from its start.
std::vector<uint8_t> Contents(IStream* stream) {
  STATSTG stat{};
  // STATFLAG_NONAME keeps the stream from returning a name that the caller would have to free.
  EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  std::vector<uint8_t> bytes(static_cast<size_t>(stat.cbSize.QuadPart));
  LARGE_INTEGER start{};
  // Reading moves the position and leaves it at the end. Use a clone where the stream's own
  // position matters.
  EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
  ULONG read = 0;
  // S_OK is expected for an empty stream too, where zero bytes are asked for and zero are read.
  EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
  EXPECT_EQ(read, bytes.size());
  return bytes;
}

uint32_t Le32(const uint8_t* p) {
  // The bytes are widened before shifting, as a byte of 0x80 or more promoted to int and shifted
  // by 24 would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// --- Bitmap handles -------------------------------------------------------

TEST(BitmapHandleTest, GetObjectDescribesBitmapsAndBrushes) {
  // 5 x 3 pixels make 60 bytes in rows of 20.
  const std::vector<uint8_t> bits = Pattern(5, 3);
  HBITMAP bitmap = CreateBitmap(5, 3, 1, 32, bits.data());
  ASSERT_NE(bitmap, nullptr);

  EXPECT_EQ(GetObject(bitmap, 0, nullptr), static_cast<int>(sizeof(BITMAP)));
  BITMAP info{};
  // A mark that must survive the refused call below: a buffer one byte too small is not filled in
  // part.
  info.bmType = 77;
  // Too small a buffer gets nothing; a larger one gets the description.
  EXPECT_EQ(GetObject(bitmap, sizeof info - 1, &info), 0);
  EXPECT_EQ(info.bmType, 77);
  std::array<uint8_t, 64> roomy{};
  EXPECT_EQ(GetObject(bitmap, roomy.size(), roomy.data()), static_cast<int>(sizeof(BITMAP)));
  // Copied out, because a byte array need not be aligned for a BITMAP.
  std::memcpy(&info, roomy.data(), sizeof info);
  EXPECT_EQ(info.bmType, 0);
  EXPECT_EQ(info.bmWidth, 5);
  EXPECT_EQ(info.bmHeight, 3);
  EXPECT_EQ(info.bmWidthBytes, 20);
  EXPECT_EQ(info.bmPlanes, 1);
  EXPECT_EQ(info.bmBitsPixel, 32);
  ASSERT_NE(info.bmBits, nullptr);
  EXPECT_EQ(std::memcmp(info.bmBits, bits.data(), bits.size()), 0);

  // GetBitmapBits copies as much as there is room for, and no more.
  std::vector<uint8_t> copy(bits.size() + 8, 0xEE);
  // Seven bytes end inside the second pixel, so the copy is cut by bytes and not by whole pixels
  // or rows.
  EXPECT_EQ(GetBitmapBits(bitmap, 7, copy.data()), 7);
  EXPECT_TRUE(std::equal(bits.begin(), bits.begin() + 7, copy.begin()));
  // The buffer was filled with 0xEE, so an untouched byte shows where the copy stopped.
  EXPECT_EQ(copy[7], 0xEE);
  // Given 68 bytes of room, the call returns the 60 that the bitmap has.
  EXPECT_EQ(GetBitmapBits(bitmap, static_cast<LONG>(copy.size()), copy.data()),
            static_cast<LONG>(bits.size()));
  EXPECT_TRUE(std::equal(bits.begin(), bits.end(), copy.begin()));
  EXPECT_EQ(copy[bits.size()], 0xEE);
  EXPECT_EQ(GetBitmapBits(bitmap, 0, copy.data()), 0);
  EXPECT_EQ(GetBitmapBits(bitmap, 4, nullptr), 0);

  HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
  EXPECT_EQ(GetObject(brush, 0, nullptr), static_cast<int>(sizeof(LOGBRUSH)));
  // Sevens in all the fields show that the call writes each of them, including the hatch that ends
  // up 0.
  LOGBRUSH logBrush{7, 7, 7};
  EXPECT_EQ(GetObject(brush, sizeof logBrush, &logBrush), static_cast<int>(sizeof(LOGBRUSH)));
  EXPECT_EQ(logBrush.lbStyle, BS_SOLID);
  EXPECT_EQ(logBrush.lbColor, RGB(1, 2, 3));
  EXPECT_EQ(logBrush.lbHatch, 0u);
  // Neither a brush nor anything else is a bitmap.
  EXPECT_EQ(GetBitmapBits(brush, static_cast<LONG>(copy.size()), copy.data()), 0);

  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_TRUE(DeleteObject(brush));
  // Two deleted handles, a null one and a made-up one must all be told apart from live objects
  // without being followed.
  for (HGDIOBJ stale : {bitmap, brush, HGDIOBJ{}, reinterpret_cast<HGDIOBJ>(0x40)}) {
    EXPECT_EQ(GetObject(stale, 0, nullptr), 0);
    EXPECT_EQ(GetObject(stale, sizeof info, &info), 0);
    EXPECT_FALSE(DeleteObject(stale));
  }
}

TEST(BitmapHandleTest, CreateBitmapTakesOnePlaneOf32BitsWithinTheLimit) {
  // The limit counts bytes: 16384 * 16384 * 4 is exactly 2^30, and one more row adds 65536. The
  // last case comes to almost 2^64 bytes, beyond signed 64-bit arithmetic.
  const struct {
    const char* name;
    int width, height;
    UINT planes, bits;
    bool made;
  } cases[] = {
      {"32 bits", 3, 2, 1, 32, true},
      {"24 bits", 3, 2, 1, 24, false},
      {"1 bit", 3, 2, 1, 1, false},
      {"two planes", 3, 2, 2, 32, false},
      {"no width", 0, 2, 1, 32, false},
      {"negative height", 3, -2, 1, 32, false},
      {"16384 square is 1 GiB", 16384, 16384, 1, 32, true},
      {"one row more", 16384, 16385, 1, 32, false},
      {"far beyond memory", 0x7FFFFFFF, 0x7FFFFFFF, 1, 32, false},
  };
  for (const auto& c : cases) {
    // Without bits, nothing is read; the pixels are black.
    HBITMAP bitmap = CreateBitmap(c.width, c.height, c.planes, c.bits, nullptr);
    EXPECT_EQ(bitmap != nullptr, c.made) << c.name;
    // The null check comes first for a reason: for the refused 0x7FFFFFFF square the int product
    // would overflow. The size check keeps the 1 GiB bitmap from being read back.
    if (bitmap != nullptr && c.width * c.height < 100) {
      // Starts as 0xEE, so the zeros compared below must have come from the bitmap.
      std::vector<uint8_t> bits(static_cast<size_t>(c.width) * c.height * 4, 0xEE);
      EXPECT_EQ(GetBitmapBits(bitmap, static_cast<LONG>(bits.size()), bits.data()),
                static_cast<LONG>(bits.size()));
      EXPECT_EQ(bits, std::vector<uint8_t>(bits.size(), 0)) << c.name;
    }
    // Deleted within the loop, so the largest bitmap is not kept while the next cases run.
    if (bitmap != nullptr) EXPECT_TRUE(DeleteObject(bitmap)) << c.name;
  }
}

// --- The memory stream ----------------------------------------------------

enum class Op { Read, Write, Seek, SetSize };

// One call on the stream and the state it must leave. The content is a string_view with its own
// length because it may hold zero bytes; the data to write is measured with strlen and so may not.
struct StreamStep {
  const char* name;
  Op op;
  int64_t amount;    // bytes to read, new size, or seek move
  DWORD origin;      // Seek
  const char* data;  // Write
  HRESULT expected;
  int64_t moved;           // bytes read or written, or the new position
  std::string_view after;  // the whole content afterwards
  uint64_t position;       // the position afterwards
};

// One stream, one step after the other, starting from "abc".
TEST(MemoryStreamTest, FollowsItsScript) {
  // The order matters, as each step starts from the content and position left by the one before.
  // Writing "Z" at 6 into 4 bytes zeroes bytes 4 and 5 and makes the size 7; from 7, a move of -8
  // would reach -1 and is refused. A refused step changes neither content nor position. A short
  // read is S_FALSE, not an error, and a position may lie far beyond the end until something is
  // written there.
  const StreamStep steps[] = {
      {"read part", Op::Read, 2, 0, nullptr, S_OK, 2, "abc"sv, 2},
      {"read past the end", Op::Read, 5, 0, nullptr, S_FALSE, 1, "abc"sv, 3},
      {"read at the end", Op::Read, 1, 0, nullptr, S_FALSE, 0, "abc"sv, 3},
      {"seek back from the end", Op::Seek, -1, STREAM_SEEK_END, nullptr, S_OK, 2, "abc"sv, 2},
      {"overwrite and grow", Op::Write, 0, 0, "XY", S_OK, 2, "abXY"sv, 4},
      {"seek past the end", Op::Seek, 6, STREAM_SEEK_SET, nullptr, S_OK, 6, "abXY"sv, 6},
      {"read past the end finds nothing", Op::Read, 1, 0, nullptr, S_FALSE, 0, "abXY"sv, 6},
      {"write there fills the gap with zeros", Op::Write, 0, 0, "Z", S_OK, 1, "abXY\0\0Z"sv, 7},
      {"seek before the start", Op::Seek, -8, STREAM_SEEK_CUR, nullptr, STG_E_INVALIDFUNCTION, 0,
       "abXY\0\0Z"sv, 7},
      {"unknown origin", Op::Seek, 0, 3, nullptr, STG_E_INVALIDFUNCTION, 0, "abXY\0\0Z"sv, 7},
      {"seek by the current position", Op::Seek, -5, STREAM_SEEK_CUR, nullptr, S_OK, 2,
       "abXY\0\0Z"sv, 2},
      {"shrink keeps the position", Op::SetSize, 3, 0, nullptr, S_OK, 0, "abX"sv, 2},
      {"grow with zeros", Op::SetSize, 5, 0, nullptr, S_OK, 0, "abX\0\0"sv, 2},
      {"beyond the limit", Op::SetSize, (int64_t{1} << 30) + 1, 0, nullptr, STG_E_MEDIUMFULL, 0,
       "abX\0\0"sv, 2},
      {"seek far", Op::Seek, int64_t{1} << 40, STREAM_SEEK_SET, nullptr, S_OK, int64_t{1} << 40,
       "abX\0\0"sv, uint64_t{1} << 40},
      {"a write there is beyond the limit", Op::Write, 0, 0, "Q", STG_E_MEDIUMFULL, 0, "abX\0\0"sv,
       uint64_t{1} << 40},
      {"seek overflows", Op::Seek, INT64_MAX, STREAM_SEEK_CUR, nullptr, STG_E_INVALIDFUNCTION, 0,
       "abX\0\0"sv, uint64_t{1} << 40},
  };
  const uint8_t initial[] = {'a', 'b', 'c'};
  // The function returns a stream with one reference, which the pointer takes over and releases at
  // the end.
  ComPtr<IStream> stream = ComPtr<IStream>::Adopt(SHCreateMemStream(initial, 3));
  ASSERT_TRUE(stream);
  for (const StreamStep& s : steps) {
    // Neither start value is expected by a step, so one that was not carried out cannot pass.
    HRESULT hr = E_UNEXPECTED;
    int64_t moved = -1;
    switch (s.op) {
      case Op::Read: {
        std::vector<uint8_t> buffer(static_cast<size_t>(s.amount));
        // Preset to 99 so that a read of nothing must really store 0.
        ULONG read = 99;
        hr = stream->Read(buffer.data(), static_cast<ULONG>(s.amount), &read);
        moved = read;
        break;
      }
      case Op::Write: {
        ULONG written = 99;
        hr = stream->Write(s.data, static_cast<ULONG>(std::strlen(s.data)), &written);
        moved = written;
        break;
      }
      case Op::Seek: {
        LARGE_INTEGER move{};
        move.QuadPart = s.amount;
        ULARGE_INTEGER position{};
        hr = stream->Seek(move, s.origin, &position);
        // For a refused seek the returned position is not looked at; the table has 0 there, and
        // the real position is checked below.
        moved = SUCCEEDED(hr) ? static_cast<int64_t>(position.QuadPart) : 0;
        break;
      }
      case Op::SetSize: {
        ULARGE_INTEGER size{};
        size.QuadPart = static_cast<uint64_t>(s.amount);
        hr = stream->SetSize(size);
        moved = 0;
        break;
      }
    }
    EXPECT_EQ(hr, s.expected) << s.name;
    EXPECT_EQ(moved, s.moved) << s.name;
    // Where the stream stands, and what it holds, read through a clone so
    // that this stream's position stays where the step left it.
    LARGE_INTEGER none{};
    ULARGE_INTEGER position{};
    // A move of zero from the current position asks where the stream stands without changing it.
    ASSERT_EQ(stream->Seek(none, STREAM_SEEK_CUR, &position), S_OK);
    EXPECT_EQ(position.QuadPart, s.position) << s.name;
    ComPtr<IStream> clone;
    ASSERT_EQ(stream->Clone(clone.GetAddressOf()), S_OK);
    const std::vector<uint8_t> bytes = Contents(clone.Get());
    // The string is built from the full byte range, so embedded and trailing zeros take part in
    // the comparison.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), s.after) << s.name;
  }
}

TEST(MemoryStreamTest, ClonesShareTheBytesButNotThePosition) {
  const uint8_t initial[] = {'0', '1', '2', '3', '4', '5'};
  ComPtr<IStream> stream = ComPtr<IStream>::Adopt(SHCreateMemStream(initial, sizeof initial));
  LARGE_INTEGER move{};
  // Standing at 4 of 6 bytes, stream and clone each have "45" ahead of them.
  move.QuadPart = 4;
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<IStream> clone;
  ASSERT_EQ(stream->Clone(clone.GetAddressOf()), S_OK);
  // The clone starts where its original stood.
  char two[2] = {};
  ULONG read = 0;
  ASSERT_EQ(clone->Read(two, 2, &read), S_OK);
  EXPECT_EQ(std::string(two, 2), "45");
  // The clone has read on to 6 but the original still stands at 4, so this overwrites "45" and the
  // size stays 6.
  ASSERT_EQ(stream->Write("ab", 2, nullptr), S_OK);
  // The original moved on its own, and the clone sees what it wrote.
  move.QuadPart = -2;
  ASSERT_EQ(clone->Seek(move, STREAM_SEEK_CUR, nullptr), S_OK);
  ASSERT_EQ(clone->Read(two, 2, &read), S_OK);
  EXPECT_EQ(std::string(two, 2), "ab");
  STATSTG stat{};
  ASSERT_EQ(clone->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(stat.type, STGTY_STREAM);
  EXPECT_EQ(stat.cbSize.QuadPart, 6u);
  // The default flag asks for the name as well; a memory stream has none, so there is nothing to
  // free.
  EXPECT_EQ(stat.pwcsName, nullptr);
  EXPECT_EQ(stat.grfMode, STGM_READWRITE);
}

TEST(MemoryStreamTest, CopyToMovesTheBytesAfterThePosition) {
  const uint8_t initial[] = {'h', 'e', 'l', 'l', 'o'};
  ComPtr<IStream> source = ComPtr<IStream>::Adopt(SHCreateMemStream(initial, sizeof initial));
  ComPtr<IStream> target = ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 0));
  LARGE_INTEGER move{};
  // Starting at 1 shows that the copy begins at the source's position: the "h" is left out.
  move.QuadPart = 1;
  ASSERT_EQ(source->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER cb{}, read{}, written{};
  cb.QuadPart = 3;
  ASSERT_EQ(source->CopyTo(target.Get(), cb, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 3u);
  EXPECT_EQ(written.QuadPart, 3u);
  // Reading the content also leaves the target's position at its end, 3, which is why the next
  // copy appends to "ell".
  std::vector<uint8_t> bytes = Contents(target.Get());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ell");
  // More than is left copies what is left, and the position ends at the end.
  cb.QuadPart = 100;
  ASSERT_EQ(source->CopyTo(target.Get(), cb, &read, &written), S_OK);
  // After the first copy the source stands at 1 + 3 = 4 of 5 bytes, so one byte is left of the 100
  // asked for.
  EXPECT_EQ(read.QuadPart, 1u);
  bytes = Contents(target.Get());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ello");

  // Onto itself: the stream takes its own lock for the write, so holding it
  // through the copy would hang; the bytes copied are those before it.
  move.QuadPart = 0;
  ASSERT_EQ(target->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  cb.QuadPart = 2;
  // The read takes "el" from 0 and moves the shared position to 2; the write then replaces "lo"
  // there, giving "elel".
  ASSERT_EQ(target->CopyTo(target.Get(), cb, &read, &written), S_OK);
  bytes = Contents(target.Get());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "elel");
  EXPECT_EQ(target->CopyTo(nullptr, cb, &read, &written), STG_E_INVALIDPOINTER);
  // The counts are cleared on failure too, so the 2 of the copy before does not remain.
  EXPECT_EQ(read.QuadPart, 0u);
}

TEST(MemoryStreamTest, AnswersEveryMemberWithoutAStreamToMisuse) {
  std::vector<uint8_t> initial = {1, 2, 3};
  ComPtr<IStream> stream =
      ComPtr<IStream>::Adopt(SHCreateMemStream(initial.data(), static_cast<UINT>(initial.size())));
  // The stream holds a copy.
  initial[0] = 9;
  EXPECT_EQ(Contents(stream.Get()), (std::vector<uint8_t>{1, 2, 3}));

  // Set to 99 before the refused read and again before the refused write, so both must store a
  // count of 0 along with the error.
  ULONG count = 99;
  EXPECT_EQ(stream->Read(nullptr, 1, &count), STG_E_INVALIDPOINTER);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(stream->Write(nullptr, 1, &count), STG_E_INVALIDPOINTER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream->Stat(nullptr, STATFLAG_DEFAULT), STG_E_INVALIDPOINTER);
  STATSTG stat{};
  // 7 is none of the flags that Stat accepts.
  EXPECT_EQ(stream->Stat(&stat, 7), STG_E_INVALIDFLAG);
  EXPECT_EQ(stream->Clone(nullptr), STG_E_INVALIDPOINTER);
  ULARGE_INTEGER offset{}, cb{};
  cb.QuadPart = 1;
  // Region locking is not supported, while Commit and Revert succeed.
  EXPECT_EQ(stream->LockRegion(offset, cb, 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream->UnlockRegion(offset, cb, 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream->Commit(0), S_OK);
  EXPECT_EQ(stream->Revert(), S_OK);

  // One identity: IUnknown, ISequentialStream and IStream are one object.
  ComPtr<IUnknown> unknown, fromSequential;
  ComPtr<ISequentialStream> sequential;
  ASSERT_EQ(stream.As(&unknown, IID_IUnknown), S_OK);
  ASSERT_EQ(stream.As(&sequential, IID_ISequentialStream), S_OK);
  ASSERT_EQ(sequential.As(&fromSequential, IID_IUnknown), S_OK);
  // COM defines identity through IUnknown, so these are the pointers to compare; other interface
  // pointers of one object may differ.
  EXPECT_EQ(unknown.Get(), fromSequential.Get());
  ComPtr<IPicture> picture;
  EXPECT_EQ(stream.As(&picture, IID_IPicture), E_NOINTERFACE);

  // A null buffer starts an empty stream; a size beyond the limit none.
  ComPtr<IStream> empty = ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 100));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Contents(empty.Get()).empty());
  // The vector holds three bytes, so the size has to be refused before anything is copied from it.
  EXPECT_EQ(SHCreateMemStream(initial.data(), (1u << 30) + 1), nullptr);
}

// --- The picture ----------------------------------------------------------

struct SizeCase {
  // Pixels here, and the size expected in units of 0.01 mm below.
  int width, height;
  LONG himetricWidth, himetricHeight;
};

TEST(PictureObjectTest, AnswersTypeHandleAndSizeInHimetric) {
  // pixels x 2540 / 96 rounded to nearest: 320 -> 8466.67, 2 -> 52.92 (both
  // up), 1 -> 26.46, 240 -> 6350 exactly.
  const SizeCase cases[] = {
      {320, 240, 8467, 6350},
      {1, 2, 26, 53},
      {96, 48, 2540, 1270},
      {640, 480, 16933, 12700},
  };
  for (const SizeCase& c : cases) {
    HBITMAP bitmap = CreateBitmap(c.width, c.height, 1, 32, nullptr);
    // The picture owns the bitmap, so each round's handle goes with its picture and needs no
    // DeleteObject.
    ComPtr<IPicture> picture = MakePicture(bitmap, TRUE);
    ASSERT_TRUE(picture);
    OLE_HANDLE handle = 0;
    ASSERT_EQ(picture->get_Handle(&handle), S_OK);
    // OLE_HANDLE is a 32-bit integer, so it is widened to pointer size before being turned back
    // into a handle.
    EXPECT_EQ(reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(handle)), bitmap);
    // -2 is used because -1 is itself a type, PICTYPE_UNINITIALIZED.
    SHORT type = -2;
    ASSERT_EQ(picture->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_BITMAP);
    OLE_XSIZE_HIMETRIC width = 0;
    OLE_YSIZE_HIMETRIC height = 0;
    ASSERT_EQ(picture->get_Width(&width), S_OK);
    ASSERT_EQ(picture->get_Height(&height), S_OK);
    EXPECT_EQ(width, c.himetricWidth) << c.width;
    EXPECT_EQ(height, c.himetricHeight) << c.height;
  }
}

TEST(PictureObjectTest, TheOtherMembersAnswerAsDocumented) {
  HBITMAP bitmap = CreateBitmap(4, 4, 1, 32, nullptr);
  ComPtr<IPicture> picture = MakePicture(bitmap, TRUE);
  ASSERT_TRUE(picture);
  // Here and below the out values start as something other than the expected answer, so a getter
  // that stores nothing is caught.
  OLE_HANDLE palette = 5;
  EXPECT_EQ(picture->get_hPal(&palette), S_OK);
  EXPECT_EQ(palette, 0u);
  // There is no palette, so clearing it succeeds and setting one is refused.
  EXPECT_EQ(picture->set_hPal(0), S_OK);
  EXPECT_EQ(picture->set_hPal(0x1234), E_INVALIDARG);
  DWORD attributes = 5;
  EXPECT_EQ(picture->get_Attributes(&attributes), S_OK);
  EXPECT_EQ(attributes, 0u);
  HDC dc = reinterpret_cast<HDC>(1);
  EXPECT_EQ(picture->get_CurDC(&dc), S_OK);
  EXPECT_EQ(dc, nullptr);
  BOOL keep = TRUE;
  EXPECT_EQ(picture->get_KeepOriginalFormat(&keep), S_OK);
  EXPECT_EQ(keep, FALSE);
  // The flag is kept and read back, starting from FALSE.
  EXPECT_EQ(picture->put_KeepOriginalFormat(TRUE), S_OK);
  EXPECT_EQ(picture->get_KeepOriginalFormat(&keep), S_OK);
  EXPECT_EQ(keep, TRUE);
  EXPECT_EQ(picture->PictureChanged(), S_OK);
  // The source size of 106 is the picture's 4 pixels in himetric (105.83 rounded). The height is
  // negative because himetric y runs upwards.
  EXPECT_EQ(picture->Render(nullptr, 0, 0, 4, 4, 0, 106, 106, -106, nullptr), E_NOTIMPL);
  HDC out = reinterpret_cast<HDC>(1);
  OLE_HANDLE selected = 5;
  EXPECT_EQ(picture->SelectPicture(nullptr, &out, &selected), E_NOTIMPL);
  // Even a member that is not implemented clears its out values.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(selected, 0u);
  // Every getter refuses a null out pointer.
  EXPECT_EQ(picture->get_Handle(nullptr), E_POINTER);
  EXPECT_EQ(picture->get_hPal(nullptr), E_POINTER);
  EXPECT_EQ(picture->get_Type(nullptr), E_POINTER);
  EXPECT_EQ(picture->get_Width(nullptr), E_POINTER);
  EXPECT_EQ(picture->get_Height(nullptr), E_POINTER);
  EXPECT_EQ(picture->get_CurDC(nullptr), E_POINTER);
  EXPECT_EQ(picture->get_KeepOriginalFormat(nullptr), E_POINTER);
  EXPECT_EQ(picture->get_Attributes(nullptr), E_POINTER);
}

TEST(PictureObjectTest, EveryInterfaceHasTheSameIdentity) {
  HBITMAP bitmap = CreateBitmap(2, 2, 1, 32, nullptr);
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_BITMAP;
  desc.bmp.hbitmap = bitmap;
  // As the control asks for it.
  void* made = nullptr;
  // The reference comes back as the interface asked for, so the pointer may be cast to
  // IPictureDisp and to nothing else.
  ASSERT_EQ(OleCreatePictureIndirect(&desc, IID_IPictureDisp, TRUE, &made), S_OK);
  ComPtr<IPictureDisp> disp = ComPtr<IPictureDisp>::Adopt(static_cast<IPictureDisp*>(made));

  ComPtr<IUnknown> identity;
  ASSERT_EQ(disp.As(&identity, IID_IUnknown), S_OK);
  for (const IID* iid : {&IID_IUnknown, &IID_IPicture, &IID_IPictureDisp, &IID_IDispatch}) {
    ComPtr<IUnknown> asked;
    // The result is held as IUnknown but really points at the interface that was asked for. That
    // works as every COM interface begins with the methods of IUnknown.
    ASSERT_EQ(disp.As(&asked, *iid), S_OK);
    ComPtr<IUnknown> back;
    ASSERT_EQ(asked.As(&back, IID_IUnknown), S_OK);
    EXPECT_EQ(back.Get(), identity.Get());
  }
  ComPtr<IPicture> picture;
  ASSERT_EQ(disp.As(&picture, IID_IPicture), S_OK);
  // The two interfaces live at different addresses in one object, so only the IUnknown comparison
  // above can show that they belong together.
  EXPECT_NE(static_cast<void*>(picture.Get()), static_cast<void*>(disp.Get()));
  for (const IID* iid : {&IID_IStream, &IID_IClassFactory, &IID_IConnectionPointContainer}) {
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(picture->QueryInterface(*iid, &none), E_NOINTERFACE);
    // A refused query must null the out pointer; it starts as 1 so that an untouched one is
    // noticed.
    EXPECT_EQ(none, nullptr);
  }
}

// A name as a script might write it and the id it must resolve to.
struct NameCase {
  const char16_t* name;
  DISPID dispid;
};

TEST(PictureObjectTest, LateBindingReadsTheProperties) {
  HBITMAP bitmap = CreateBitmap(320, 240, 1, 32, nullptr);
  ComPtr<IPicture> picture = MakePicture(bitmap, TRUE);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(picture.As(&dispatch, IID_IDispatch), S_OK);
  UINT count = 5;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  // No type information is offered, so even index 0 is out of range in the next call.
  EXPECT_EQ(count, 0u);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &info), DISP_E_BADINDEX);
  EXPECT_EQ(info, nullptr);

  // Case does not matter but the whole name does: "Widt" and "Widths" both miss. Render belongs to
  // IPicture but cannot be reached by name.
  const NameCase names[] = {
      {u"Handle", 0},
      {u"HANDLE", 0},
      {u"hPal", 2},
      {u"HPAL", 2},
      {u"type", 3},
      {u"Width", 4},
      {u"height", 5},
      {u"Render", DISPID_UNKNOWN},
      {u"Widt", DISPID_UNKNOWN},
      {u"Widths", DISPID_UNKNOWN},
      {u"", DISPID_UNKNOWN},
  };
  for (const NameCase& c : names) {
    // The interface takes the names as non-const strings, hence the cast on a literal.
    LPOLESTR name = const_cast<LPOLESTR>(c.name);
    DISPID dispid = 77;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &dispid),
              c.dispid == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK);
    // An unknown name must overwrite the 77 with DISPID_UNKNOWN, besides the error returned.
    EXPECT_EQ(dispid, c.dispid);
  }
  // A property has no parameters, so a second name is never known.
  LPOLESTR two[] = {const_cast<LPOLESTR>(u"Width"), const_cast<LPOLESTR>(u"index")};
  DISPID ids[2] = {77, 77};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, two, 2, 0, ids), DISP_E_UNKNOWNNAME);
  // The call as a whole fails, yet the member name that is known still gets its id.
  EXPECT_EQ(ids[0], 4);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);

  // 320 x 240 pixels are 8467 x 6350 himetric. The type is a 16-bit variant, the others are
  // 32-bit, the handle included.
  const struct {
    DISPID dispid;
    VARTYPE vt;
    LONG value;
  } properties[] = {
      {0, VT_I4, static_cast<LONG>(reinterpret_cast<uintptr_t>(bitmap))},
      {2, VT_I4, 0},
      {3, VT_I2, PICTYPE_BITMAP},
      {4, VT_I4, 8467},
      {5, VT_I4, 6350},
  };
  DISPPARAMS none{};
  for (const auto& p : properties) {
    // Hosts that cannot tell a property from a method set both flags.
    for (WORD flags : {DISPATCH_PROPERTYGET, WORD(DISPATCH_PROPERTYGET | DISPATCH_METHOD)}) {
      // A new, empty variant for each call, so a value left by the previous one cannot pass.
      VARIANT result{};
      ASSERT_EQ(dispatch->Invoke(p.dispid, IID_NULL, 0, flags, &none, &result, nullptr, nullptr),
                S_OK)
          << p.dispid;
      EXPECT_EQ(result.vt, p.vt) << p.dispid;
      // The value is read from the member that matches the variant type, as the other bytes of the
      // union are not part of it.
      EXPECT_EQ(p.vt == VT_I2 ? result.iVal : result.lVal, p.value) << p.dispid;
    }
  }

  // Shared by all the refused calls below. It must stay VT_EMPTY throughout, so none of them may
  // store a value.
  VARIANT result{};
  VARIANT argument{};
  argument.vt = VT_I4;
  // COM marks the new value of a property put as an argument named DISPID_PROPERTYPUT.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&argument, &named, 1, 1};
  DISPPARAMS oneArgument{&argument, nullptr, 1, 0};
  DISPPARAMS oneNamed{&argument, &named, 1, 1};
  // The parameters of the put and of the named argument are alike; the flags alone lead to
  // different errors. A plain method call is refused, although the method flag is accepted
  // together with the property get.
  const struct {
    const char* name;
    DISPID dispid;
    WORD flags;
    DISPPARAMS* params;
    const IID* iid;
    HRESULT expected;
  } refused[] = {
      {"a put", 4, DISPATCH_PROPERTYPUT, &put, &IID_NULL, DISP_E_MEMBERNOTFOUND},
      {"a method call", 4, DISPATCH_METHOD, &none, &IID_NULL, DISP_E_MEMBERNOTFOUND},
      {"no such member", 6, DISPATCH_PROPERTYGET, &none, &IID_NULL, DISP_E_MEMBERNOTFOUND},
      {"DISPID 1", 1, DISPATCH_PROPERTYGET, &none, &IID_NULL, DISP_E_MEMBERNOTFOUND},
      {"an argument", 4, DISPATCH_PROPERTYGET, &oneArgument, &IID_NULL, DISP_E_BADPARAMCOUNT},
      {"a named argument", 4, DISPATCH_PROPERTYGET, &oneNamed, &IID_NULL, DISP_E_NONAMEDARGS},
      {"an interface id", 4, DISPATCH_PROPERTYGET, &none, &IID_IPicture, DISP_E_UNKNOWNINTERFACE},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(dispatch->Invoke(r.dispid, *r.iid, 0, r.flags, r.params, &result, nullptr, nullptr),
              r.expected)
        << r.name;
    EXPECT_EQ(result.vt, VT_EMPTY) << r.name;
  }
  LPOLESTR width = const_cast<LPOLESTR>(u"Width");
  DISPID id = 0;
  // The interface id is reserved and must be IID_NULL, even for a name that is known.
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_IPicture, &width, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

// A stream that takes at most a few bytes a write, and fails once it holds
// a set amount, so that a save must go on after short writes and must pass
// a failure on.
class TrickleStream final : public kp::ComObject<TrickleStream, IStream> {
 public:
  // Bytes go to an inner memory stream. The capacity limits how many are accepted in total;
  // SIZE_MAX leaves just the limit per write.
  explicit TrickleStream(size_t capacity)
      : inner_(ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 0))), capacity_(capacity) {}
  // Tells the base class which interface ids lead to which base of this object.
  static std::span<const kp::InterfaceEntry> InterfaceTable() {
    static constexpr kp::InterfaceEntry table[] = {
        kp::InterfaceEntryFor<TrickleStream, IStream>(IID_IStream)};
    return table;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
    // Fails before touching the count, so a caller has to go by the result here.
    if (held_ >= capacity_) return STG_E_MEDIUMFULL;
    // At most 5 bytes and never beyond the capacity: with 87 in all, 17 full writes are followed
    // by one of 2. For SIZE_MAX the cast may drop high bits, but the rest stays far above 5 for
    // files of this size.
    const ULONG take = std::min<ULONG>({cb, 5, static_cast<ULONG>(capacity_ - held_)});
    held_ += take;
    return inner_->Write(pv, take, written);
  }
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
    return inner_->Read(pv, cb, read);
  }
  // Seeking does not change held_, which counts bytes accepted and not the position.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
    return inner_->Seek(move, origin, at);
  }
  // SetSize, CopyTo, Clone and the locks fail on purpose, so a save that depended on one of them
  // could not succeed here.
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override {
    // Passed on because Contents learns the size from Stat before it reads.
    return inner_->Stat(stat, flags);
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ComPtr<IStream> inner_;
  const size_t capacity_;
  // Bytes accepted so far; grows towards capacity_ and is never reset.
  size_t held_ = 0;
};

struct SaveCase {
  const char* name;
  int width, height;
};

// Failures then name the case instead of dumping the struct's bytes.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class PictureSaveTest : public ::testing::TestWithParam<SaveCase> {};

// The saved file is read by ffmpeg and compared byte for byte with the
// picture, top row first: a file whose rows ran the wrong way, lost their
// padding or kept the fourth byte would not match.
TEST_P(PictureSaveTest, SavesABmpFileThatFfmpegDecodesToThePicture) {
  const SaveCase& c = GetParam();
  // The fourth bytes are mostly non-zero, so a save that let them through would change the file.
  const std::vector<uint8_t> bits = Pattern(c.width, c.height);
  HBITMAP bitmap = CreateBitmap(c.width, c.height, 1, 32, bits.data());
  ComPtr<IPicture> picture = MakePicture(bitmap, TRUE);
  ASSERT_TRUE(picture);

  ComPtr<IStream> stream = ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 0));
  LONG size = 0;
  ASSERT_EQ(picture->SaveAsFile(stream.Get(), TRUE, &size), S_OK);
  const std::vector<uint8_t> file = Contents(stream.Get());
  // For 7 pixels, 21 bytes are rounded up to 24, and the 7 x 5 file is 54 + 24 * 5 = 174 bytes
  // long.
  const size_t stride = (static_cast<size_t>(c.width) * 3 + 3) / 4 * 4;
  ASSERT_EQ(file.size(), 54 + stride * c.height);
  EXPECT_EQ(static_cast<size_t>(size), file.size());
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  // The offsets are those of the BMP format: the file size at 2, the start of the pixels at 10,
  // then from 14 the 40-byte info header with width, height and bit count. 14 + 40 gives the 54.
  EXPECT_EQ(Le32(&file[2]), file.size());
  EXPECT_EQ(Le32(&file[10]), 54u);
  EXPECT_EQ(Le32(&file[14]), 40u);
  EXPECT_EQ(Le32(&file[18]), static_cast<uint32_t>(c.width));
  EXPECT_EQ(Le32(&file[22]), static_cast<uint32_t>(c.height));  // bottom-up
  EXPECT_EQ(file[28], 24);

  kestrova::test::ScratchFolder folder;
  const std::string path = folder.File("picture.bmp");
  // The temporary is destroyed at the end of this statement, which closes the file and writes it
  // out before ffmpeg opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  EXPECT_EQ(kestrova::test::DecodeFrameBgr(path), AsBgr(bits));

  // A stream that takes a few bytes at a time still gets the whole file.
  ComPtr<IStream> trickle = ComPtr<IStream>::Adopt(new TrickleStream(SIZE_MAX));
  ASSERT_EQ(picture->SaveAsFile(trickle.Get(), FALSE, &size), S_OK);
  // Saving the same picture again, in pieces, must give the same bytes, so the first save left
  // nothing changed in it.
  EXPECT_EQ(Contents(trickle.Get()), file);
  // One that fills up passes its failure on, and no size is claimed.
  ComPtr<IStream> full = ComPtr<IStream>::Adopt(new TrickleStream(file.size() / 2));
  // Not zero, so that the failed save has to clear it.
  size = 1;
  // Half the file fits. For the 174-byte file that is 87 bytes, a failure among the pixels; for
  // the single pixel it is 29 of 58, a failure within the headers.
  EXPECT_EQ(picture->SaveAsFile(full.Get(), FALSE, &size), STG_E_MEDIUMFULL);
  EXPECT_EQ(size, 0);
}

// The widths give different padding: 3 bytes for 7 pixels, 1 byte for 1 and for 33, none for 320.
INSTANTIATE_TEST_SUITE_P(Sizes, PictureSaveTest,
                         ::testing::Values(SaveCase{"Padded7x5", 7, 5}, SaveCase{"OnePixel", 1, 1},
                                           SaveCase{"Frame320x240", 320, 240},
                                           SaveCase{"Odd33x17", 33, 17}));

TEST(PictureObjectTest, OwnershipDecidesWhoDeletesTheHandle) {
  for (BOOL own : {TRUE, FALSE}) {
    HBITMAP bitmap = CreateBitmap(3, 3, 1, 32, nullptr);
    ComPtr<IPicture> picture = MakePicture(bitmap, own);
    ComPtr<IDispatch> second;
    // A second reference, taken through another interface of the same picture.
    ASSERT_EQ(picture.As(&second, IID_IDispatch), S_OK);
    picture.Reset();
    // Another reference keeps the picture, and with it the handle.
    EXPECT_TRUE(Live(bitmap)) << own;
    second.Reset();
    // With the last reference gone, an owned bitmap is deleted and a lent one lives on, still the
    // caller's to delete.
    EXPECT_EQ(Live(bitmap), own == FALSE) << own;
    if (own == FALSE) EXPECT_TRUE(DeleteObject(bitmap));
  }
}

TEST(PictureObjectTest, AFailedCreationLeavesTheHandleWithTheCaller) {
  HBITMAP bitmap = CreateBitmap(3, 3, 1, 32, nullptr);
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_BITMAP;
  desc.bmp.hbitmap = bitmap;
  void* made = reinterpret_cast<void*>(1);
  // The description is valid and ownership is offered, but the interface is not one a picture has.
  // The picture must not take the bitmap with it when creation fails.
  EXPECT_EQ(OleCreatePictureIndirect(&desc, IID_IStream, TRUE, &made), E_NOINTERFACE);
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(Live(bitmap));
  // Without a place for the result nothing can be handed out, so the bitmap again stays with the
  // caller.
  EXPECT_EQ(OleCreatePictureIndirect(&desc, IID_IPicture, TRUE, nullptr), E_POINTER);
  EXPECT_TRUE(Live(bitmap));
  EXPECT_TRUE(DeleteObject(bitmap));
}

TEST(PictureObjectTest, RefusesDescriptionsThatAreNoBitmapPicture) {
  HBITMAP bitmap = CreateBitmap(3, 3, 1, 32, nullptr);
  HBITMAP deleted = CreateBitmap(3, 3, 1, 32, nullptr);
  // The handle value is kept after the deletion to serve as a stale one below.
  ASSERT_TRUE(DeleteObject(deleted));
  HBRUSH brush = CreateSolidBrush(RGB(9, 9, 9));
  // Each row departs from a valid description in one respect: the size, the handle, the palette or
  // the type. 0x80000000 is the first value that needs a 32nd bit.
  const struct {
    const char* name;
    UINT size;
    UINT type;
    HBITMAP handle;
    HPALETTE palette;
  } cases[] = {
      {"the 32-bit layout's size", 20, PICTYPE_BITMAP, bitmap, nullptr},
      {"no size", 0, PICTYPE_BITMAP, bitmap, nullptr},
      {"too big a size", sizeof(PICTDESC) + 8, PICTYPE_BITMAP, bitmap, nullptr},
      {"a deleted handle", sizeof(PICTDESC), PICTYPE_BITMAP, deleted, nullptr},
      {"a brush", sizeof(PICTDESC), PICTYPE_BITMAP, brush, nullptr},
      {"no handle", sizeof(PICTDESC), PICTYPE_BITMAP, nullptr, nullptr},
      {"a made-up handle", sizeof(PICTDESC), PICTYPE_BITMAP, reinterpret_cast<HBITMAP>(0x44),
       nullptr},
      {"a handle beyond 31 bits", sizeof(PICTDESC), PICTYPE_BITMAP,
       reinterpret_cast<HBITMAP>(uintptr_t{0x80000000}), nullptr},
      {"a palette", sizeof(PICTDESC), PICTYPE_BITMAP, bitmap, brush},
      {"an icon", sizeof(PICTDESC), static_cast<UINT>(PICTYPE_ICON), bitmap, nullptr},
      {"a metafile", sizeof(PICTDESC), static_cast<UINT>(PICTYPE_METAFILE), bitmap, nullptr},
      {"uninitialised", sizeof(PICTDESC), static_cast<UINT>(PICTYPE_UNINITIALIZED), bitmap,
       nullptr},
  };
  for (const auto& c : cases) {
    PICTDESC desc{};
    desc.cbSizeofstruct = c.size;
    desc.picType = c.type;
    desc.bmp.hbitmap = c.handle;
    desc.bmp.hpal = c.palette;
    // Starts as 1, so a refusal has to null the result as well as return the error.
    void* made = reinterpret_cast<void*>(1);
    EXPECT_EQ(OleCreatePictureIndirect(&desc, IID_IPicture, TRUE, &made), E_INVALIDARG) << c.name;
    EXPECT_EQ(made, nullptr) << c.name;
  }
  // The bitmap was offered with ownership in several of the refused calls, and none of them may
  // have deleted it.
  EXPECT_TRUE(Live(bitmap));
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_TRUE(DeleteObject(brush));
}

TEST(PictureObjectTest, EmptyPicturesHaveNothingToShowOrSave) {
  PICTDESC none{};
  none.cbSizeofstruct = sizeof none;
  // With this type the handle fields mean nothing and stay zero.
  none.picType = PICTYPE_NONE;
  const struct {
    const char* name;
    PICTDESC* desc;
    // The type the picture must report: without a description it counts as uninitialised, which
    // differs from being explicitly none.
    SHORT type;
  } cases[] = {{"no description", nullptr, PICTYPE_UNINITIALIZED},
               {"PICTYPE_NONE", &none, PICTYPE_NONE}};
  for (const auto& c : cases) {
    void* made = nullptr;
    ASSERT_EQ(OleCreatePictureIndirect(c.desc, IID_IPicture, TRUE, &made), S_OK) << c.name;
    ComPtr<IPicture> picture = ComPtr<IPicture>::Adopt(static_cast<IPicture*>(made));
    // Nines, so that each getter has to store its answer; success with zero sizes is expected
    // rather than an error.
    SHORT type = 9;
    OLE_HANDLE handle = 9;
    OLE_XSIZE_HIMETRIC width = 9;
    OLE_YSIZE_HIMETRIC height = 9;
    EXPECT_EQ(picture->get_Type(&type), S_OK);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(picture->get_Handle(&handle), S_OK);
    EXPECT_EQ(handle, 0u) << c.name;
    EXPECT_EQ(picture->get_Width(&width), S_OK);
    EXPECT_EQ(picture->get_Height(&height), S_OK);
    EXPECT_EQ(width, 0) << c.name;
    EXPECT_EQ(height, 0) << c.name;
    ComPtr<IStream> stream = ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 0));
    LONG size = 9;
    // Saving fails before any output: the size is set to 0 and the stream stays empty.
    EXPECT_EQ(picture->SaveAsFile(stream.Get(), TRUE, &size), E_FAIL) << c.name;
    EXPECT_EQ(size, 0) << c.name;
    EXPECT_TRUE(Contents(stream.Get()).empty()) << c.name;
    // The null stream is reported ahead of the missing picture, so the answer is E_POINTER and not
    // E_FAIL.
    EXPECT_EQ(picture->SaveAsFile(nullptr, TRUE, &size), E_POINTER) << c.name;
  }
}

// The picture reads the pixels the handle was made with, so a caller that
// deletes a handle it kept early leaves a picture that still saves them.
TEST(PictureObjectTest, APictureOfAHandleDeletedEarlyStillSavesItsPixels) {
  const std::vector<uint8_t> bits = Pattern(4, 2);
  HBITMAP bitmap = CreateBitmap(4, 2, 1, 32, bits.data());
  ComPtr<IPicture> picture = MakePicture(bitmap, FALSE);
  // Allowed because the picture was made without ownership, so the handle is still the caller's to
  // delete.
  ASSERT_TRUE(DeleteObject(bitmap));
  ComPtr<IStream> stream = ComPtr<IStream>::Adopt(SHCreateMemStream(nullptr, 0));
  LONG size = 0;
  ASSERT_EQ(picture->SaveAsFile(stream.Get(), TRUE, &size), S_OK);
  const std::vector<uint8_t> file = Contents(stream.Get());
  // Four pixels are 12 bytes, already a multiple of four, so two rows without padding follow the
  // 54 bytes of headers. Bytes 54 to 65 of the file must then equal the second row, which starts
  // at byte 12 of the top-down picture.
  ASSERT_EQ(file.size(), 54u + 12 * 2);
  // The bottom row comes first.
  EXPECT_TRUE(std::equal(file.begin() + 54, file.begin() + 66, AsBgr(bits).begin() + 12));
}

}  // namespace
