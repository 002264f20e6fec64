// Simulated devices as hosts install them: the grammar's devices and its
// refusals with their places, the one exported call and the scripting
// host's, and the environment variable read when the list is first built.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureTestSupport.h"
#include "platform/capwindow/CapWindow.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/capwindow/SimulatedDevices.h"
#include "platform/log/Log.h"
#include "platform/script/ScriptHost.h"
#include "support/LogCapture.h"

namespace capwindow_test {
namespace {

using kp::CaptureDriver;

std::vector<std::shared_ptr<CaptureDriver>> Parse(const std::string& spec) {
  std::vector<std::shared_ptr<CaptureDriver>> devices;
  std::string error;
  EXPECT_TRUE(kp::ParseSimulatedDevices(spec, devices, error)) << spec << ": " << error;
  return devices;
}

// The listed drivers' names, one a line, as a host reads them by index.
std::string ListedNames() {
  std::string names;
  for (WORD index = 0; index < 10; ++index) {
    char name[80];
    char version[80];
    if (capGetDriverDescriptionA(index, name, sizeof name, version, sizeof version)) {
      names += std::to_string(index) + " " + name + " " + version + "\n";
    }
  }
  return names;
}

TEST(SimulatedDevices, EachDeviceOfTheSpecInOrderWithItsNameAndDefaults) {
  const struct {
    const char* spec;
    const char* names;  // "name/version" of each, in order
  } cases[] = {
      {"pattern", "Kestrova Test Pattern/Kestrova 1.0;"},
      {"fake", "Kestrova Fake Camera 0/1.0;"},
      {"fake:", "Kestrova Fake Camera 0/1.0;"},
      // The default name counts the devices before it, of either kind.
      {"pattern;fake;fake:version=2",
       "Kestrova Test Pattern/Kestrova 1.0;Kestrova Fake Camera "
       "1/1.0;Kestrova Fake Camera 2/2;"},
      // A name runs to the next ',' or ';' and may hold spaces and '='.
      {"fake:name=Cam A=1;fake:name=Cam B,sound", "Cam A=1/1.0;Cam B/1.0;"},
      // Periods after motion= go on its list, and options may follow them.
      {"fake:motion=still:5s,move:3s,name=Periods", "Periods/1.0;"},
      {"fake:name=Slashes,motion=move:250ms/still:1ms,fps=120", "Slashes/1.0;"},
      {"fake:scene=still,name=Still;fake:scene=moving", "Still/1.0;Kestrova Fake Camera 1/1.0;"},
      {"pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern;fake:name=Tenth",
       "Kestrova Test Pattern/Kestrova 1.0;Kestrova Test Pattern/Kestrova 1.0;Kestrova Test "
       "Pattern/Kestrova 1.0;Kestrova Test Pattern/Kestrova 1.0;Kestrova Test Pattern/Kestrova "
       "1.0;Kestrova Test Pattern/Kestrova 1.0;Kestrova Test Pattern/Kestrova 1.0;Kestrova Test "
       "Pattern/Kestrova 1.0;Kestrova Test Pattern/Kestrova 1.0;Tenth/1.0;"},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& device : Parse(c.spec)) {
      names += device->Name() + "/" + device->Version() + ";";
    }
    EXPECT_EQ(names, c.names) << c.spec;
  }
}

TEST(SimulatedDevices, AFakesOptionsShapeWhatItAccepts) {
  const auto devices = Parse("fake:sizes=320x240/640x480,refuse=2,fps=10,sound;fake:nosound");
  ASSERT_EQ(devices.size(), 2u);
  CaptureDriver& fake = *devices[0];
  EXPECT_FALSE(fake.Connect());
  EXPECT_FALSE(fake.Connect());
  ASSERT_TRUE(fake.Connect());
  EXPECT_TRUE(fake.SetFormat(320, 240));
  EXPECT_TRUE(fake.SetFormat(640, 480));
  EXPECT_FALSE(fake.SetFormat(800, 600));
  EXPECT_EQ(fake.FramePeriodMicroseconds(), 100000u);
  const kp::CaptureSoundFormat sound = fake.SoundFormat();
  EXPECT_EQ(sound.channels, 2);
  EXPECT_EQ(sound.samplesPerSec, 44100u);
  EXPECT_EQ(sound.bitsPerSample, 16);
  EXPECT_EQ(sound.bufferBytes, 17640u);
  fake.Disconnect();
  CaptureDriver& plain = *devices[1];
  ASSERT_TRUE(plain.Connect());
  EXPECT_TRUE(plain.SetFormat(1920, 1080));  // every size without sizes=
  EXPECT_EQ(plain.FramePeriodMicroseconds(), 33333u);
  EXPECT_EQ(plain.SoundFormat().channels, 0);
  plain.Disconnect();
}

TEST(SimulatedDevices, ABadSpecIsRefusedWithWhatIsWrongAndWhere) {
  const std::string eleven =
      "pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern;pattern";
  std::string periods = "fake:motion=still:1s";
  for (int i = 0; i < 32; ++i) periods += ",move:1s";
  const struct {
    std::string spec;
    const char* error;
  } cases[] = {
      {"", "at character 1: wants at least one device"},
      {"camera",
       "at character 1 (device 1): unknown device 'camera' (pattern, or fake with "
       "options)"},
      {"pattern:sound",
       "at character 1 (device 1): unknown device 'pattern:sound' (pattern, or "
       "fake with options)"},
      {"fake;;pattern",
       "at character 6 (device 2): unknown device '' (pattern, or fake with "
       "options)"},
      {eleven, "at character 81 (device 11): takes at most 10 devices"},
      {"pattern;fake:sizes=320x240/640x0",
       "at character 28 (device 2): the size '640x0' is not WIDTHxHEIGHT (1 to 8192 each)"},
      {"fake:sizes=8193x10",
       "at character 12 (device 1): the size '8193x10' is not WIDTHxHEIGHT "
       "(1 to 8192 each)"},
      {"fake:refuse=-1", "at character 13 (device 1): refuse wants a count from 0 to 1000"},
      {"fake:fps=0", "at character 10 (device 1): fps wants a rate from 1 to 120"},
      {"fake:fps=30x", "at character 10 (device 1): fps wants a rate from 1 to 120"},
      {"fake:colour=red", "at character 6 (device 1): unknown fake option 'colour=red'"},
      {"fake:name=", "at character 6 (device 1): unknown fake option 'name='"},
      {"fake:sound,,name=x", "at character 12 (device 1): unknown fake option ''"},
      {"fake:sound=1", "at character 6 (device 1): unknown fake option 'sound=1'"},
      {"fake:scene=dark", "at character 12 (device 1): scene wants still or moving, not 'dark'"},
      {"fake:scene=still,noise",
       "at character 18 (device 1): 'noise' and an earlier scene, "
       "motion or noise cannot be combined"},
      {"fake:noise,motion=move:1s",
       "at character 12 (device 1): 'motion=move:1s' and an earlier "
       "scene, motion or noise cannot be combined"},
      {"fake:motion=",
       "at character 13 (device 1): the motion period '' is not still:DURATION or "
       "move:DURATION"},
      {"fake:motion=walk:1s",
       "at character 13 (device 1): the motion period 'walk:1s' is not "
       "still:DURATION or move:DURATION"},
      {"fake:motion=still:5",
       "at character 19 (device 1): the motion period 'still:5' wants a "
       "duration from 1ms to 3600s"},
      {"fake:motion=still:0s",
       "at character 19 (device 1): the motion period 'still:0s' wants a "
       "duration from 1ms to 3600s"},
      {"fake:motion=move:3601s",
       "at character 18 (device 1): the motion period 'move:3601s' "
       "wants a duration from 1ms to 3600s"},
      {"fake:motion=move:ms",
       "at character 18 (device 1): the motion period 'move:ms' wants a "
       "duration from 1ms to 3600s"},
      {"fake:motion=still:1s/move:-1s",
       "at character 27 (device 1): the motion period "
       "'move:-1s' wants a duration from 1ms to 3600s"},
      // A period's words outside a motion list are no option of their own.
      {"fake:sound,move:1s", "at character 12 (device 1): unknown fake option 'move:1s'"},
      {"fake:motion=still:1s,jump:1s",
       "at character 22 (device 1): unknown fake option "
       "'jump:1s'"},
      {periods, "at character 270 (device 1): motion takes at most 32 periods"},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<CaptureDriver>> devices = {nullptr};
    std::string error;
    EXPECT_FALSE(kp::ParseSimulatedDevices(c.spec, devices, error)) << c.spec;
    EXPECT_EQ(error, c.error) << c.spec;
    EXPECT_TRUE(devices.empty()) << c.spec;
  }
}

// Any cut or any changed character of a rich device list is parsed or
// refused, never more: a refusal names a character inside the list's text
// (or just past its end, for what is missing there) and leaves no device
// behind.
TEST(SimulatedDevices, EveryCutAndChangeOfASpecHasADefinedAnswer) {
  const std::string spec =
      "pattern;fake:name=Cam A,version=2,sizes=320x240/640x480,refuse=1,fps=15,sound,"
      "motion=still:1s,move:250ms/still:2s;fake:scene=still,noframes;fake:noise,nosound";
  std::vector<std::string> variants;
  for (size_t cut = 0; cut <= spec.size(); ++cut) variants.push_back(spec.substr(0, cut));
  for (size_t at = 0; at < spec.size(); ++at) {
    for (const char c : {';', ',', ':', '=', '/', 'x', '0', '-', ' ', '\xff'}) {
      std::string changed = spec;
      changed[at] = c;
      variants.push_back(changed);
    }
  }
  for (const std::string& variant : variants) {
    std::vector<std::shared_ptr<CaptureDriver>> devices;
    std::string error;
    if (kp::ParseSimulatedDevices(variant, devices, error)) {
      EXPECT_FALSE(devices.empty()) << variant;
      continue;
    }
    EXPECT_TRUE(devices.empty()) << variant;
    size_t character = 0;
    ASSERT_EQ(std::sscanf(error.c_str(), "at character %zu", &character), 1) << error;
    EXPECT_GE(character, 1u) << variant << ": " << error;
    EXPECT_LE(character, variant.size() + 1) << variant << ": " << error;
  }
}

// A still scene paints one picture, whatever the frame; the moving scene a
// new one each frame.
TEST(SimulatedDevices, AStillSceneSendsTheSamePictureEveryFrame) {
  for (const bool still : {true, false}) {
    const auto devices = Parse(still ? "fake:scene=still" : "fake:scene=moving");
    auto& fake = static_cast<kp::FakeCaptureDriver&>(*devices[0]);
    ASSERT_TRUE(fake.Connect());
    ASSERT_TRUE(fake.SetFormat(160, 120));
    fake.SetFramePeriod(1000);
    ASSERT_TRUE(fake.StartStream(false));
    std::vector<uint8_t> first(FrameBytes(160, 120));
    std::vector<uint8_t> frame(first.size());
    int frames = 0;
    int same = 0;
    while (frames < 5) {
      uint8_t* into = frames == 0 ? first.data() : frame.data();
      const kp::CaptureEvent e =
          fake.WaitForData(into, static_cast<uint32_t>(first.size()), nullptr, 0, 1000);
      if (e.kind != kp::CaptureEvent::kFrame) continue;
      if (frames++ > 0 && frame == first) ++same;
    }
    fake.StopStream();
    fake.Disconnect();
    EXPECT_EQ(same, still ? 4 : 0) << (still ? "still" : "moving");
  }
}

// The frames a scripted fake sends: `runs[i]` frames from the i-th stream,
// the device kept connected between the streams, all in one list.
std::vector<std::vector<uint8_t>> FramesOfStreams(const std::string& spec,
                                                  const std::vector<int>& runs) {
  const auto devices = Parse(spec);
  auto& fake = static_cast<kp::FakeCaptureDriver&>(*devices[0]);
  EXPECT_TRUE(fake.Connect());
  EXPECT_TRUE(fake.SetFormat(160, 120));
  fake.SetFramePeriod(1000);
  std::vector<std::vector<uint8_t>> frames;
  for (const int count : runs) {
    EXPECT_TRUE(fake.StartStream(false));
    for (int got = 0; got < count;) {
      std::vector<uint8_t> frame(FrameBytes(160, 120));
      const kp::CaptureEvent e =
          fake.WaitForData(frame.data(), static_cast<uint32_t>(frame.size()), nullptr, 0, 1000);
      if (e.kind != kp::CaptureEvent::kFrame) continue;
      frames.push_back(std::move(frame));
      ++got;
    }
    fake.StopStream();
  }
  fake.Disconnect();
  return frames;
}

// A recording's start and stop restart the device's stream; the scene in
// front of the camera goes on where it was, so that a host whose motion
// starts a recording does not see the same motion again.
TEST(SimulatedDevices, AScriptedSceneGoesOnWhereItWasWhenTheStreamStartsAgain) {
  // At 10 frames a second: 3 still frames, then 3 moving ones, repeating.
  const std::string spec = "fake:fps=10,motion=still:300ms,move:300ms";
  const auto once = FramesOfStreams(spec, {10});
  const auto restarted = FramesOfStreams(spec, {4, 2, 4});
  ASSERT_EQ(restarted.size(), once.size());
  for (size_t i = 0; i < once.size(); ++i) EXPECT_TRUE(restarted[i] == once[i]) << "frame " << i;
  // And the scene does move: the still frames differ from the moving ones.
  EXPECT_TRUE(once[0] == once[1]);
  EXPECT_FALSE(once[2] == once[3]);
}

class SimulatedDevicesCall : public testing::Test {
 protected:
  void TearDown() override { kp::ResetCaptureDrivers(); }
  kestrova::test::LogCapture log_;
};

TEST_F(SimulatedDevicesCall, InstallsTheListThatHostsReadByIndex) {
  EXPECT_EQ(KpInstallSimulatedDevices("fake:name=Cam A,version=1;fake:name=Cam B,version=2"), S_OK);
  EXPECT_EQ(ListedNames(), "0 Cam A 1\n1 Cam B 2\n");
  EXPECT_EQ(log_.Text(), "");
  // Null goes back to the machine's list, which ends with the test pattern.
  EXPECT_EQ(KpInstallSimulatedDevices(nullptr), S_OK);
  const std::string machine = ListedNames();
  EXPECT_NE(machine.find(" Kestrova Test Pattern Kestrova 1.0\n"), std::string::npos) << machine;
  EXPECT_EQ(machine.find("Cam A"), std::string::npos) << machine;
}

TEST_F(SimulatedDevicesCall, ARefusedSpecChangesNothingAndLogsItsReasonOnce) {
  ASSERT_EQ(KpInstallSimulatedDevices("fake:name=Kept"), S_OK);
  EXPECT_EQ(KpInstallSimulatedDevices("fake:name=New;fake:fps=0"), E_INVALIDARG);
  EXPECT_EQ(ListedNames(), "0 Kept 1.0\n");
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << log_.Text();
  EXPECT_EQ(lines[0].level, KP_LOG_WARNING);
  EXPECT_EQ(lines[0].text,
            "the simulated devices 'fake:name=New;fake:fps=0' were refused: at character 24 "
            "(device 2): fps wants a rate from 1 to 120");
}

TEST_F(SimulatedDevicesCall, TheScriptingHostAnswersTheReasonAsItsErrorDescription) {
  EXPECT_EQ(KpScriptInstallSimulatedDevices("pattern;fake:name=Script"), S_OK);
  EXPECT_EQ(ListedNames(), "0 Kestrova Test Pattern Kestrova 1.0\n1 Script 1.0\n");
  EXPECT_STREQ(KpScriptErrorDescription(), "");
  EXPECT_EQ(KpScriptInstallSimulatedDevices("pattern;webcam"), E_INVALIDARG);
  EXPECT_STREQ(KpScriptErrorDescription(),
               "the simulated devices were refused: at character 9 (device 2): unknown device "
               "'webcam' (pattern, or fake with options)");
  EXPECT_EQ(ListedNames(), "0 Kestrova Test Pattern Kestrova 1.0\n1 Script 1.0\n");
  EXPECT_EQ(KpScriptInstallSimulatedDevices(nullptr), S_OK);
  EXPECT_EQ(ListedNames().find("Script"), std::string::npos);
}

// The environment is read once, when the list is first built, so each case
// runs in a process of its own (a death test that re-executes the binary)
// that lists the drivers on standard error and exits.
TEST(SimulatedDevicesEnvironment, NamesTheMachinesDevicesOrIsRefusedWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;
    const char* output;  // an extended regular expression for standard error
  } cases[] = {
      {"fake:name=Env A;pattern",
       "^0 Env A 1\\.0\n1 Kestrova Test Pattern Kestrova 1\\.0\n"
       "after a reset: 0 Env A 1\\.0\n$"},
      // A bad value is told once, and the machine's devices are listed.
      {"fake:name=Env A;camera",
       "^kestrova: warning: KESTROVA_SIMULATED_DEVICES was refused, so the machine's devices "
       "are listed: at character 17 \\(device 2\\): unknown device 'camera' \\(pattern, or fake "
       "with options\\)\n([0-9] [^\n]*\n)*[0-9] Kestrova Test Pattern Kestrova 1\\.0\n"
       "after a reset: 0 [^\n]*\n$"},
  };
  for (const auto& c : cases) {
    setenv("KESTROVA_SIMULATED_DEVICES", c.value, 1);
    EXPECT_EXIT(
        {
          KpSetLogCallback(nullptr, nullptr);
          KpSetLogLevel(KP_LOG_WARNING);
          std::fputs(ListedNames().c_str(), stderr);
          // An installed list and a reset lead back to the same devices.
          KpInstallSimulatedDevices("pattern");
          kp::ResetCaptureDrivers();
          const std::string after = ListedNames();
          std::fprintf(stderr, "after a reset: %s", after.substr(0, after.find('\n') + 1).c_str());
          std::fflush(stderr);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), c.output)
        << c.value;
  }
  unsetenv("KESTROVA_SIMULATED_DEVICES");
}

}  // namespace
}  // namespace capwindow_test
