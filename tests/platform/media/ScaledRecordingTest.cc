// A recording whose profile has another size than the capture: the picture
// that comes back from the file, decoded by ffmpeg, is the input scaled,
// right side up and with its colours in their planes. ffmpeg's psnr filter
// compares it with ffmpeg's own Lanczos scaling of the same frames; a picture
// upside down, shifted, or with its chroma planes swapped or misplaced falls
// far below the floor, while the encoder's own loss at the profile's bit rate
// stays well above it.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/WriterSession.h"
#include "support/Processes.h"

namespace kp {
namespace {

using namespace kp::media_test;
using kestrova::test::RunCommand;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

constexpr QWORD k100ms = 1'000'000;

// The "average:" figure of the psnr filter's summary, or -1.
double AveragePsnr(const std::string& log) {
  const size_t at = log.find("average:");
  if (at == std::string::npos) return -1.0;
  const std::string figure = log.substr(at + 8, log.find(' ', at) - at - 8);
  if (figure == "inf") return 99.0;
  return std::atof(figure.c_str());
}

TEST(ScaledRecording, ThePictureIsTheInputScaled) {
  struct Case {
    const char* what;
    SessionFormat format;
    int outWidth;
    int outHeight;
  } cases[] = {
      {"wmv2 at 320 x 240 from 640 x 480",
       {u"wmv2", u"320", u"240", u"1000000", 640, 480, 2, 44100, 16, {}},
       320,
       240},
      // Rows padded to 4 bytes, an odd width and an odd chroma width.
      {"wmv1 at 160 x 120 from 321 x 240",
       {u"wmv1", u"160", u"120", u"1000000", 321, 240, 2, 44100, 16, {}},
       160,
       120},
      {"wmv2 at 640 x 480 from 320 x 240",
       {u"wmv2", u"640", u"480", u"1000000", 320, 240, 2, 44100, 16, {}},
       640,
       480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::string path = folder.File("clip.wmv");
    const std::string raw = folder.File("frames.bgr24");
    WriterSession session(c.format);
    ASSERT_EQ(session.Begin(path), S_OK);
    std::vector<BYTE> frame(session.FrameBytes());
    const size_t stride = frame.size() / static_cast<size_t>(c.format.inputHeight);
    const size_t row = static_cast<size_t>(c.format.inputWidth) * 3;
    {
      std::ofstream out(raw, std::ios::binary);
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(session.WriteFrame(i, i * k100ms), S_OK);
        ASSERT_EQ(session.WriteSound(i * k100ms, 100), S_OK);
        session.WaitUntilEncoded();
        // The same picture for ffmpeg, without the rows' padding.
        session.PaintFrame(i, frame.data());
        for (LONG y = 0; y < c.format.inputHeight; ++y) {
          out.write(reinterpret_cast<const char*>(frame.data() + y * stride),
                    static_cast<std::streamsize>(row));
        }
      }
      ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(session.writer->EndWriting(), S_OK);

    const std::string size =
        std::to_string(c.format.inputWidth) + "x" + std::to_string(c.format.inputHeight);
    const std::string scale =
        std::to_string(c.outWidth) + ":" + std::to_string(c.outHeight) + ":flags=lanczos";
    int status = -1;
    const std::string log = RunCommand(
        "ffmpeg -nostdin -hide_banner -i " + ShellQuote(path) +
            " -f rawvideo -pix_fmt bgr24 -video_size " + size + " -framerate 10 -i " +
            ShellQuote(raw) + " -lavfi \"[0:v]format=yuv420p[ours];[1:v]vflip,scale=" + scale +
            ",format=yuv420p[ref];[ours][ref]psnr\" -f null - 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    const double psnr = AveragePsnr(log);
    RecordProperty(std::string("psnr ") + c.what, std::to_string(psnr));
    EXPECT_GT(psnr, 30.0) << log;
  }
}

}  // namespace
}  // namespace kp
