// GdipSaveImageToFile: each format saved from a bitmap and read back by
// ffmpeg (and the TIFF's tags by libtiff), the JPEG quality parameter, the
// 32-bit formats and bitmaps over bottom-up memory, UTF-16 names, and the
// failures, after each of which the folder must hold exactly what it held
// before: no file made, an existing one unchanged, no temporary file left.
// Saving over an existing file keeps its mode and owner; links are
// followed; special files are refused.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GfxTestSupport.h"
#include "ImageEncoderTestSupport.h"
#include "platform/com/Automation.h"
#include "support/Processes.h"

namespace kp::gfx::test {
namespace {

using kestrova::test::DecodeFrameBgr;
using kestrova::test::RunCommand;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

// The encoder list as a caller reads it, kept in a buffer of its own.
class EncoderList {
 public:
  EncoderList() {
    UINT count = 0;
    UINT size = 0;
    EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
    storage_.resize(size / sizeof(uint64_t) + 1);
    codecs_ = reinterpret_cast<ImageCodecInfo*>(storage_.data());
    EXPECT_EQ(GdipGetImageEncoders(count, size, codecs_), Ok);
    count_ = count;
  }
  const ImageCodecInfo* Find(std::u16string_view mime) const {
    for (UINT i = 0; i < count_; ++i) {
      if (codecs_[i].MimeType == mime) return &codecs_[i];
    }
    return nullptr;
  }
  CLSID Clsid(std::u16string_view mime) const {
    const ImageCodecInfo* codec = Find(mime);
    EXPECT_NE(codec, nullptr);
    return codec != nullptr ? codec->Clsid : GUID_NULL;
  }

 private:
  std::vector<uint64_t> storage_;
  ImageCodecInfo* codecs_ = nullptr;
  UINT count_ = 0;
};

// A bitmap holding the test picture: its own pixels, or the caller's
// memory at the caller's stride.
class PictureBitmap {
 public:
  PictureBitmap(const std::vector<uint8_t>& picture, int width, int height,
                PixelFormat format = PixelFormat24bppRGB, uint8_t fourth = 255) {
    EXPECT_EQ(GdipCreateBitmapFromScan0(width, height, 0, format, nullptr, &bitmap_), Ok);
    BitmapData data{};
    EXPECT_EQ(GdipBitmapLockBits(bitmap_, nullptr, ImageLockModeWrite, format, &data), Ok);
    const int bytes = BytesPerPixel(format);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = static_cast<uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
      for (int x = 0; x < width; ++x) {
        std::memcpy(row + x * bytes, &picture[(static_cast<size_t>(y) * width + x) * 3], 3);
        if (bytes == 4) row[x * bytes + 3] = static_cast<uint8_t>(fourth + x);
      }
    }
    EXPECT_EQ(GdipBitmapUnlockBits(bitmap_, &data), Ok);
  }
  PictureBitmap(int width, int height, INT stride, BYTE* scan0) {
    EXPECT_EQ(
        GdipCreateBitmapFromScan0(width, height, stride, PixelFormat24bppRGB, scan0, &bitmap_), Ok);
  }
  ~PictureBitmap() { GdipDisposeImage(Image()); }
  PictureBitmap(const PictureBitmap&) = delete;
  PictureBitmap& operator=(const PictureBitmap&) = delete;
  GpBitmap* Bitmap() const { return bitmap_; }
  GpImage* Image() const { return AsImage(bitmap_); }

 private:
  GpBitmap* bitmap_ = nullptr;
};

GpStatus Save(GpImage* image, const std::string& path, const CLSID& clsid,
              const EncoderParameters* parameters = nullptr) {
  const std::u16string name = kp::Utf8ToUtf16(path);
  return GdipSaveImageToFile(image, name.c_str(), &clsid, parameters);
}

// One parameter: the quality, unless told otherwise.
struct OneParameter {
  explicit OneParameter(ULONG quality) : value{quality, quality} {
    list.Count = 1;
    list.Parameter[0] = EncoderParameter{EncoderQuality, 1, EncoderParameterValueTypeLong, value};
  }
  ULONG value[2];
  EncoderParameters list{};
};

// Name -> bytes of every entry in a folder, sub-folders marked as such.
std::map<std::string, std::vector<uint8_t>> Contents(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    out[name] = entry.is_directory() ? std::vector<uint8_t>{'<', 'd', 'i', 'r', '>'}
                                     : ReadFile(entry.path().string());
  }
  return out;
}

// The user and group nobody, whom a test running as root hands files to.
constexpr uid_t kNobody = 65534;

// What lstat sees of one folder entry: its kind, its node, the device a
// device node stands for, a link's text and a regular file's bytes. Reads
// no special file, so a FIFO or a device is never opened.
struct EntryState {
  mode_t type = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  dev_t device = 0;
  std::string link;
  std::vector<uint8_t> bytes;
  bool operator==(const EntryState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const EntryState& e) {
  return os << "{type " << std::oct << e.type << " mode " << e.mode << std::dec << " inode "
            << e.inode << " link '" << e.link << "' " << e.bytes.size() << " bytes}";
}

std::map<std::string, EntryState> Entries(const std::string& folder) {
  std::map<std::string, EntryState> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    EntryState& e = out[entry.path().filename().string()];
    e.type = info.st_mode & S_IFMT;
    e.mode = info.st_mode & 07777;
    e.inode = info.st_ino;
    e.device = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? info.st_rdev : 0;
    if (S_ISLNK(info.st_mode)) e.link = std::filesystem::read_symlink(entry.path()).string();
    if (S_ISREG(info.st_mode)) e.bytes = ReadFile(path);
  }
  return out;
}

std::string Probe(const std::string& path) {
  return RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=codec_name,width,height -of default=noprint_wrappers=1:nokey=1 " +
      ShellQuote(path));
}

// Runs call in a child process and answers what it returned, or -1 when
// the child did not finish by itself.
int InChild(const std::function<int()>& call) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(call());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct FormatCase {
  const char* name;
  const char16_t* mime;
  const char* extension;
  const char* codec;
};

// Named in test output by the format, not by its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase kFormats[] = {
    {"Bmp", u"image/bmp", "bmp", "bmp"}, {"Jpeg", u"image/jpeg", "jpg", "mjpeg"},
    {"Gif", u"image/gif", "gif", "gif"}, {"Tiff", u"image/tiff", "tif", "tiff"},
    {"Png", u"image/png", "png", "png"},
};

constexpr int kWidth = 322;
constexpr int kHeight = 241;

class SaveTest : public GfxTest {
 protected:
  const std::vector<uint8_t> picture_ = MakePicture(kWidth, kHeight);
  ScratchFolder folder_;
  EncoderList encoders_;
};

class SaveFormatTest : public SaveTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SaveFormatTest, WritesAStandardFileThatFfmpegReadsBackUpright) {
  const FormatCase& c = GetParam();
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const std::string path = folder_.File(std::string("still.") + c.extension);
  ASSERT_EQ(Save(bitmap.Image(), path, encoders_.Clsid(c.mime)), Ok);
  EXPECT_EQ(Contents(folder_.path()).size(), 1u) << "the file alone, nothing beside it";

  EXPECT_EQ(Probe(path), std::string(c.codec) + "\n" + std::to_string(kWidth) + "\n" +
                             std::to_string(kHeight) + "\n");
  const std::vector<uint8_t> decoded = DecodeFrameBgr(path);
  ASSERT_EQ(decoded.size(), picture_.size());
  EXPECT_TRUE(Upright(decoded, kWidth, kHeight));
  const std::u16string_view mime = c.mime;
  if (mime == u"image/jpeg") {
    EXPECT_LT(Compare(decoded, picture_).mean, 6.0);
  } else if (mime == u"image/gif") {
    EXPECT_LT(Compare(decoded, picture_).mean, 10.0);
    EXPECT_LE(DistinctColours(decoded), 256u);
  } else {
    EXPECT_EQ(decoded, picture_) << "a lossless format must give back every byte";
  }

  // The file starts with one of the signatures the list gives its encoder.
  const std::vector<uint8_t> file = ReadFile(path);
  const ImageCodecInfo* codec = encoders_.Find(c.mime);
  ASSERT_NE(codec, nullptr);
  bool signed_ = false;
  for (DWORD i = 0; i < codec->SigCount; ++i) {
    const BYTE* pattern = codec->SigPattern + i * codec->SigSize;
    signed_ = signed_ || (file.size() >= codec->SigSize &&
                          std::equal(pattern, pattern + codec->SigSize, file.begin()));
  }
  EXPECT_TRUE(signed_);
}

INSTANTIATE_TEST_SUITE_P(Formats, SaveFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

using SaveFileTest = SaveTest;

TEST_F(SaveFileTest, TiffIsLzwCompressedRgbInOneDirectory) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const std::string path = folder_.File("still.tif");
  ASSERT_EQ(Save(bitmap.Image(), path, encoders_.Clsid(u"image/tiff")), Ok);
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
  ASSERT_TRUE(tiff);
  uint16_t compression = 0, photometric = 0, samples = 0, bits = 0, planar = 0;
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &compression), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_PLANARCONFIG, &planar), 1);
  EXPECT_EQ(compression, COMPRESSION_LZW);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  EXPECT_EQ(TIFFNumberOfDirectories(tiff.get()), 1);
}

TEST_F(SaveFileTest, GifIsVersion89aWithAGlobalPaletteOfAtMost256Colours) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const std::string path = folder_.File("still.gif");
  ASSERT_EQ(Save(bitmap.Image(), path, encoders_.Clsid(u"image/gif")), Ok);
  const std::vector<uint8_t> file = ReadFile(path);
  ASSERT_GE(file.size(), 13u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
  // The logical screen's flags: a global colour table, of 2^(n + 1) entries.
  const uint8_t flags = file[10];
  EXPECT_TRUE(flags & 0x80);
  EXPECT_EQ(2 << (flags & 7), 256) << "the picture has more than 128 colours to keep";
}

TEST_F(SaveFileTest, BmpHeaderDescribesBottomUp24BitRows) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const std::string path = folder_.File("still.bmp");
  ASSERT_EQ(Save(bitmap.Image(), path, encoders_.Clsid(u"image/bmp")), Ok);
  const std::vector<uint8_t> file = ReadFile(path);
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                 file[at + 3] << 24);
  };
  ASSERT_GE(file.size(), 54u);
  const uint32_t rowBytes = (kWidth * 3 + 3) / 4 * 4;
  EXPECT_EQ(u32(2), file.size());
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(static_cast<int32_t>(u32(22)), kHeight) << "positive: bottom-up";
  EXPECT_EQ(file[28], 24);
  EXPECT_EQ(u32(30), 0u) << "BI_RGB";
  EXPECT_EQ(u32(34), rowBytes * kHeight);
  EXPECT_EQ(file.size(), 54 + rowBytes * kHeight);
}

TEST_F(SaveFileTest, JpegQualityComesFromTheParameterAndIs75WithoutOne) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const CLSID jpeg = encoders_.Clsid(u"image/jpeg");
  auto saved = [&](const char* name, const EncoderParameters* parameters) {
    EXPECT_EQ(Save(bitmap.Image(), folder_.File(name), jpeg, parameters), Ok) << name;
    return ReadFile(folder_.File(name));
  };
  OneParameter q10(10), q75(75), q90(90);
  // An empty list, and a parameter the encoder does not know beside the
  // quality, change nothing.
  EncoderParameters empty{};
  struct TwoParameters {
    UINT Count = 2;
    EncoderParameter Parameter[2];
  } unknownAndQuality;
  ULONG other = 3;
  ULONG ninety = 90;
  unknownAndQuality.Parameter[0] = {GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, 1,
                                    EncoderParameterValueTypeLong, &other};
  unknownAndQuality.Parameter[1] = {EncoderQuality, 1, EncoderParameterValueTypeLong, &ninety};

  const std::vector<uint8_t> byDefault = saved("default.jpg", nullptr);
  EXPECT_EQ(saved("empty.jpg", &empty), byDefault);
  EXPECT_EQ(saved("q75.jpg", &q75.list), byDefault);
  const std::vector<uint8_t> at10 = saved("q10.jpg", &q10.list);
  const std::vector<uint8_t> at90 = saved("q90.jpg", &q90.list);
  EXPECT_EQ(saved("mixed.jpg", reinterpret_cast<const EncoderParameters*>(&unknownAndQuality)),
            at90);
  EXPECT_LT(at10.size() * 3, at90.size()) << "quality 10 must be far smaller than 90";
  EXPECT_LT(byDefault.size(), at90.size());
  for (const char* name : {"default.jpg", "q10.jpg", "q90.jpg"}) {
    EXPECT_TRUE(Upright(DecodeFrameBgr(folder_.File(name)), kWidth, kHeight)) << name;
  }
}

// The other encoders ignore a quality, even one a JPEG encoder would refuse.
TEST_F(SaveFileTest, EncodersOtherThanJpegIgnoreTheQuality) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  OneParameter refused(101);
  ASSERT_EQ(Save(bitmap.Image(), folder_.File("plain.png"), encoders_.Clsid(u"image/png")), Ok);
  ASSERT_EQ(
      Save(bitmap.Image(), folder_.File("q.png"), encoders_.Clsid(u"image/png"), &refused.list),
      Ok);
  EXPECT_EQ(ReadFile(folder_.File("q.png")), ReadFile(folder_.File("plain.png")));
}

TEST_F(SaveFileTest, ThirtyTwoBitBitmapsAreSavedWithoutTheirFourthByte) {
  for (PixelFormat format : {PixelFormat32bppRGB, PixelFormat32bppARGB}) {
    // Every alpha from 0 up appears along a row; none may change a colour.
    PictureBitmap bitmap(picture_, kWidth, kHeight, format, 0);
    const std::string path = folder_.File("wide" + std::to_string(format) + ".png");
    ASSERT_EQ(Save(bitmap.Image(), path, encoders_.Clsid(u"image/png")), Ok);
    EXPECT_EQ(DecodeFrameBgr(path), picture_) << format;
  }
}

// The pipeline's bitmaps look at bottom-up frames through a negative stride.
TEST_F(SaveFileTest, ABitmapOverBottomUpMemoryIsSavedUpright) {
  const INT stride = (kWidth * 3 + 3) / 4 * 4;
  Layout memory = LayOut(picture_, kWidth, kHeight, -stride);
  PictureBitmap bitmap(kWidth, kHeight, -stride, const_cast<BYTE*>(memory.scan0));
  for (const FormatCase& c : kFormats) {
    const std::string path = folder_.File(std::string("frame.") + c.extension);
    ASSERT_EQ(Save(bitmap.Image(), path, encoders_.Clsid(c.mime)), Ok) << c.name;
    EXPECT_TRUE(Upright(DecodeFrameBgr(path), kWidth, kHeight)) << c.name;
  }
  EXPECT_EQ(DecodeFrameBgr(folder_.File("frame.png")), picture_);
}

// The old file's mode stays, and its owner and group where the saver may
// give them (as root: the file is first given to nobody); a file that was
// not there has the mode of any new file. Another name of the old file (a
// hard link) keeps the old bytes: the new file takes the name's place.
TEST_F(SaveFileTest, SavingOverAFileReplacesItWholeKeepingItsModeAndOwner) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const std::string path = folder_.File("still.png");
  // Longer than the picture will be: nothing of it may stay at the end.
  const std::vector<uint8_t> old(1 << 20, 0x5A);
  ASSERT_TRUE(WriteFile(path, old));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(link(path.c_str(), folder_.File("other-name").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  const mode_t mask = umask(022);
  const GpStatus status = Save(bitmap.Image(), path, encoders_.Clsid(u"image/png"));
  const GpStatus fresh =
      Save(bitmap.Image(), folder_.File("fresh.png"), encoders_.Clsid(u"image/png"));
  umask(mask);
  ASSERT_EQ(status, Ok);
  ASSERT_EQ(fresh, Ok);
  EXPECT_EQ(DecodeFrameBgr(path), picture_);
  EXPECT_EQ(ReadFile(path), ReadFile(folder_.File("fresh.png")));

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u) << "the old file's mode";
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(ReadFile(folder_.File("other-name")), old);
  struct stat made {};
  ASSERT_EQ(stat(folder_.File("fresh.png").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0644u) << "0666 less the umask, as a new file";
  EXPECT_EQ(made.st_uid, geteuid());
}

// Only a regular file is replaced. A device node, a FIFO, a socket or a
// folder at the target (or at the end of a link from it) is refused before
// a file is made: each stays the same node, and nothing appears beside it.
// As root the device node is made here with /dev/null's numbers; otherwise
// /dev/null itself stands in. Neither is ever opened.
TEST_F(SaveFileTest, ATargetThatIsNoRegularFileIsRefusedAndLeftAlone) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const bool root = geteuid() == 0;
  std::string device = "/dev/null";
  if (root) {
    device = folder_.File("null");
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  ASSERT_EQ(mkfifo(folder_.File("fifo").c_str(), 0644), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const std::unique_ptr<const int, void (*)(const int*)> closeListener(
      &listener, [](const int* fd) { close(*fd); });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = folder_.File("socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(mkdir(folder_.File("folder").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(folder_.File("folder/inside"), {'i'}));
  ASSERT_EQ(symlink("fifo", folder_.File("link-to-fifo").c_str()), 0);
  ASSERT_EQ(symlink(device.c_str(), folder_.File("link-to-device").c_str()), 0);

  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a character device", device},
      {"a FIFO", folder_.File("fifo")},
      {"a socket", socketPath},
      {"a folder", folder_.File("folder")},
      {"a link to a FIFO", folder_.File("link-to-fifo")},
      {"a link to a character device", folder_.File("link-to-device")},
  };
  const CLSID png = encoders_.Clsid(u"image/png");
  const auto before = Entries(folder_.path());
  const auto devBefore = root ? before : Entries("/dev");
  for (const auto& c : cases) {
    EXPECT_EQ(Save(bitmap.Image(), c.path, png), AccessDenied) << c.name;
    EXPECT_EQ(Entries(folder_.path()), before) << c.name;
    if (!root) EXPECT_EQ(Entries("/dev"), devBefore) << c.name;
  }
}

// A link is followed to the end of its chain: the file there is replaced
// (keeping its mode), every link stays the link it was, and a link whose
// end names nothing yet makes the file there when its folder exists. A
// link into a folder that does not exist, and a loop, are refused.
TEST_F(SaveFileTest, ALinkIsFollowedAndTheFileAtItsEndReplaced) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const CLSID png = encoders_.Clsid(u"image/png");
  const std::string fresh = folder_.File("fresh.png");
  ASSERT_EQ(Save(bitmap.Image(), fresh, png), Ok);
  const std::vector<uint8_t> expected = ReadFile(fresh);
  ASSERT_EQ(unlink(fresh.c_str()), 0);

  const std::string links = folder_.File("links");
  const std::string pictures = folder_.File("pictures");
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(pictures.c_str(), 0755), 0);
  for (const char* name : {"same.png", "across.png", "chained.png", "absolute.png"}) {
    const std::string path = pictures + "/" + name;
    ASSERT_TRUE(WriteFile(path, {'o', 'l', 'd'}));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  }
  const std::pair<std::string, std::string> made[] = {
      {pictures + "/same-link.png", "same.png"},
      {links + "/across.png", "../pictures/across.png"},
      {links + "/first.png", "second.png"},
      {links + "/second.png", "../pictures/chained.png"},
      {links + "/absolute.png", pictures + "/absolute.png"},
      {links + "/new.png", "../pictures/new.png"},
      {links + "/nowhere.png", "../missing/new.png"},
      {links + "/loop.png", "loop.png"},
  };
  for (const auto& [at, text] : made) ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at;

  const struct {
    const char* name;
    std::string path;
    const char* lands;  // the name in pictures/ that the save writes
  } followed[] = {
      {"a link beside its file", pictures + "/same-link.png", "same.png"},
      {"a link into another folder", links + "/across.png", "across.png"},
      {"a chain of two links", links + "/first.png", "chained.png"},
      {"an absolute link", links + "/absolute.png", "absolute.png"},
      {"a dangling link", links + "/new.png", "new.png"},
  };
  for (const auto& c : followed) {
    const auto linksBefore = Entries(links);
    auto picturesBefore = Entries(pictures);
    ASSERT_EQ(Save(bitmap.Image(), c.path, png), Ok) << c.name;
    if (c.path.starts_with(links)) {
      EXPECT_EQ(Entries(links), linksBefore) << c.name << ": every link stays as it was";
    }
    auto picturesAfter = Entries(pictures);
    ASSERT_EQ(picturesAfter.count(c.lands), 1u) << c.name;
    EXPECT_EQ(picturesAfter[c.lands].type, static_cast<mode_t>(S_IFREG)) << c.name;
    EXPECT_EQ(picturesAfter[c.lands].bytes, expected) << c.name;
    if (picturesBefore.count(c.lands) != 0) {
      EXPECT_EQ(picturesAfter[c.lands].mode, 0640u) << c.name << ": the old file's mode";
    }
    picturesAfter.erase(c.lands);
    picturesBefore.erase(c.lands);
    EXPECT_EQ(picturesAfter, picturesBefore) << c.name << ": nothing else in the folder";
  }

  const struct {
    const char* name;
    std::string path;
  } refused[] = {
      {"a link into a folder that does not exist", links + "/nowhere.png"},
      {"a link to itself", links + "/loop.png"},
  };
  const auto linksBefore = Entries(links);
  const auto picturesBefore = Entries(pictures);
  for (const auto& c : refused) {
    EXPECT_EQ(Save(bitmap.Image(), c.path, png), Win32Error) << c.name;
    EXPECT_EQ(Entries(links), linksBefore) << c.name;
    EXPECT_EQ(Entries(pictures), picturesBefore) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder_.File("missing"))) << c.name;
  }
}

// The temporary file is made beside the file at the end of the link, not
// beside the link: a save through a link in a folder the saver may not
// write still succeeds when the file's own folder may be written. As root a
// child that has given up root is the saver.
TEST_F(SaveFileTest, ALinkInAFolderThatMayNotBeWrittenStillSavesItsTarget) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const CLSID png = encoders_.Clsid(u"image/png");
  ASSERT_EQ(Save(bitmap.Image(), folder_.File("fresh.png"), png), Ok);
  const std::string links = folder_.File("links");
  const std::string pictures = folder_.File("pictures");
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(pictures.c_str(), 0777), 0);
  ASSERT_EQ(chmod(pictures.c_str(), 0777), 0);
  ASSERT_TRUE(WriteFile(pictures + "/still.png", {'o', 'l', 'd'}));
  ASSERT_EQ(symlink("../pictures/still.png", (links + "/still.png").c_str()), 0);
  ASSERT_EQ(chmod(links.c_str(), 0555), 0);
  const std::string path = links + "/still.png";
  int status = -1;
  if (geteuid() == 0) {
    chmod(folder_.path().c_str(), 0755);
    status = InChild([&] {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 100;
      return static_cast<int>(Save(bitmap.Image(), path, png));
    });
  } else {
    status = Save(bitmap.Image(), path, png);
  }
  chmod(links.c_str(), 0755);
  EXPECT_EQ(status, Ok);
  EXPECT_EQ(ReadFile(pictures + "/still.png"), ReadFile(folder_.File("fresh.png")));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST_F(SaveFileTest, NamesAreUtf16AndUsedAsTheyStand) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const std::u16string name =
      kp::Utf8ToUtf16(folder_.path()) + u"/\u043A\u0430\u0434\u0440 \U0001F4F7 (1).png";
  const CLSID png = encoders_.Clsid(u"image/png");
  ASSERT_EQ(GdipSaveImageToFile(bitmap.Image(), name.c_str(), &png, nullptr), Ok);
  const std::string path =
      folder_.File("\xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80 \xF0\x9F\x93\xB7 (1).png");
  EXPECT_EQ(DecodeFrameBgr(path), picture_);
}

// Every refusal and failure that can be made in-process, each over a
// folder that already holds a file of the target's name (where the case has
// a target), which must come through unchanged.
TEST_F(SaveFileTest, EveryFailureLeavesTheFolderAsItWas) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  PictureBitmap tooWideForGif(MakePicture(70000, 1), 70000, 1);
  PictureBitmap locked(picture_, kWidth, kHeight);
  BitmapData lock{};
  ASSERT_EQ(
      GdipBitmapLockBits(locked.Bitmap(), nullptr, ImageLockModeRead, PixelFormat24bppRGB, &lock),
      Ok);
  GpBitmap* gone = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat24bppRGB, nullptr, &gone), Ok);
  ASSERT_EQ(GdipDisposeImage(AsImage(gone)), Ok);

  ASSERT_TRUE(WriteFile(folder_.File("existing.jpg"), {'o', 'l', 'd'}));
  ASSERT_TRUE(WriteFile(folder_.File("a-file"), {'f'}));
  std::filesystem::create_directory(folder_.File("a-folder"));
  ASSERT_TRUE(WriteFile(folder_.File("a-folder/inside"), {'i'}));

  OneParameter q101(101);
  OneParameter longType(50);
  longType.list.Parameter[0].Type = 3;
  OneParameter twoValues(50);
  twoValues.list.Parameter[0].NumberOfValues = 2;
  OneParameter noValues(50);
  noValues.list.Parameter[0].NumberOfValues = 0;
  OneParameter nullValue(50);
  nullValue.list.Parameter[0].Value = nullptr;
  struct {
    UINT Count = 2;
    EncoderParameter Parameter[2];
  } twice;
  ULONG fifty = 50;
  twice.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeLong, &fifty};
  twice.Parameter[1] = twice.Parameter[0];
  const auto* qualityTwice = reinterpret_cast<const EncoderParameters*>(&twice);

  const CLSID jpeg = encoders_.Clsid(u"image/jpeg");
  const CLSID png = encoders_.Clsid(u"image/png");
  const CLSID gif = encoders_.Clsid(u"image/gif");
  CLSID unknown = png;
  unknown.Data4[7] ^= 1;
  const std::string existing = folder_.File("existing.jpg");
  const std::u16string existingName = kp::Utf8ToUtf16(existing);
  const std::u16string folderName = kp::Utf8ToUtf16(folder_.path());

  const struct {
    const char* name;
    GpImage* image;
    std::u16string filename;
    const CLSID* clsid;
    const EncoderParameters* parameters;
    GpStatus expected;
  } cases[] = {
      {"a folder that does not exist", bitmap.Image(), folderName + u"/missing/still.png", &png,
       nullptr, Win32Error},
      {"a file where a folder should be", bitmap.Image(), folderName + u"/a-file/still.png", &png,
       nullptr, Win32Error},
      {"a target that is a folder", bitmap.Image(), folderName + u"/a-folder", &png, nullptr,
       AccessDenied},
      {"JPEG quality 101", bitmap.Image(), existingName, &jpeg, &q101.list, InvalidParameter},
      {"a quality that is not a Long", bitmap.Image(), existingName, &jpeg, &longType.list,
       InvalidParameter},
      {"a quality of two values", bitmap.Image(), existingName, &jpeg, &twoValues.list,
       InvalidParameter},
      {"a parameter of no values", bitmap.Image(), existingName, &jpeg, &noValues.list,
       InvalidParameter},
      {"a parameter without its values", bitmap.Image(), existingName, &png, &nullValue.list,
       InvalidParameter},
      {"the quality twice", bitmap.Image(), existingName, &jpeg, qualityTwice, InvalidParameter},
      {"a class id of no encoder", bitmap.Image(), existingName, &unknown, nullptr, FileNotFound},
      {"a GIF wider than GIF allows", tooWideForGif.Image(), existingName, &gif, nullptr,
       GenericError},
      {"a locked bitmap", locked.Image(), existingName, &jpeg, nullptr, ObjectBusy},
      {"a disposed bitmap", AsImage(gone), existingName, &jpeg, nullptr, InvalidParameter},
      {"no image", nullptr, existingName, &jpeg, nullptr, InvalidParameter},
      {"no class id", bitmap.Image(), existingName, nullptr, nullptr, InvalidParameter},
      {"an empty name", bitmap.Image(), u"", &png, nullptr, InvalidParameter},
      {"a high surrogate without its partner", bitmap.Image(), folderName + u"/still\xD83D.png",
       &png, nullptr, InvalidParameter},
      {"a low surrogate alone", bitmap.Image(), folderName + u"/\xDCA9still.png", &png, nullptr,
       InvalidParameter},
  };
  const auto before = Contents(folder_.path());
  for (const auto& c : cases) {
    EXPECT_EQ(GdipSaveImageToFile(c.image, c.filename.c_str(), c.clsid, c.parameters), c.expected)
        << c.name;
    EXPECT_EQ(Contents(folder_.path()), before) << c.name;
  }
  EXPECT_EQ(GdipSaveImageToFile(bitmap.Image(), nullptr, &png, nullptr), InvalidParameter);
  EXPECT_EQ(Contents(folder_.path()), before);
  EXPECT_EQ(GdipBitmapUnlockBits(locked.Bitmap(), &lock), Ok);
}

// A disk that fills up part of the way: the process may write no more than
// a few bytes to any file, so every encoder's writes fail somewhere in the
// middle. Run in a child, which alone carries the limit.
TEST_F(SaveFileTest, AWriteThatFailsPartWayLeavesTheOldFileAndNoTemporaryOne) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  for (const FormatCase& c : kFormats) {
    const std::string path = folder_.File(std::string("kept.") + c.extension);
    ASSERT_TRUE(WriteFile(path, {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'}));
    const auto before = Contents(folder_.path());
    const CLSID clsid = encoders_.Clsid(c.mime);
    const int status = InChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1024, 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
      return static_cast<int>(Save(bitmap.Image(), path, clsid));
    });
    EXPECT_EQ(status, Win32Error) << c.name;
    EXPECT_EQ(Contents(folder_.path()), before) << c.name;
  }
}

// As root, a child that has given up root stands for a user without the
// right to write the folder; otherwise the folder is made read-only.
TEST_F(SaveFileTest, AFolderThatMayNotBeWrittenIsAccessDenied) {
  PictureBitmap bitmap(picture_, kWidth, kHeight);
  const std::string locked = folder_.File("read-only");
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  chmod(locked.c_str(), 0555);
  const std::string path = locked + "/still.png";
  const CLSID png = encoders_.Clsid(u"image/png");
  int status = -1;
  if (geteuid() == 0) {
    chmod(folder_.path().c_str(), 0755);
    status = InChild([&] {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 100;
      return static_cast<int>(Save(bitmap.Image(), path, png));
    });
  } else {
    status = Save(bitmap.Image(), path, png);
  }
  EXPECT_EQ(status, AccessDenied);
  EXPECT_TRUE(std::filesystem::is_empty(locked));
  chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace kp::gfx::test
