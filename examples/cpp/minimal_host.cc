// The smallest C++ host of the control, without a display: it creates the
// control by its ProgID, sites it in a window kept in memory, previews the
// first capture device, saves a still as a JPEG file and records two
// seconds of Windows Media video, with kestrova/Host.h doing the COM work.
// Every call is made on this one thread, which also pumps the messages
// that carry the control's events.
//
//   minimal_host [FOLDER]     writes FOLDER/still.jpg and FOLDER/clip.wmv
//                             (FOLDER: the current one)
//
// The control must be registered first (kestrova register); the registry
// file is $KESTROVA_REGISTRY, else ~/.local/share/kestrova/registry.
// KESTROVA_SIMULATED_DEVICES=pattern puts the test pattern in place of the
// machine's cameras.
#include <kestrova/Host.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace kh = kestrova::host;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  std::string error;

  // Create the control and site it, 640 x 480 from the start: the first
  // size places the capture window for good.
  kh::Control cam;
  if (!cam.Create("Kestrova.VideoCapture", &error) || !cam.SiteHeadless(640, 480, &error)) {
    std::fprintf(stderr, "minimal_host: %s\n", error.c_str());
    return 1;
  }

  // Events arrive on this thread while it pumps.
  kh::EventSink sink;
  bool motion = false;
  sink.On("OnMotionDetected", [&](bool now) { motion = now; });  // every check, not an edge
  sink.On("OnStartUp", [](int percent) { std::printf("probing sizes: %d%%\n", percent); });
  if (!sink.Connect(cam.Get(), &error)) {
    std::fprintf(stderr, "minimal_host: %s\n", error.c_str());
    return 1;
  }

  // Choose the first device (its sizes are probed), 640 x 480, and preview.
  LONG devices = 0;
  cam->get_CaptureDriverCount(&devices);
  if (devices == 0) {
    std::fprintf(stderr, "minimal_host: no capture device\n");
    return 1;
  }
  cam->put_CaptureDriverIndex(0);
  LONG sizes = 0;
  cam->get_VideoSizeCount(&sizes);
  for (LONG k = 0; k < sizes; ++k) {
    LONG width = 0, height = 0;
    cam->GetVideoWidth(k, &width);
    cam->GetVideoHeight(k, &height);
    if (width == 640 && height == 480) cam->put_VideoSizeIndex(k);
  }
  cam->put_ShowDateTime(VARIANT_TRUE);
  cam->put_MotionDetectionEnable(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  cam->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "minimal_host: the preview did not start\n");
    return 1;
  }
  kh::Bstr device;
  cam->get_CaptureDriverName(device.Out());
  std::printf("previewing %s\n", device.Text().c_str());
  kh::Pump(500ms);  // the first frames arrive

  // A still: Type 0 BMP, 1 JPEG, 2 GIF, 3 TIFF, 4 PNG; the extension of
  // the name is not looked at.
  const std::string still = folder + "/still.jpg";
  cam->SaveCurFrame(kh::Bstr(still), 1, &ok);
  std::printf("%s %s\n", ok == VARIANT_TRUE ? "saved" : "could not save", still.c_str());

  // Two seconds of Windows Media video (VideoFormat 1; 0 is AVI), in the
  // profile ProfileIndex names.
  const std::string clip = folder + "/clip.wmv";
  cam->put_VideoFormat(1);
  cam->StartCapture(kh::Bstr(clip), &ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "minimal_host: the recording did not start\n");
    return 1;
  }
  kh::Pump(2s);
  cam->StopCapture();
  std::printf("recorded %s; motion at the last check: %s\n", clip.c_str(), motion ? "yes" : "no");

  cam->StopPreview();
  return 0;  // the sink disconnects, then the control closes with its window
}
