// Saving a still at 800 x 600: each of the five formats written to a file
// by the encoder library called directly (TurboJPEG at quality 90, libpng,
// libtiff with LZW, giflib with its quantizer, our BMP writer) and by
// GdipSaveImageToFile from a 24-bit bitmap into the same folder, next to one
// memcpy of the frame. The ratio that matters is save / direct for each
// format, which should stay at most 1.3; libpng is also measured with other
// cheap settings and at its defaults, to show what the chosen ones buy.
//
// Two choices are measured on their own. JPEG: libjpeg with the encoder's
// settings, with and without optimised Huffman tables (a second pass over
// the coefficients), into memory. GIF: the palette alone, giflib's
// quantizer against ours (IndexedPicture, built into this program), each
// with its mean error per channel on the frame.
#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <stdlib.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/com/Automation.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/ImageEncoding.h"
#include "platform/gfx/IndexedPicture.h"

// libjpeg's header last: it defines TRUE and FALSE unless they exist.
#include <jpeglib.h>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr size_t kRowBytes = static_cast<size_t>(kWidth) * 3;
constexpr size_t kFrameBytes = kRowBytes * kHeight;

// A camera-like frame, top row first: smooth gradients of light, a few
// objects with hard edges, and mild sensor noise, the same on every run.
const std::vector<uint8_t>& CameraPicture() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(kFrameBytes);
    uint32_t seed = 2024;
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<int>((seed >> 24) % 7) - 3;
    };
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        double light = 0.55 + 0.35 * std::sin(x * 0.004) * std::cos(y * 0.006);
        int b = static_cast<int>(90 * light + 40 * y / kHeight);
        int g = static_cast<int>(150 * light);
        int r = static_cast<int>(190 * light + 30 * x / kWidth);
        if (std::hypot(x - 520.0, y - 260.0) < 110) {  // a ball
          b = 40;
          g = 90 + (x - 520) / 4;
          r = 200;
        }
        if (x > 120 && x < 330 && y > 380 && y < 560) {  // a box
          b = 120 + (y - 380) / 8;
          g = 110;
          r = 70;
        }
        if (y > 440 && y < 452) b = g = r = 235;  // a bright rail
        uint8_t* q = &p[static_cast<size_t>(y) * kRowBytes + x * 3];
        q[0] = static_cast<uint8_t>(std::clamp(b + noise(), 0, 255));
        q[1] = static_cast<uint8_t>(std::clamp(g + noise(), 0, 255));
        q[2] = static_cast<uint8_t>(std::clamp(r + noise(), 0, 255));
      }
    }
    return p;
  }();
  return pixels;
}

// One folder for every file of the run, removed at exit.
const std::string& Folder() {
  static const struct Scratch {
    Scratch() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
      if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Scratch() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  } scratch;
  return scratch.path;
}

std::string FileNamed(const char* name) { return Folder() + "/" + name; }

bool WriteWhole(const std::string& path, const void* bytes, size_t count) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write(fd, bytes, count) == static_cast<ssize_t>(count);
  return close(fd) == 0 && written;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_EncoderFrameMemcpy(benchmark::State& state) {
  const auto& picture = CameraPicture();
  std::vector<uint8_t> target(kFrameBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(target.data());
    std::memcpy(target.data(), picture.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_EncoderFrameMemcpy);

// The libraries called directly.

void BM_DirectBmpWriter(benchmark::State& state) {
  const kp::gfx::PixelView view{CameraPicture().data(), kWidth, kHeight, kRowBytes};
  const std::string path = FileNamed("direct.bmp");
  std::vector<uint8_t> file;
  for (auto _ : state) {
    if (!kp::gfx::EncodeImage(kp::gfx::ImageFormat::Bmp, view, {}, file) ||
        !WriteWhole(path, file.data(), file.size())) {
      state.SkipWithError("BMP failed");
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_DirectBmpWriter);

void BM_DirectTurboJpeg90(benchmark::State& state) {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = tjAlloc(static_cast<int>(tjBufSize(kWidth, kHeight, TJSAMP_420)));
  const std::string path = FileNamed("direct.jpg");
  for (auto _ : state) {
    unsigned long size = tjBufSize(kWidth, kHeight, TJSAMP_420);
    if (tjCompress2(handle, CameraPicture().data(), kWidth, static_cast<int>(kRowBytes), kHeight,
                    TJPF_BGR, &buffer, &size, TJSAMP_420, 90, TJFLAG_NOREALLOC) != 0 ||
        !WriteWhole(path, buffer, size)) {
      state.SkipWithError("TurboJPEG failed");
    }
  }
  tjFree(buffer);
  tjDestroy(handle);
  SetBytes(state);
}
BENCHMARK(BM_DirectTurboJpeg90);

// libpng at a level (-1: zlib's default), with a filter set (0: libpng's
// default, adaptive over all five) and zlib's run-length strategy or its
// default one.
bool WritePng(const std::string& path, int level, int filters, bool runLength) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (level >= 0) png_set_compression_level(png, level);
  if (filters != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  if (runLength) png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int y = 0; y < kHeight; ++y) {
    png_write_row(png, const_cast<png_bytep>(&CameraPicture()[y * kRowBytes]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

void BM_DirectLibpng(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const int filters = static_cast<int>(state.range(1));
  const bool runLength = state.range(2) != 0;
  const std::string path = FileNamed("direct.png");
  for (auto _ : state) {
    if (!WritePng(path, level, filters, runLength)) state.SkipWithError("libpng failed");
  }
  state.counters["file_kB"] = static_cast<double>(std::filesystem::file_size(path)) / 1000;
  SetBytes(state);
}
// What the encoder uses first (level 1, Sub, run-length), then the other
// cheap choices, then libpng's defaults.
BENCHMARK(BM_DirectLibpng)
    ->ArgNames({"level", "filter", "rle"})
    ->Args({1, PNG_FILTER_SUB, 1})
    ->Args({1, PNG_FILTER_UP, 1})
    ->Args({1, PNG_FILTER_SUB, 0})
    ->Args({1, PNG_FILTER_UP, 0})
    ->Args({1, PNG_FILTER_NONE, 0})
    ->Args({2, PNG_FILTER_SUB, 0})
    ->Args({3, PNG_FILTER_SUB, 0})
    ->Args({-1, 0, 0});

void BM_DirectLibtiffLzw(benchmark::State& state) {
  const std::string path = FileNamed("direct.tif");
  std::vector<uint8_t> row(kRowBytes);
  TIFFSetWarningHandler(nullptr);
  for (auto _ : state) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
      state.SkipWithError("libtiff failed");
      break;
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t* p = &CameraPicture()[y * kRowBytes];
      for (int x = 0; x < kWidth; ++x) {
        row[x * 3] = p[x * 3 + 2];
        row[x * 3 + 1] = p[x * 3 + 1];
        row[x * 3 + 2] = p[x * 3];
      }
      TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(tiff);
  }
  SetBytes(state);
}
BENCHMARK(BM_DirectLibtiffLzw);

void BM_DirectGiflib(benchmark::State& state) {
  const std::string path = FileNamed("direct.gif");
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  std::vector<GifByteType> planes(pixels * 3);
  std::vector<GifByteType> indices(pixels);
  for (auto _ : state) {
    const uint8_t* p = CameraPicture().data();
    for (size_t i = 0; i < pixels; ++i, p += 3) {
      planes[i] = p[2];
      planes[pixels + i] = p[1];
      planes[2 * pixels + i] = p[0];
    }
    GifColorType colours[256] = {};
    int count = 256;
    GifQuantizeBuffer(kWidth, kHeight, &count, planes.data(), planes.data() + pixels,
                      planes.data() + 2 * pixels, indices.data(), colours);
    ColorMapObject* map = GifMakeMapObject(1 << GifBitSize(count), colours);
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr || map == nullptr) {
      state.SkipWithError("giflib failed");
      break;
    }
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, kWidth, kHeight, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr);
    for (int y = 0; y < kHeight; ++y) EGifPutLine(gif, &indices[y * kWidth], kWidth);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
  }
  SetBytes(state);
}
BENCHMARK(BM_DirectGiflib);

// libjpeg as JpegEncoder.cc calls it (blue, green, red rows, baseline
// 4:2:0, the fast transform below quality 96) into one memory buffer, with
// or without optimised Huffman tables.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

bool CompressJpeg(int quality, bool optimize, unsigned char*& buffer, unsigned long& size) {
  jpeg_compress_struct cinfo{};
  JpegError error{};
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
  cinfo.optimize_coding = optimize ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[16];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION first = cinfo.next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(&CameraPicture()[(first + i) * kRowBytes]);
    }
    jpeg_write_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

void BM_LibjpegHuffmanTables(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const bool optimize = state.range(1) != 0;
  // One buffer for the run, large enough that libjpeg never grows it.
  unsigned long capacity = kFrameBytes;
  auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
  unsigned long size = 0;
  for (auto _ : state) {
    size = capacity;
    if (!CompressJpeg(quality, optimize, buffer, size)) state.SkipWithError("libjpeg failed");
    benchmark::DoNotOptimize(buffer);
  }
  std::free(buffer);
  state.counters["file_kB"] = static_cast<double>(size) / 1000;
  SetBytes(state);
}
BENCHMARK(BM_LibjpegHuffmanTables)
    ->ArgNames({"quality", "optimize"})
    ->Args({75, 0})
    ->Args({75, 1})
    ->Args({90, 0})
    ->Args({90, 1});

// The mean difference per channel between the frame and its palette form.
template <typename ColourAt>
double MeanPaletteError(ColourAt colourAt) {
  const auto& picture = CameraPicture();
  uint64_t sum = 0;
  for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) {
    const uint8_t* p = &picture[i * 3];
    const uint8_t* q = colourAt(i);
    for (int c = 0; c < 3; ++c) sum += static_cast<uint64_t>(std::abs(p[c] - q[c]));
  }
  return static_cast<double>(sum) / (static_cast<double>(kFrameBytes));
}

void BM_GifPaletteGiflib(benchmark::State& state) {
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  std::vector<GifByteType> planes(pixels * 3);
  std::vector<GifByteType> indices(pixels);
  GifColorType colours[256] = {};
  for (auto _ : state) {
    // The planes are part of the cost: giflib's quantizer reads no other form.
    const uint8_t* p = CameraPicture().data();
    for (size_t i = 0; i < pixels; ++i, p += 3) {
      planes[i] = p[2];
      planes[pixels + i] = p[1];
      planes[2 * pixels + i] = p[0];
    }
    int count = 256;
    GifQuantizeBuffer(kWidth, kHeight, &count, planes.data(), planes.data() + pixels,
                      planes.data() + 2 * pixels, indices.data(), colours);
    benchmark::DoNotOptimize(indices.data());
  }
  uint8_t bgr[3];
  state.counters["mean_error"] = MeanPaletteError([&](size_t i) {
    const GifColorType& c = colours[indices[i]];
    bgr[0] = c.Blue;
    bgr[1] = c.Green;
    bgr[2] = c.Red;
    return bgr;
  });
  SetBytes(state);
}
BENCHMARK(BM_GifPaletteGiflib);

void BM_GifPaletteOurs(benchmark::State& state) {
  const kp::gfx::PixelView view{CameraPicture().data(), kWidth, kHeight, kRowBytes};
  for (auto _ : state) {
    kp::gfx::IndexedPicture indexed(view);
    benchmark::DoNotOptimize(indexed.Row(0));
  }
  const kp::gfx::IndexedPicture indexed(view);
  uint8_t bgr[3];
  state.counters["mean_error"] = MeanPaletteError([&](size_t i) {
    const kp::gfx::PaletteColour& c = indexed.Palette()[indexed.Row(0)[i]];
    bgr[0] = c.blue;
    bgr[1] = c.green;
    bgr[2] = c.red;
    return bgr;
  });
  SetBytes(state);
}
BENCHMARK(BM_GifPaletteOurs);

// GdipSaveImageToFile from a 24-bit bitmap holding the same frame.

struct Saving {
  Saving() {
    GdiplusStartupInput input;
    GdiplusStartup(&token, &input, nullptr);
    GdipCreateBitmapFromScan0(kWidth, kHeight, 0, PixelFormat24bppRGB, nullptr, &bitmap);
    BitmapData data{};
    GdipBitmapLockBits(bitmap, nullptr, ImageLockModeWrite, PixelFormat24bppRGB, &data);
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(static_cast<uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
                  &CameraPicture()[y * kRowBytes], kRowBytes);
    }
    GdipBitmapUnlockBits(bitmap, &data);
    UINT count = 0;
    UINT size = 0;
    GdipGetImageEncodersSize(&count, &size);
    list.resize(size / 8 + 1);
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(list.data());
    GdipGetImageEncoders(count, size, codecs);
    for (UINT i = 0; i < count; ++i) clsids.push_back(codecs[i].Clsid);
  }
  ~Saving() {
    GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
    GdiplusShutdown(token);
  }
  uintptr_t token = 0;
  GpBitmap* bitmap = nullptr;
  std::vector<uint64_t> list;
  std::vector<CLSID> clsids;  // BMP, JPEG, GIF, TIFF, PNG
};

void BM_SaveImageToFile(benchmark::State& state) {
  static Saving saving;
  const auto index = static_cast<size_t>(state.range(0));
  const char* const names[] = {"save.bmp", "save.jpg", "save.gif", "save.tif", "save.png"};
  const std::u16string path = kp::Utf8ToUtf16(FileNamed(names[index]));
  // JPEG at quality 90, as TurboJPEG is called above.
  ULONG quality = 90;
  EncoderParameters parameters{};
  parameters.Count = 1;
  parameters.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeLong, &quality};
  const EncoderParameters* given = index == 1 ? &parameters : nullptr;
  for (auto _ : state) {
    if (GdipSaveImageToFile(reinterpret_cast<GpImage*>(saving.bitmap), path.c_str(),
                            &saving.clsids[index], given) != Ok) {
      state.SkipWithError("save failed");
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_SaveImageToFile)->ArgName("bmp0_jpeg1_gif2_tiff3_png4")->DenseRange(0, 4);

}  // namespace
