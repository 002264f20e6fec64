// A C++ host written against the installed headers alone: it creates the
// control by its ProgID from the registry, sites it headless, counts its
// motion events through an event sink of callables, saves a still and
// records a short Windows Media file. What it did goes to standard output,
// one line each; a failure is one line on standard error and exit status 1.
//
// usage: capture-host OUTDIR [--create-only]
//
// The devices are simulated (a fake camera whose square moves, with sound,
// which a Windows Media recording needs), so the run
// is the same on every machine.
#include <kestrova/Host.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace kh = kestrova::host;

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "capture-host: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: capture-host OUTDIR [--create-only]");
  const std::string out = argv[1];
  const bool createOnly = argc > 2 && std::string(argv[2]) == "--create-only";

  std::string error;
  if (!kh::UseSimulatedDevices("fake:name=Downstream Cam,sizes=320x240,sound", &error))
    return Fail(error);
  kh::Control cam;
  if (!cam.Create("Kestrova.VideoCapture", &error)) return Fail(error);
  std::printf("created\n");
  if (createOnly) return 0;
  if (!cam.SiteHeadless(320, 240, &error)) return Fail(error);

  int motions = 0;
  bool lastMotion = false;
  kh::EventSink sink;
  if (!sink.On("OnMotionDetected", [&](bool motion) {
        ++motions;
        lastMotion = motion;
      }))
    return Fail("OnMotionDetected is no event");
  if (sink.On("OnNoSuchEvent", [] {})) return Fail("an unknown event was accepted");
  if (!sink.Connect(cam.Get(), &error)) return Fail(error);

  kh::Bstr name;
  cam->GetCaptureDriverNameByIndex(0, name.Out());
  std::printf("device %s\n", name.Text().c_str());
  cam->put_CaptureDriverIndex(0);
  cam->put_MotionDetectionEnable(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  cam->StartPreview(&ok);
  if (ok != VARIANT_TRUE) return Fail("the preview did not start");

  // The first pictures, and the moving square's first motion.
  kh::PumpUntil([&] { return motions > 0; }, std::chrono::seconds(10));
  std::printf("motion events %d (last %s)\n", motions, lastMotion ? "motion" : "still");

  const kh::Bstr still(out + "/still.png");
  cam->SaveCurFrame(still, 4, &ok);
  if (ok != VARIANT_TRUE) return Fail("the still was not saved");
  std::printf("still %s\n", (out + "/still.png").c_str());

  const kh::Bstr clip(out + "/clip.wmv");
  cam->put_VideoFormat(1);
  cam->StartCapture(clip, &ok);
  if (ok != VARIANT_TRUE) return Fail("the recording did not start");
  kh::Pump(std::chrono::seconds(2));
  cam->StopCapture();
  kh::Pump(std::chrono::milliseconds(200));
  std::printf("recording %s\n", (out + "/clip.wmv").c_str());

  cam->StopPreview();
  sink.Disconnect();
  cam.Close();
  return 0;
}
