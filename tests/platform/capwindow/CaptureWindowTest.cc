// The capture window's messages outside streaming: what is refused and what
// is left as it was, the format and sound records, the sequence parameters,
// the user data, the source dialog, connections, and the machine's driver
// list.
#include <thread>

#include "CaptureTestSupport.h"
#include "platform/capwindow/TestPatternDriver.h"

namespace capwindow_test {
namespace {

// A message the window must refuse, on a window set up as `setup` says.
struct Refusal {
  // Becomes the test's name suffix through the generator at the instantiation, so it must be
  // unique in the table and hold only letters, digits and underscores.
  const char* name;
  // How far the test goes before it sends the message: the fake installed but not connected,
  // connected without a format, or connected with 320 x 240 set. Only the last has a format that
  // can be checked afterwards.
  enum Setup { kUnconnected, kConnected, kFormatSet } setup;
  UINT message;
  // For the format and sequence messages this is the byte size of the block that lParam points at,
  // which the size rows get wrong on purpose (39, 95, 97).
  WPARAM wParam;
  // Changes the 320 x 240 format block that lParam points at; null sends a
  // null lParam (for messages that take none, or a missing block).
  void (*block)(BITMAPINFOHEADER&);
};

// Stands for "send the good block as it is". A null function pointer would send a null lParam
// instead, so a row that needs a valid block must name this.
void Unchanged(BITMAPINFOHEADER&) {}

// Each row starts from a request that would otherwise be in order and breaks what its name says,
// so that the refusal has one cause. A new row needs no code in the test unless its message takes
// some other kind of block.
const Refusal kRefusals[] = {
    {"FormatWhileUnconnected", Refusal::kUnconnected, WM_CAP_SET_VIDEOFORMAT, 40, &Unchanged},
    {"FormatQueryWhileUnconnected", Refusal::kUnconnected, WM_CAP_GET_VIDEOFORMAT, 0, nullptr},
    {"DialogWhileUnconnected", Refusal::kUnconnected, WM_CAP_DLG_VIDEOSOURCE, 0, nullptr},
    {"StreamWhileUnconnected", Refusal::kUnconnected, WM_CAP_SEQUENCE_NOFILE, 0, nullptr},
    {"SoundFormatWhileUnconnected", Refusal::kUnconnected, WM_CAP_GET_AUDIOFORMAT, 0, nullptr},
    {"ThirtyTwoBits", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biBitCount = 32; }},
    {"Compressed", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biCompression = 0x47504A4D; }},
    {"TwoPlanes", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biPlanes = 2; }},
    {"ZeroHeight", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biHeight = 0; }},
    {"TopDown", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biHeight = -240; }},
    {"ZeroWidth", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biWidth = 0; }},
    {"ImageSizeOtherThanStrideTimesHeight", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biSizeImage = 320 * 240 * 3 + 4; }},
    {"HeaderSizeShort", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) { h.biSize = 12; }},
    {"ShortBlock", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 39, &Unchanged},
    {"NoBlock", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40, nullptr},
    {"SizeTheDriverRefuses", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) {
       // The block stays consistent: 640 pixels of 3 bytes make a stride of 1920, already a
       // multiple of 4, and the image size matches it. The window's own checks have nothing to
       // object to, so the refusal must come from the driver's list of sizes.
       h.biWidth = 640;
       h.biHeight = 480;
       h.biSizeImage = 640 * 480 * 3;
     }},
    {"HugeSize", Refusal::kFormatSet, WM_CAP_SET_VIDEOFORMAT, 40,
     [](BITMAPINFOHEADER& h) {
       // Three bytes for each of 0x7FFFFFFF pixels is 6442450941, more than 32 bits hold. With an
       // image size of 0 the block gives no size to compare with, so a stride worked out in 32
       // bits could wrap round unnoticed.
       h.biWidth = 0x7FFFFFFF;
       h.biHeight = 0x7FFFFFFF;
       h.biSizeImage = 0;
     }},
    {"SequenceSetupQueryShort", Refusal::kConnected, WM_CAP_GET_SEQUENCE_SETUP, 95, nullptr},
    {"SequenceSetupShort", Refusal::kConnected, WM_CAP_SET_SEQUENCE_SETUP, 95, nullptr},
    {"SequenceSetupLong", Refusal::kConnected, WM_CAP_SET_SEQUENCE_SETUP, 97, nullptr},
    {"StreamWithoutFormat", Refusal::kConnected, WM_CAP_SEQUENCE_NOFILE, 0, nullptr},
    {"CaptureWithoutFile", Refusal::kFormatSet, WM_CAP_SEQUENCE, 0, nullptr},
    {"FileWithoutName", Refusal::kConnected, WM_CAP_FILE_SET_CAPTURE_FILEA, 0, nullptr},
    {"StopWithoutCapture", Refusal::kFormatSet, WM_CAP_STOP, 0, nullptr},
    {"ScrollWithoutAPoint", Refusal::kFormatSet, WM_CAP_SET_SCROLL, 0, nullptr},
    {"UnknownCaptureMessage", Refusal::kFormatSet, WM_CAP_START + 1, 0, nullptr},
};

// Adds the table row as a parameter to the shared window fixture, so each row runs with a fixture
// of its own.
class CaptureWindowRefusal : public CaptureWindowFixture,
                             public ::testing::WithParamInterface<Refusal> {};

// Brings the window to the row's state, sends the one message and expects 0, then checks that
// nothing began to stream and that a format set earlier still stands in both the window and the
// driver.
TEST_P(CaptureWindowRefusal, IsRefusedAndLeavesTheFormatAsItWas) {
  const Refusal& c = GetParam();
  auto fake = InstallFake();
  // 640 x 480 is absent on purpose: SizeTheDriverRefuses depends on it.
  fake->AcceptSizes({{320, 240}, {160, 120}});
  // The setup steps are asserted, since a failed connection would make the later refusal pass for
  // the wrong reason.
  if (c.setup != Refusal::kUnconnected) ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 0));
  if (c.setup == Refusal::kFormatSet) ASSERT_TRUE(SetFormat(320, 240));

  BITMAPINFOHEADER block = Header(320, 240);
  // Filled from the window itself, so the contents are acceptable and only the size in wParam is
  // wrong.
  CAPTUREPARMS parameters = Parameters();  // for the sequence-setup cases
  LPARAM lParam = 0;
  if (c.block != nullptr) {
    c.block(block);
    lParam = reinterpret_cast<LPARAM>(&block);
  } else if (c.message == WM_CAP_GET_SEQUENCE_SETUP || c.message == WM_CAP_SET_SEQUENCE_SETUP) {
    // A real pointer is sent here, so the sequence rows are refused for their size and not for a
    // missing block. The right size is 96, that is 24 fields of 4 bytes; the rows send 95 and 97.
    lParam = reinterpret_cast<LPARAM>(&parameters);
  }
  EXPECT_EQ(Send(c.message, c.wParam, lParam), 0);

  EXPECT_FALSE(fake->Streaming());
  // The other two states have no format set, so there is nothing to compare.
  if (c.setup == Refusal::kFormatSet) {
    BITMAPINFOHEADER now{};
    ASSERT_EQ(Send(WM_CAP_GET_VIDEOFORMAT, sizeof now, reinterpret_cast<LPARAM>(&now)), 40);
    EXPECT_EQ(now.biWidth, 320);
    EXPECT_EQ(now.biHeight, 240);
    // The window's answer alone is not enough: a refused format could have reached the driver and
    // left the two disagreeing.
    EXPECT_EQ(fake->FormatSet(), std::make_pair(320, 240));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureWindowRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

class CaptureWindowTest : public CaptureWindowFixture {};

TEST_F(CaptureWindowTest, TheFormatBlockDescribesTheSizeSetAndIsCopiedUpToTheSizeGiven) {
  auto fake = InstallFake();
  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 0));
  // With no buffer the answer is the size a caller must allocate, and it is given as soon as a
  // driver is connected, before any format is set.
  EXPECT_EQ(Send(WM_CAP_GET_VIDEOFORMAT), 40);

  // 161 pixels of 3 bytes make 483, padded to 484; an image size of 0 means
  // "stride x height".
  BITMAPINFOHEADER odd = Header(161, 120);
  odd.biSizeImage = 0;
  ASSERT_TRUE(Send(WM_CAP_SET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&odd)));
  EXPECT_EQ(fake->FormatSet(), std::make_pair(161, 120));
  BITMAPINFOHEADER got{};
  ASSERT_EQ(Send(WM_CAP_GET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&got)), 40);
  EXPECT_EQ(got.biSize, 40u);
  EXPECT_EQ(got.biWidth, 161);
  EXPECT_EQ(got.biHeight, 120);
  EXPECT_EQ(got.biPlanes, 1);
  EXPECT_EQ(got.biBitCount, 24);
  EXPECT_EQ(got.biCompression, BI_RGB);
  // The window fills in the size that was sent as 0: 484 x 120 = 58080 bytes, with the row padding
  // counted.
  EXPECT_EQ(got.biSizeImage, 484u * 120);

  // A larger block than the format's own is accepted: the control allocates
  // the size the window reports, at least a header.
  std::vector<uint8_t> large(64, 0);
  BITMAPINFOHEADER header = Header(176, 144);
  std::memcpy(large.data(), &header, sizeof header);
  ASSERT_TRUE(Send(WM_CAP_SET_VIDEOFORMAT, large.size(), reinterpret_cast<LPARAM>(large.data())));

  // A short buffer gets only its own size, and the bytes after it stay.
  uint8_t partial[16];
  std::memset(partial, 0xAB, sizeof partial);
  // Eight bytes cover just biSize and biWidth, and the answer is the number of bytes copied, not
  // the full 40.
  EXPECT_EQ(Send(WM_CAP_GET_VIDEOFORMAT, 8, reinterpret_cast<LPARAM>(partial)), 8);
  int32_t width = 0;
  // biWidth sits at offset 4. It is copied out because a byte array need not be aligned for a
  // 32-bit read.
  std::memcpy(&width, partial + 4, 4);
  EXPECT_EQ(width, 176);
  EXPECT_EQ(partial[8], 0xAB);
}

TEST_F(CaptureWindowTest, TheSoundFormatIsTheDriversOrNone) {
  auto withSound = std::make_shared<kp::FakeCaptureDriver>("Sound", "1");
  // Channels, samples a second, bits a sample and buffer bytes. At 176400 bytes a second, 17640
  // bytes hold a tenth of a second.
  withSound->SetSound({2, 44100, 16, 17640});
  auto mute = std::make_shared<kp::FakeCaptureDriver>("Mute", "1");
  Install({withSound, mute});

  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 0));
  ASSERT_EQ(Send(WM_CAP_GET_AUDIOFORMAT), 18);
  WAVEFORMATEX format{};
  ASSERT_EQ(Send(WM_CAP_GET_AUDIOFORMAT, sizeof format, reinterpret_cast<LPARAM>(&format)), 18);
  EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(format.nChannels, 2);
  EXPECT_EQ(format.nSamplesPerSec, 44100u);
  // Derived, not given by the driver: 2 channels of 2 bytes make a block of 4, and 44100 x 4 =
  // 176400.
  EXPECT_EQ(format.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(format.nBlockAlign, 4);
  EXPECT_EQ(format.wBitsPerSample, 16);
  EXPECT_EQ(format.cbSize, 0);
  WORD tagAndChannels[2] = {0, 0};
  // As with the video format, a short buffer gets a prefix: here the tag and the channel count,
  // two words.
  EXPECT_EQ(Send(WM_CAP_GET_AUDIOFORMAT, 4, reinterpret_cast<LPARAM>(tagAndChannels)), 4);
  EXPECT_EQ(tagAndChannels[1], 2);

  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 1));
  // A driver without sound answers 0 both to the size query and to the copy, even though the
  // driver connected before it had sound.
  EXPECT_EQ(Send(WM_CAP_GET_AUDIOFORMAT), 0);
  EXPECT_EQ(Send(WM_CAP_GET_AUDIOFORMAT, sizeof format, reinterpret_cast<LPARAM>(&format)), 0);
}

TEST_F(CaptureWindowTest, TheSequenceParametersStartFromTheDriverAndKeepWhatIsWritten) {
  auto withSound = std::make_shared<kp::FakeCaptureDriver>("Sound", "1");
  withSound->SetFramePeriod(40000);
  withSound->SetSound({1, 22050, 8, 2205});
  auto mute = std::make_shared<kp::FakeCaptureDriver>("Mute", "1");
  mute->SetFramePeriod(50000);
  Install({withSound, mute});

  // The second connection replaces the first on the same window, so the loop also shows that the
  // defaults are taken afresh from each driver and not kept from the one before.
  const struct {
    int index;
    DWORD period;
    BOOL audio;
  } drivers[] = {{0, 40000, TRUE}, {1, 50000, FALSE}};
  for (const auto& d : drivers) {
    SCOPED_TRACE(d.index);
    ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, static_cast<WPARAM>(d.index)));
    const CAPTUREPARMS p = Parameters();
    EXPECT_EQ(p.dwRequestMicroSecPerFrame, d.period);
    EXPECT_EQ(p.fCaptureAudio, d.audio);
    EXPECT_EQ(p.fYield, FALSE);
    EXPECT_EQ(p.wPercentDropForError, 10u);
    EXPECT_EQ(p.fLimitEnabled, FALSE);
    EXPECT_EQ(p.wTimeLimit, 0u);
  }

  // Every field comes back as written, not only the six the control sets.
  CAPTUREPARMS written{};
  DWORD* fields = reinterpret_cast<DWORD*>(&written);
  // The values 1000 to 1023 all differ, so a lost or swapped field shows up in the comparison.
  // None is zero, which matters for the first field, the frame period, as a zero period is
  // refused.
  for (int i = 0; i < 24; ++i) fields[i] = static_cast<DWORD>(1000 + i);
  ASSERT_TRUE(SetParameters(written));
  const CAPTUREPARMS read = Parameters();
  EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);

  CAPTUREPARMS noPeriod = written;
  noPeriod.dwRequestMicroSecPerFrame = 0;
  EXPECT_FALSE(SetParameters(noPeriod));
  // The refused write left the earlier one in place: 1000 is the value that the loop gave field 0.
  EXPECT_EQ(Parameters().dwRequestMicroSecPerFrame, 1000u);
}

TEST_F(CaptureWindowTest, UserDataIsReadableByHandleUntilTheWindowGoes) {
  InstallFake();
  EXPECT_EQ(Send(WM_CAP_GET_USER_DATA), reinterpret_cast<LRESULT>(&recorder_));
  ASSERT_TRUE(Send(WM_CAP_SET_USER_DATA, 0, 0x1234));
  EXPECT_EQ(Send(WM_CAP_GET_USER_DATA), 0x1234);
  LONG_PTR fromThread = 0;
  // This thread waits in join and handles no messages meanwhile, so the call must answer without
  // its help; if it had to send the window a message, the test would hang. The join also makes the
  // plain variable fit to read.
  std::thread([&] { fromThread = KpCaptureUserData(window_); }).join();
  EXPECT_EQ(fromThread, 0x1234);

  WNDCLASS wc{};
  wc.lpfnWndProc = &DefWindowProc;
  wc.lpszClassName = "NotACaptureWindow";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND other =
      CreateWindowEx(0, "NotACaptureWindow", "", 0, 0, 0, 10, 10, nullptr, 0, nullptr, nullptr);
  // Gives the foreign window user data of its own, so that 0 below means the window's kind was
  // checked and not merely that nothing was stored.
  SetWindowLongPtr(other, GWLP_USERDATA, 0x5678);
  EXPECT_EQ(KpCaptureUserData(other), 0);
  DestroyWindow(other);
  UnregisterClass("NotACaptureWindow", nullptr);

  DestroyWindow(window_);
  // The handle is stale by now, and the call must answer 0 for it, not the 0x1234 stored before.
  EXPECT_EQ(KpCaptureUserData(window_), 0);
}

TEST_F(CaptureWindowTest, MessagesToADestroyedWindowAnswerZero) {
  auto fake = InstallFake();
  ConnectAt(320, 240);
  DestroyWindow(window_);
  EXPECT_FALSE(fake->Connected());  // the window let its driver go
  BITMAPINFOHEADER header = Header(320, 240);
  CAPTUREPARMS parameters{};
  // The arguments are well formed, so each 0 comes from the window being gone and not from a bad
  // request.
  const struct {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  } messages[] = {
      {WM_CAP_DRIVER_CONNECT, 0, 0},
      {WM_CAP_GET_VIDEOFORMAT, 0, 0},
      {WM_CAP_SET_VIDEOFORMAT, 40, reinterpret_cast<LPARAM>(&header)},
      {WM_CAP_GET_SEQUENCE_SETUP, sizeof parameters, reinterpret_cast<LPARAM>(&parameters)},
      {WM_CAP_SEQUENCE_NOFILE, 0, 0},
      {WM_CAP_GET_USER_DATA, 0, 0},
  };
  for (const auto& m : messages) {
    EXPECT_EQ(Send(m.message, m.wParam, m.lParam), 0) << m.message;
  }
  // The one connection is the one made before the window was destroyed; the connect message in the
  // table never reached the driver.
  EXPECT_EQ(fake->ConnectCount(), 1);
}

TEST_F(CaptureWindowTest, ConnectingLetsTheOldDriverGoAndRefusalsLeaveNoneConnected) {
  auto first = std::make_shared<kp::FakeCaptureDriver>("First", "1");
  auto second = std::make_shared<kp::FakeCaptureDriver>("Second", "1");
  // Only the first attempt is refused, so the same index fails once below and then succeeds.
  second->RefuseConnections(1);
  Install({first, nullptr, second});

  EXPECT_FALSE(Send(WM_CAP_DRIVER_DISCONNECT));  // nothing to let go
  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 0));
  EXPECT_TRUE(first->Connected());
  EXPECT_FALSE(Send(WM_CAP_DRIVER_CONNECT, 2));  // refused once
  // The old driver is released before the new one is tried, and it is not taken back when the new
  // one refuses, which is why the disconnect that follows has nothing to do.
  EXPECT_FALSE(first->Connected());
  EXPECT_FALSE(Send(WM_CAP_DRIVER_DISCONNECT));
  EXPECT_FALSE(Send(WM_CAP_DRIVER_CONNECT, 1));   // a gap in the list
  EXPECT_FALSE(Send(WM_CAP_DRIVER_CONNECT, 10));  // beyond the list
  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 2));
  EXPECT_TRUE(second->Connected());
  // A format set on the earlier connection does not carry over.
  EXPECT_FALSE(Send(WM_CAP_SEQUENCE_NOFILE));
  EXPECT_TRUE(Send(WM_CAP_DRIVER_DISCONNECT));
  EXPECT_FALSE(second->Connected());

  // A driver belongs to one window at a time.
  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 0));
  HWND other = capCreateCaptureWindowA("Other", 0, 0, 0, 10, 10, nullptr, 0);
  // The first window still holds this driver. The refusal must not disturb that connection, which
  // is checked after the second window is gone.
  EXPECT_FALSE(SendMessage(other, WM_CAP_DRIVER_CONNECT, 0, 0));
  DestroyWindow(other);
  EXPECT_TRUE(first->Connected());
}

TEST_F(CaptureWindowTest, TheSourceDialogAnswersWhenItClosesAndFalseWithoutOne) {
  auto fake = std::make_shared<kp::FakeCaptureDriver>("Dialog", "1");
  Install({fake, std::make_shared<kp::TestPatternDriver>()});
  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 0));
  // The dialog message does not return until the dialog closes, so another thread has to close it.
  // That thread waits for the dialog first, as a close sent too early would leave nothing to end
  // the wait.
  std::thread closer([&] {
    fake->WaitForDialog();
    fake->CloseDialog();
  });
  EXPECT_TRUE(Send(WM_CAP_DLG_VIDEOSOURCE));
  closer.join();
  EXPECT_FALSE(fake->DialogOpen());

  // The test pattern has no source dialog, so the message answers at once and needs no closing
  // thread.
  ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 1));
  EXPECT_FALSE(Send(WM_CAP_DLG_VIDEOSOURCE));
}

TEST(CaptureDriverList, TheMachineListsItsCamerasThenTheTestPatternAndKeepsThem) {
  // Drops a list that an earlier test may have installed, so the counting below sees the machine's
  // own devices.
  kp::ResetCaptureDrivers();
  int listed = 0;
  while (listed < kMaxCaptureDrivers && kp::CaptureDriverAt(listed) != nullptr) ++listed;
  ASSERT_GE(listed, 1);
  // The list has no gaps: once one index is empty, all later ones up to the limit are too. That
  // makes the last device's index listed - 1.
  for (int i = listed; i < kMaxCaptureDrivers; ++i) EXPECT_EQ(kp::CaptureDriverAt(i), nullptr);

  char name[kCaptureDriverTextSize] = {};
  char version[kCaptureDriverTextSize] = {};
  ASSERT_TRUE(capGetDriverDescriptionA(static_cast<WORD>(listed - 1), name, sizeof name, version,
                                       sizeof version));
  EXPECT_STREQ(name, "Kestrova Test Pattern");
  EXPECT_STREQ(version, "Kestrova 1.0");
  // The pattern must appear only at the end, however many cameras the machine has; with none,
  // listed is 1 and this loop does not run.
  for (int i = 0; i < listed - 1; ++i) {
    capGetDriverDescriptionA(static_cast<WORD>(i), name, sizeof name, version, sizeof version);
    EXPECT_STRNE(name, "Kestrova Test Pattern") << i;
  }

  // The same devices on every look, and again after an installed list went.
  const std::shared_ptr<kp::CaptureDriver> pattern = kp::CaptureDriverAt(listed - 1);
  kp::InstallCaptureDrivers({std::make_shared<kp::FakeCaptureDriver>("Fake", "1")});
  // The installed list has one entry, so the index now gives the fake if listed was 1 and null if
  // it was more. Either way it is not the pattern.
  EXPECT_NE(kp::CaptureDriverAt(listed - 1), pattern);
  kp::ResetCaptureDrivers();
  // Compares pointers, so the reset must bring back the very same object and not build an equal
  // one.
  EXPECT_EQ(kp::CaptureDriverAt(listed - 1), pattern);
}

}  // namespace
}  // namespace capwindow_test
