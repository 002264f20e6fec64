// Every member that answers FALSE says why: one warning in the log, which
// names the guard that refused it or the system's error and the path, and
// nothing else at warning or above.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

namespace kestrova {
namespace {

using test::ControlHarness;

// A listening socket on a port of the loopback interface, which a
// broadcast then cannot have.
class TakenPort {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, and getsockname then tells
  // which one it was. If a step fails, the && chain stops and port_ stays 0, so a test must check
  // Port() before it relies on the port being taken.
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  // Closing the socket frees the port, so the object must outlive the attempt to broadcast on it.
  ~TakenPort() { close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A control on one fake camera with sound, "Camera", at 320 x 240, and a
// second control that may ask for the same device.
class Refusals {
 public:
  // The broadcast is told to listen on the loopback interface, where TakenPort sits too, so that
  // the two can collide. Driver 0 and size index 2 are chosen here, which leaves a case with
  // nothing to do but start the preview. A false `window` serves the guard that asks for one.
  explicit Refusals(bool window = true) {
    camera = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
    camera->SetSound({2, 44'100, 16, 4'410});
    ControlHarness::Options options;
    options.drivers = {camera};
    options.createWindow = window;
    harness = std::make_unique<ControlHarness>(options);
    c = harness->control;
    c->Broadcaster()->SetListenAddress(0x7F000001);
    c->put_CaptureDriverIndex(0);
    c->put_VideoSizeIndex(2);
  }

  // A refusal is still S_OK as an HRESULT; the answer is in the out parameter. The other helpers
  // that call the control follow the same pattern: they check the HRESULT and return the flag.
  VARIANT_BOOL StartPreview() {
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c->StartPreview(&ok), S_OK);
    return ok;
  }
  // A preview with one picture handled, so that a still has something.
  VARIANT_BOOL PreviewWithAPicture() {
    // Frames are held before the preview starts, so no picture can slip through early. One is then
    // let go and waited for, which makes the state the same on a slow machine as on a fast one.
    camera->HoldFrames();
    if (StartPreview() != VARIANT_TRUE) return VARIANT_FALSE;
    camera->ReleaseFrames(1);
    EXPECT_TRUE(camera->WaitForFramesHandled(1));
    harness->Pump();
    return VARIANT_TRUE;
  }
  VARIANT_BOOL StartCapture(const std::u16string& name) {
    // The length is passed along, so a NUL inside the name reaches the control instead of ending
    // the string early. The BSTR belongs to this helper and is freed after the call.
    BSTR file = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c->StartCapture(file, &ok), S_OK);
    SysFreeString(file);
    return ok;
  }
  VARIANT_BOOL SaveCurFrame(const std::u16string& name, LONG type) {
    BSTR file = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c->SaveCurFrame(file, type, &ok), S_OK);
    SysFreeString(file);
    return ok;
  }
  VARIANT_BOOL StartBroadcast(uint16_t port) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c->StartBroadcast(port, &ok), S_OK);
    return ok;
  }
  // Builds a path and creates nothing. A recording started on it leaves a file, so its name must
  // also stand in the clean-up list at the end of the table test.
  std::string Scratch(const char* name) const {
    return (std::filesystem::temp_directory_path() / name).string();
  }

  // Shared with the harness, so a case can change the device after the control was made, or offer
  // it to a second control.
  std::shared_ptr<kp::FakeCaptureDriver> camera;
  std::unique_ptr<ControlHarness> harness;
  // Borrowed from `harness`, and valid as long as that lives.
  VideoCaptureControl* c = nullptr;
};

TEST(RefusalReasons, EachFalseAnswerLogsOneWarningThatNamesItsCause) {
  const struct {
    const char* what;
    bool window;
    // Brings the control to the refusal: the set-up must succeed, and the
    // member under test answers last.
    std::function<VARIANT_BOOL(Refusals&)> refused;
    std::string warning;
  } cases[] = {
      {"a second StartPreview", true,
       [](Refusals& r) {
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         return r.StartPreview();
       },
       "StartPreview refused: a preview runs already"},
      {"a device that offers no size", true,
       [](Refusals& r) {
         // The constructor has already chosen driver 0 with its usual sizes, so the index is put
         // again once the device offers none.
         r.camera->AcceptSizes({});
         r.c->put_CaptureDriverIndex(0);
         return r.StartPreview();
       },
       "StartPreview refused: no frame size is chosen (the device's sizes are unknown, or it "
       "offered none)"},
      {"a device that refuses to stream", true,
       [](Refusals& r) {
         r.camera->RefuseStreams(1);
         return r.StartPreview();
       },
       "the capture did not start: the capture driver 'Camera' refused to stream (its device is "
       "in use or gone)"},
      {"a device another control holds", true,
       [](Refusals& r) {
         // The first control keeps the device while a second one, with the same fake camera, asks
         // for it. `ok` starts as TRUE, so a FALSE must have been written by the call.
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         ControlHarness::Options options;
         options.drivers = {r.camera};
         ControlHarness second(options);
         second.control->put_CaptureDriverIndex(0);
         VARIANT_BOOL ok = VARIANT_TRUE;
         EXPECT_EQ(second.control->StartPreview(&ok), S_OK);
         return ok;
       },
       "StartPreview refused: the capture driver 0 (Camera) refused the connection: the "
       "simulated device is in use by another capture window"},
      {"no device installed", true,
       [](Refusals& r) {
         // The refusal comes from a control of its own with an empty driver list; the log capture
         // hears it just the same.
         ControlHarness::Options options;
         options.drivers = {};
         ControlHarness bare(options);
         VARIANT_BOOL ok = VARIANT_TRUE;
         EXPECT_EQ(bare.control->StartPreview(&ok), S_OK);
         return ok;
       },
       "StartPreview refused: no capture driver is installed"},
      {"a recording without a preview", true,
       [](Refusals& r) { return r.StartCapture(u"unused.avi"); },
       "StartCapture refused: no preview runs"},
      {"a second recording", true,
       [](Refusals& r) {
         // The first recording is left running. The second gets another file name, so the refusal
         // can't come from a clash over the file.
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         EXPECT_EQ(r.StartCapture(kp::Utf8ToUtf16(r.Scratch("kestrova-refusal-1.avi"))),
                   VARIANT_TRUE);
         return r.StartCapture(kp::Utf8ToUtf16(r.Scratch("kestrova-refusal-2.avi")));
       },
       "StartCapture refused: a recording runs"},
      {"an AVI file in a folder that is not there", true,
       [](Refusals& r) {
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         return r.StartCapture(u"/nonexistent-kestrova/x.avi");
       },
       "the capture file '/nonexistent-kestrova/x.avi' cannot be created: No such file or "
       "directory"},
      {"a Windows Media file in a folder that is not there", true,
       [](Refusals& r) {
         r.c->put_VideoFormat(1);
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         return r.StartCapture(u"/nonexistent-kestrova/x.wmv");
       },
       "the Windows Media file '/nonexistent-kestrova/x.wmv' cannot be created: the folder does "
       "not exist"},
      {"an empty file name", true,
       [](Refusals& r) {
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         return r.StartCapture(u"");
       },
       "StartCapture refused: the file name is empty"},
      {"a file name with a NUL inside", true,
       [](Refusals& r) {
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         // Five characters, the NUL and the `b` make 7; without the count the literal would end at
         // the NUL and pass as a plain a.avi.
         return r.StartCapture(std::u16string(u"a.avi\0b", 7));
       },
       "StartCapture refused: the file name holds a NUL character"},
      {"a recording beside a broadcast", true,
       [](Refusals& r) {
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         EXPECT_EQ(r.StartBroadcast(test::FreePort()), VARIANT_TRUE);
         return r.StartCapture(u"unused.avi");
       },
       "StartCapture refused: a broadcast runs"},
      {"a still without a window", false,
       [](Refusals& r) { return r.SaveCurFrame(u"unused.png", 4); },
       "SaveCurFrame refused: the control has no window"},
      {"a still without a preview", true,
       [](Refusals& r) { return r.SaveCurFrame(u"unused.png", 4); },
       "SaveCurFrame refused: no preview runs"},
      {"a still before the first picture", true,
       [](Refusals& r) {
         // The preview runs but its frames stay held, which is the state between a start and the
         // first picture.
         r.camera->HoldFrames();
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         return r.SaveCurFrame(u"unused.png", 4);
       },
       "SaveCurFrame refused: no picture has come from the device yet"},
      {"a still of an unknown type", true,
       [](Refusals& r) {
         // A picture is there, so the guards for the preview and the picture pass and the type is
         // what is left to refuse; 5 is the first value past the range.
         EXPECT_EQ(r.PreviewWithAPicture(), VARIANT_TRUE);
         return r.SaveCurFrame(u"unused.png", 5);
       },
       "SaveCurFrame refused: the type 5 is none of 0 to 4 (BMP, JPEG, GIF, TIFF, PNG)"},
      {"a still in a folder that is not there", true,
       [](Refusals& r) {
         EXPECT_EQ(r.PreviewWithAPicture(), VARIANT_TRUE);
         return r.SaveCurFrame(u"/nonexistent-kestrova/x.png", 4);
       },
       "SaveCurFrame refused: the file '/nonexistent-kestrova/x.png' cannot be written: No such "
       "file or directory"},
      {"a broadcast without a preview", true,
       [](Refusals& r) { return r.StartBroadcast(test::FreePort()); },
       "StartBroadcast refused: no preview runs"},
      {"a broadcast beside a recording", true,
       [](Refusals& r) {
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         EXPECT_EQ(r.StartCapture(kp::Utf8ToUtf16(r.Scratch("kestrova-refusal-3.avi"))),
                   VARIANT_TRUE);
         return r.StartBroadcast(test::FreePort());
       },
       "StartBroadcast refused: a recording runs"},
      {"a broadcast beside a Windows Media recording", true,
       [](Refusals& r) {
         // The format is set before the recording starts, so this case shows that the guard sees a
         // Windows Media recording as well as an AVI one.
         r.c->put_VideoFormat(1);
         EXPECT_EQ(r.StartPreview(), VARIANT_TRUE);
         EXPECT_EQ(r.StartCapture(kp::Utf8ToUtf16(r.Scratch("kestrova-refusal-4.wmv"))),
                   VARIANT_TRUE);
         return r.StartBroadcast(test::FreePort());
       },
       "StartBroadcast refused: a recording runs"},
  };
  for (const auto& c : cases) {
    // A fresh control for each case keeps one refusal's state out of the next. The log is captured
    // after the constructor, so its lines don't count, but the set-up inside `refused` is captured
    // and must stay silent at warning level.
    Refusals refusals(c.window);
    test::LogCapture log;
    EXPECT_EQ(c.refused(refusals), VARIANT_FALSE) << c.what;
    std::vector<std::string> told;
    for (const auto& line : log.Lines()) {
      // A lower level is a more serious one, so this keeps warnings and errors and drops the
      // chatter below them.
      if (line.level <= KP_LOG_WARNING) told.push_back(line.text);
    }
    // Comparing whole lists checks the number of lines and the wording at once: no line, a second
    // line or another text fails.
    EXPECT_EQ(told, std::vector<std::string>{c.warning}) << c.what;
    // The stops run for every case, whether or not something was started. The recording and the
    // broadcast end before the preview they feed on.
    refusals.c->StopCapture();
    refusals.c->StopBroadcast();
    refusals.c->StopPreview();
  }
  // The second file should not exist, as its recording is refused; remove answers false for a
  // missing file and does not throw.
  for (const char* name : {"kestrova-refusal-1.avi", "kestrova-refusal-2.avi",
                           "kestrova-refusal-3.avi", "kestrova-refusal-4.wmv"}) {
    std::filesystem::remove(std::filesystem::temp_directory_path() / name);
  }
}

// A port another program listens on: the broadcast's own line, with the
// port, and nothing from the control beside it.
TEST(RefusalReasons, ABroadcastOnATakenPortIsToldOnceWithThePort) {
  // Declared before the control, so the port stays taken until after the control is gone.
  const TakenPort taken;
  ASSERT_NE(taken.Port(), 0);
  Refusals refusals;
  ASSERT_EQ(refusals.StartPreview(), VARIANT_TRUE);
  // Captured after the preview has started, so the lines counted are those of the broadcast
  // attempt.
  test::LogCapture log;
  EXPECT_EQ(refusals.StartBroadcast(taken.Port()), VARIANT_FALSE);
  std::vector<std::string> told;
  for (const auto& line : log.Lines()) {
    if (line.level <= KP_LOG_WARNING) told.push_back(line.text);
  }
  ASSERT_EQ(told.size(), 1u) << log.Text();
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. The error
  // code after "(0x" is left open.
  EXPECT_EQ(told[0].rfind(
                "the broadcast cannot listen on port " + std::to_string(taken.Port()) + " (0x", 0),
            0u)
      << told[0];
  refusals.c->StopPreview();
}

}  // namespace
}  // namespace kestrova
