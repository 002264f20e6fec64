// The clipboard as the X selection CLIPBOARD under a private Xvfb, read the
// way other programs read it: xclip for TARGETS and the two image targets,
// the files decoded by ffmpeg and compared byte for byte with the picture
// that was copied; and a hand-written ICCCM requestor on the test's own
// connection for what xclip does not show (INCR chunks, MULTIPLE, the
// property None of old clients, refusals, a requestor that stalls or
// disappears). Another program taking the selection empties the process's
// clipboard. Stopping the presenter hands the content to a clipboard
// manager of the test's own.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClipboardDib.h"
#include "XvfbServer.h"
#include "platform/win/Presenter.h"
#include "platform/win/Win.h"
#include "support/ClipboardManagerStandIn.h"
#include "support/Processes.h"
#include "support/X11Requestor.h"

// Xlib last: its macros must not reach the platform's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using kestrova::test::DecodeFrameBgr;
using kestrova::test::RunCommand;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;
using Clock = std::chrono::steady_clock;

// The most the presenter puts in one property change.
constexpr size_t kChunkLimit = 256 * 1024;

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// What a property held when it was read, and a requestor window on the
// test's connection speaking the ICCCM itself.
using Value = kestrova::test::PropertyValue;
using Requestor = kestrova::test::X11Requestor;

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new kp::test::XvfbServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    if (RunCommand("command -v xclip").empty()) GTEST_SKIP() << "xclip is not installed";
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    clipboardAtom_ = XInternAtom(display_, "CLIPBOARD", False);
    ASSERT_TRUE(KpUseX11Presenter(server_->display().c_str()));
    WNDCLASS wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = "X11ClipboardTest";
    RegisterClass(&wc);
    owner_ = CreateWindowEx(0, "X11ClipboardTest", "owner", 0, 0, 0, 10, 10, nullptr, 0, nullptr,
                            nullptr);
    ASSERT_NE(owner_, nullptr);
  }
  void TearDown() override {
    CloseClipboard();
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
    }
    if (owner_ != nullptr && IsWindow(owner_)) DestroyWindow(owner_);
    KpStopX11Presenter();
    UnregisterClass("X11ClipboardTest", nullptr);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Copies a picture as the control does and waits for the presenter to
  // have taken the selection for it.
  bool Copy(const std::vector<uint8_t>& dib) {
    return kp::test::PlaceOnClipboard(owner_, kp::test::BlockOf(dib)) && KpX11PresenterSync();
  }
  bool CopyPicture(const std::vector<uint8_t>& upright, int width, int height) {
    return Copy(kp::test::DibBytes(upright, width, height));
  }

  Window Owner() {
    XSync(display_, False);
    return XGetSelectionOwner(display_, clipboardAtom_);
  }

  // xclip reading the CLIPBOARD; bounded, so a hang fails instead.
  std::string Xclip(const std::string& arguments, int* status) {
    return RunCommand("DISPLAY=" + ShellQuote(server_->display()) +
                          " timeout 10 xclip -selection clipboard " + arguments + " 2>/dev/null",
                      status);
  }

  static kp::test::XvfbServer* server_;
  Display* display_ = nullptr;
  Atom clipboardAtom_ = None;
  HWND owner_ = nullptr;
};

kp::test::XvfbServer* X11ClipboardTest::server_ = nullptr;

TEST_F(X11ClipboardTest, OffersTheImageTargetsAndItsTimestamp) {
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(32, 24, 1), 32, 24));
  ASSERT_NE(Owner(), static_cast<Window>(None));
  int status = -1;
  const std::string targets = Xclip("-t TARGETS -o", &status);
  ASSERT_EQ(status, 0);
  for (const char* target : {"TARGETS", "TIMESTAMP", "MULTIPLE", "image/png", "image/bmp"}) {
    EXPECT_NE(targets.find(std::string(target) + "\n"), std::string::npos) << target;
  }

  Requestor requestor(display_);
  const Atom property = requestor.Intern("KP_TEST_STAMP");
  ASSERT_EQ(requestor.Convert(requestor.Intern("TIMESTAMP"), property), property);
  const Value stamp = requestor.Read(property, true);
  EXPECT_EQ(stamp.type, XA_INTEGER);
  ASSERT_EQ(stamp.items.size(), 1u);
  EXPECT_NE(stamp.items[0], 0) << "taken at a server time, not at CurrentTime";
}

struct PasteCase {
  const char* name;
  const char* target;
  int width;
  int height;  // negative: the DIB's rows run top-down
};

// Names the case in the test's output instead of its bytes.
void PrintTo(const PasteCase& c, std::ostream* out) { *out << c.name; }

class X11ClipboardPasteTest : public X11ClipboardTest,
                              public ::testing::WithParamInterface<PasteCase> {};

// What another program pastes is the picture that was copied, upright, to
// the last byte; the large pictures go by INCR, which xclip follows.
TEST_P(X11ClipboardPasteTest, AnotherProgramPastesThePictureUpright) {
  const PasteCase& c = GetParam();
  const int rows = c.height < 0 ? -c.height : c.height;
  const auto upright = kp::test::PatternBgr(c.width, rows, 7);
  std::vector<uint8_t> dib = kp::test::DibBytes(upright, c.width, rows);
  if (c.height < 0) {
    // The same picture stored top-down: the rows in reading order.
    const size_t stride = kp::test::DibStride(c.width);
    BITMAPINFOHEADER header{};
    std::memcpy(&header, dib.data(), sizeof header);
    header.biHeight = c.height;
    std::memcpy(dib.data(), &header, sizeof header);
    for (int y = 0; y < rows; ++y) {
      std::memcpy(dib.data() + sizeof header + static_cast<size_t>(y) * stride,
                  upright.data() + static_cast<size_t>(y) * static_cast<size_t>(c.width) * 3,
                  static_cast<size_t>(c.width) * 3);
    }
  }
  ASSERT_TRUE(Copy(dib));
  ScratchFolder scratch;
  // Twice: the second answer comes from the bytes kept from the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string file = scratch.File("pasted" + std::to_string(attempt));
    int status = -1;
    Xclip(std::string("-t ") + c.target + " -o > " + ShellQuote(file), &status);
    ASSERT_EQ(status, 0);
    const std::string probe =
        RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                   ShellQuote(file));
    const std::string codec = std::string(c.target) == "image/png" ? "png" : "bmp";
    EXPECT_EQ(probe, codec + "," + std::to_string(c.width) + "," + std::to_string(rows) + "\n");
    const std::vector<uint8_t> decoded = DecodeFrameBgr(file);
    ASSERT_EQ(decoded.size(), upright.size());
    EXPECT_TRUE(decoded == upright) << "the pasted picture differs from the copied one";
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, X11ClipboardPasteTest,
                         ::testing::Values(PasteCase{"Png320x240", "image/png", 320, 240},
                                           PasteCase{"Bmp320x240", "image/bmp", 320, 240},
                                           PasteCase{"PngTopDown", "image/png", 321, -17},
                                           PasteCase{"BmpOddWidth", "image/bmp", 323, 19},
                                           PasteCase{"Png1920x1080", "image/png", 1920, 1080},
                                           PasteCase{"Bmp1920x1080", "image/bmp", 1920, 1080}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer of more than one chunk goes by INCR: the size first, then
// chunks the server takes in one request, each after the requestor deleted
// the last, and an empty one at the end. A small one goes whole.
TEST_F(X11ClipboardTest, LargeAnswersGoByIncrInChunks) {
  const struct {
    int width;
    int height;
    bool incr;
  } cases[] = {{100, 100, false}, {1920, 1080, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto upright = kp::test::PatternBgr(c.width, c.height, 3);
    ASSERT_TRUE(CopyPicture(upright, c.width, c.height));
    Requestor requestor(display_);
    const Atom property = requestor.Intern("KP_TEST_IMAGE");
    const Atom bmp = requestor.Intern("image/bmp");
    ASSERT_EQ(requestor.Convert(bmp, property), property);
    const Value first = requestor.Read(property, false);
    std::vector<uint8_t> file;
    if (!c.incr) {
      EXPECT_EQ(first.type, bmp);
      file = first.bytes;
    } else {
      ASSERT_EQ(first.type, requestor.Intern("INCR"));
      ASSERT_EQ(first.items.size(), 1u);
      const auto chunks = requestor.ReceiveIncr(property, file);
      ASSERT_TRUE(chunks.has_value()) << "a chunk never came";
      EXPECT_GE(file.size(), static_cast<size_t>(first.items[0])) << "the size is a lower bound";
      ASSERT_GE(chunks->size(), 3u);
      EXPECT_EQ(chunks->back(), 0u);
      for (size_t i = 0; i + 1 < chunks->size(); ++i) {
        EXPECT_GT((*chunks)[i], 0u) << i;
        EXPECT_LE((*chunks)[i], kChunkLimit) << i;
      }
    }
    ScratchFolder scratch;
    WriteFile(scratch.File("incr.bmp"), file);
    const std::vector<uint8_t> decoded = DecodeFrameBgr(scratch.File("incr.bmp"));
    ASSERT_EQ(decoded.size(), upright.size());
    EXPECT_TRUE(decoded == upright);
  }
}

// Requests the owner must not answer get a SelectionNotify with property
// None, and the presenter goes on answering the next.
TEST_F(X11ClipboardTest, RefusesWhatItCannotAnswer) {
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(16, 16, 5), 16, 16));
  Requestor requestor(display_);
  const Atom property = requestor.Intern("KP_TEST_ANSWER");
  ASSERT_EQ(requestor.Convert(requestor.Intern("TIMESTAMP"), property), property);
  const Value stamp = requestor.Read(property, true);
  ASSERT_EQ(stamp.items.size(), 1u);
  const auto ownership = static_cast<Time>(static_cast<unsigned long>(stamp.items[0]));
  const struct {
    const char* what;
    const char* target;
    Atom property;
    Time time;
  } cases[] = {
      {"unknown target", "text/plain", property, CurrentTime},
      {"a target that is no format", "WM_NAME", property, CurrentTime},
      {"a time before the ownership", "image/png", property, ownership - 1},
      {"MULTIPLE without a property", "MULTIPLE", None, CurrentTime},
      {"MULTIPLE whose property holds no pairs", "MULTIPLE", property, CurrentTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(requestor.Convert(requestor.Intern(c.target), c.property, c.time),
              std::optional<Atom>(None));
  }
  // Still serving, and the time of the ownership itself is served.
  EXPECT_EQ(requestor.Convert(requestor.Intern("TARGETS"), property, ownership), property);
}

// Clients older than the ICCCM send no property; the answer goes into a
// property named after the target.
TEST_F(X11ClipboardTest, ARequestWithoutAPropertyIsAnsweredInTheTargetsName) {
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(16, 16, 5), 16, 16));
  Requestor requestor(display_);
  const Atom targets = requestor.Intern("TARGETS");
  ASSERT_EQ(requestor.Convert(targets, None), targets);
  const Value list = requestor.Read(targets, true);
  EXPECT_EQ(list.type, XA_ATOM);
  EXPECT_EQ(list.items.size(), 5u);
}

TEST_F(X11ClipboardTest, MultipleAnswersEachPairAndMarksTheRefusedOnes) {
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(40, 30, 9), 40, 30));
  Requestor requestor(display_);
  const Atom pairsProperty = requestor.Intern("KP_TEST_PAIRS");
  const Atom intoTargets = requestor.Intern("KP_TEST_TARGETS");
  const Atom intoText = requestor.Intern("KP_TEST_TEXT");
  const Atom intoBmp = requestor.Intern("KP_TEST_BMP");
  const long pairs[] = {
      static_cast<long>(requestor.Intern("TARGETS")),    static_cast<long>(intoTargets),
      static_cast<long>(requestor.Intern("text/plain")), static_cast<long>(intoText),
      static_cast<long>(requestor.Intern("image/bmp")),  static_cast<long>(intoBmp)};
  XChangeProperty(display_, requestor.window(), pairsProperty, requestor.Intern("ATOM_PAIR"), 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(pairs), 6);
  XSync(display_, False);
  ASSERT_EQ(requestor.Convert(requestor.Intern("MULTIPLE"), pairsProperty), pairsProperty);
  const Value answered = requestor.Read(pairsProperty, true);
  ASSERT_EQ(answered.items.size(), 6u);
  EXPECT_EQ(answered.items[1], static_cast<long>(intoTargets));
  EXPECT_EQ(answered.items[3], static_cast<long>(None)) << "text/plain was refused";
  EXPECT_EQ(answered.items[5], static_cast<long>(intoBmp));
  EXPECT_EQ(requestor.Read(intoTargets, true).items.size(), 5u);
  const Value bmp = requestor.Read(intoBmp, true);
  EXPECT_EQ(bmp.type, requestor.Intern("image/bmp"));
  EXPECT_EQ(bmp.bytes.size(), 54u + 120u * 30u) << "a 40 x 30 BMP file";
}

// Only a whole 24-bit picture is offered; for anything else the selection
// is released, as for an emptied clipboard.
TEST_F(X11ClipboardTest, ReleasesTheSelectionWhenThereIsNoPictureToOffer) {
  const auto valid = kp::test::DibBytes(kp::test::PatternBgr(8, 8, 2), 8, 8);
  auto with = [&valid](auto change) {
    std::vector<uint8_t> dib = valid;
    BITMAPINFOHEADER header{};
    std::memcpy(&header, dib.data(), sizeof header);
    change(header, dib);
    std::memcpy(dib.data(), &header, sizeof header);
    return dib;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> dib;  // empty: the clipboard is emptied instead
    UINT format;
  } cases[] = {
      {"emptied", {}, CF_DIB},
      {"text only", {'h', 'i', 0}, CF_TEXT},
      {"32 bits a pixel", with([](BITMAPINFOHEADER& h, auto&) { h.biBitCount = 32; }), CF_DIB},
      {"compressed", with([](BITMAPINFOHEADER& h, auto&) { h.biCompression = 3; }), CF_DIB},
      {"height 0", with([](BITMAPINFOHEADER& h, auto&) { h.biHeight = 0; }), CF_DIB},
      {"width 0", with([](BITMAPINFOHEADER& h, auto&) { h.biWidth = 0; }), CF_DIB},
      {"the lowest height", with([](BITMAPINFOHEADER& h, auto&) { h.biHeight = INT32_MIN; }),
       CF_DIB},
      {"rows cut short", with([](BITMAPINFOHEADER&, auto& d) { d.resize(d.size() - 10); }), CF_DIB},
      {"a huge width", with([](BITMAPINFOHEADER& h, auto&) { h.biWidth = INT32_MAX; }), CF_DIB},
      {"a header that claims more than the block",
       with([](BITMAPINFOHEADER& h, auto&) { h.biSize = 100000; }), CF_DIB},
      {"a colour table past the end",
       with([](BITMAPINFOHEADER& h, auto&) { h.biClrUsed = 0xFFFFFFFF; }), CF_DIB},
      {"a header alone", std::vector<uint8_t>(valid.begin(), valid.begin() + 40), CF_DIB},
      {"less than a header", std::vector<uint8_t>(valid.begin(), valid.begin() + 39), CF_DIB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Copy(valid));
    ASSERT_NE(Owner(), static_cast<Window>(None));
    if (c.dib.empty()) {
      ASSERT_TRUE(OpenClipboard(owner_));
      EmptyClipboard();
      CloseClipboard();
      ASSERT_TRUE(KpX11PresenterSync());
    } else {
      ASSERT_TRUE(kp::test::PlaceOnClipboard(owner_, kp::test::BlockOf(c.dib), c.format));
      ASSERT_TRUE(KpX11PresenterSync());
      EXPECT_TRUE(IsClipboardFormatAvailable(c.format)) << "the process keeps what it was given";
    }
    EXPECT_EQ(Owner(), static_cast<Window>(None));
  }
}

// Another program copying something takes the selection; its content
// replaces ours in the process too.
TEST_F(X11ClipboardTest, AnotherProgramsCopyEmptiesTheClipboard) {
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(32, 32, 4), 32, 32));
  const Window ours = Owner();
  ASSERT_NE(ours, static_cast<Window>(None));
  int status = -1;
  // xclip stays behind to serve its text until it loses the selection.
  RunCommand("echo hi | DISPLAY=" + ShellQuote(server_->display()) +
                 " timeout 20 xclip -selection clipboard -i >/dev/null 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  // xclip claims the selection from the process it leaves behind, perhaps
  // after the command has returned.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Owner() == ours && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(Owner(), ours);
  ASSERT_TRUE(KpX11PresenterSync());
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
  EXPECT_EQ(CountClipboardFormats(), 0);
  EXPECT_EQ(GetClipboardOwner(), nullptr);
  EXPECT_EQ(Xclip("-o", &status), "hi\n");

  // A new copy takes the selection back.
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(32, 32, 5), 32, 32));
  EXPECT_EQ(Owner(), ours);
  EXPECT_NE(Xclip("-t TARGETS -o", &status).find("image/png"), std::string::npos);
}

// While a thread has the clipboard open, nothing is freed under it: the
// other program's content replaces ours at the close, unless the thread
// made a content of its own meanwhile.
TEST_F(X11ClipboardTest, ASelectionTakenWhileTheClipboardIsOpenWaitsForTheClose) {
  Requestor other(display_);
  for (const bool copyMeanwhile : {false, true}) {
    SCOPED_TRACE(copyMeanwhile ? "copied meanwhile" : "only read");
    const auto dib = kp::test::DibBytes(kp::test::PatternBgr(24, 24, 6), 24, 24);
    ASSERT_TRUE(Copy(dib));
    const Window ours = Owner();
    ASSERT_TRUE(OpenClipboard(owner_));
    HGLOBAL held = GetClipboardData(CF_DIB);
    ASSERT_NE(held, nullptr);
    XSetSelectionOwner(display_, clipboardAtom_, other.window(), CurrentTime);
    XSync(display_, False);
    ASSERT_TRUE(KpX11PresenterSync());
    // Still there to read.
    ASSERT_EQ(GlobalSize(held), dib.size());
    const void* bytes = GlobalLock(held);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, dib.data(), dib.size()), 0);
    GlobalUnlock(held);
    if (copyMeanwhile) {
      EmptyClipboard();
      ASSERT_NE(SetClipboardData(CF_DIB, kp::test::BlockOf(dib)), nullptr);
    }
    ASSERT_TRUE(CloseClipboard());
    ASSERT_TRUE(KpX11PresenterSync());
    EXPECT_EQ(IsClipboardFormatAvailable(CF_DIB), copyMeanwhile);
    EXPECT_EQ(Owner(), copyMeanwhile ? ours : other.window());
  }
}

TEST_F(X11ClipboardTest, StoppingThePresenterGivesTheSelectionUpButKeepsTheContent) {
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(16, 8, 8), 16, 8));
  ASSERT_NE(Owner(), static_cast<Window>(None));
  KpStopX11Presenter();
  EXPECT_EQ(Owner(), static_cast<Window>(None));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
  // A presenter that starts offers what the clipboard holds.
  ASSERT_TRUE(KpUseX11Presenter(server_->display().c_str()));
  ASSERT_TRUE(KpX11PresenterSync());
  EXPECT_NE(Owner(), static_cast<Window>(None));
  int status = -1;
  EXPECT_NE(Xclip("-t TARGETS -o", &status).find("image/bmp"), std::string::npos);
}

// A requestor that stops reading halfway, or disappears, holds nothing up:
// other requests are answered meanwhile, a stalled transfer is dropped
// after its time, and the presenter stops at once.
TEST_F(X11ClipboardTest, AStalledOrVanishedRequestorHoldsNothingUp) {
  const auto upright = kp::test::PatternBgr(1920, 1080, 11);
  ASSERT_TRUE(CopyPicture(upright, 1920, 1080));
  Requestor stalled(display_);
  Requestor vanished(display_);
  const Atom property = stalled.Intern("KP_TEST_STALL");
  const Atom bmp = stalled.Intern("image/bmp");
  for (Requestor* r : {&stalled, &vanished}) {
    ASSERT_EQ(r->Convert(bmp, property), property);
    ASSERT_EQ(r->Read(property, false).type, r->Intern("INCR"));
    // The first chunk is asked for and arrives, then nothing more is read.
    r->Read(property, true);
    ASSERT_TRUE(r->AwaitNewValue(property, std::chrono::seconds(10)));
  }
  vanished.Destroy();

  int status = -1;
  EXPECT_NE(Xclip("-t TARGETS -o", &status).find("image/bmp"), std::string::npos);
  ScratchFolder scratch;
  Xclip("-t image/bmp -o > " + ShellQuote(scratch.File("whole.bmp")), &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(DecodeFrameBgr(scratch.File("whole.bmp")) == upright);

  // Past the transfer's time, a deletion brings no further chunk.
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  ASSERT_TRUE(KpX11PresenterSync());
  stalled.Read(property, true);
  EXPECT_FALSE(stalled.AwaitNewValue(property, std::chrono::milliseconds(1500)));

  // A transfer in the middle does not keep the presenter from stopping.
  Requestor again(display_);
  ASSERT_EQ(again.Convert(bmp, property), property);
  again.Read(property, true);
  ASSERT_TRUE(again.AwaitNewValue(property, std::chrono::seconds(10)));
  KpStopX11Presenter();
  EXPECT_FALSE(KpX11PresenterRunning());
}

// The selection ends with the connection, so the stop hands the pictures
// to the display's clipboard manager: it is asked to save the two image
// targets, fetches them from us (the BMP by INCR) and gets the picture that
// was copied. A copy closed just before the stop, not yet offered, goes
// too. The process keeps its content.
TEST_F(X11ClipboardTest, StoppingHandsThePicturesToTheClipboardManager) {
  using Manager = kestrova::test::ClipboardManagerStandIn;
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered before the stop" : "copied just before the stop");
    Manager manager(server_->display(), Manager::Behaviour::kSave);
    ASSERT_TRUE(manager.Running());
    const auto upright = kp::test::PatternBgr(640, 480, offered ? 12 : 13);
    const auto dib = kp::test::DibBytes(upright, 640, 480);
    if (offered) {
      ASSERT_TRUE(Copy(dib));
    } else {
      ASSERT_TRUE(kp::test::PlaceOnClipboard(owner_, kp::test::BlockOf(dib)));
    }
    KpStopX11Presenter();
    const auto save = manager.AwaitSave(std::chrono::seconds(10));
    ASSERT_TRUE(save.has_value()) << "the manager was not asked";
    EXPECT_EQ(save->listed, (std::vector<std::string>{"image/png", "image/bmp"}));
    ScratchFolder scratch;
    for (const char* target : {"image/png", "image/bmp"}) {
      SCOPED_TRACE(target);
      ASSERT_EQ(save->files.count(target), 1u) << "not fetched";
      EXPECT_EQ(save->types.at(target), target);
      WriteFile(scratch.File("saved"), save->files.at(target));
      EXPECT_TRUE(DecodeFrameBgr(scratch.File("saved")) == upright);
    }
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
    ASSERT_TRUE(KpUseX11Presenter(server_->display().c_str()));
  }
}

// Only a content of ours is handed over: an emptied clipboard, or one that
// another program's copy replaced, asks the manager nothing.
TEST_F(X11ClipboardTest, NothingOfOursIsNothingForTheClipboardManager) {
  using Manager = kestrova::test::ClipboardManagerStandIn;
  Requestor other(display_);
  const struct {
    const char* what;
    bool empty;
    bool taken;
  } cases[] = {{"emptied", true, false}, {"taken by another program", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manager manager(server_->display(), Manager::Behaviour::kSave);
    ASSERT_TRUE(manager.Running());
    ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(32, 32, 14), 32, 32));
    if (c.empty) {
      ASSERT_TRUE(OpenClipboard(owner_));
      EmptyClipboard();
      CloseClipboard();
    }
    if (c.taken) {
      XSetSelectionOwner(display_, clipboardAtom_, other.window(), CurrentTime);
      XSync(display_, False);
    }
    ASSERT_TRUE(KpX11PresenterSync());
    KpStopX11Presenter();
    EXPECT_FALSE(manager.AwaitSave(std::chrono::milliseconds(1500)).has_value());
    ASSERT_TRUE(KpUseX11Presenter(server_->display().c_str()));
  }
}

// A manager that never answers holds the stop up for a bounded time only,
// and the selection is given up all the same.
TEST_F(X11ClipboardTest, AClipboardManagerThatNeverAnswersHoldsTheStopUpBriefly) {
  using Manager = kestrova::test::ClipboardManagerStandIn;
  Manager manager(server_->display(), Manager::Behaviour::kSilent);
  ASSERT_TRUE(manager.Running());
  ASSERT_TRUE(CopyPicture(kp::test::PatternBgr(64, 48, 15), 64, 48));
  const auto start = Clock::now();
  KpStopX11Presenter();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  const auto save = manager.AwaitSave(std::chrono::seconds(5));
  ASSERT_TRUE(save.has_value()) << "the manager was not asked";
  EXPECT_EQ(Owner(), static_cast<Window>(None));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
}

}  // namespace
