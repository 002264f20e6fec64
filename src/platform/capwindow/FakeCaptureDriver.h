// A programmable capture driver for tests and demos: its name and version
// are chosen by the test, and so are the sizes it accepts, how many
// connections it refuses (as a device does that is unplugged and plugged in
// again), the frames and sound it delivers, whether its captures report
// their end, when its device is lost, and a source dialog that stays open
// until the test closes it.
//
// The fake reports its device lost (kFailed from WaitForData) only when a
// test asks for it: FailStream, LoseDevice, or GoSilent with a silence limit.
// Held frames (HoldFrames) are a silence that never counts as a loss, so a
// test that steps frames by hand, under a fake clock or not, never sees one.
// Every time the fake measures is real (steady-clock) time.
//
// All members may be called from any thread. The delivery settings take
// effect with the next stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/capwindow/CaptureDriver.h"

namespace kp {

class KP_API FakeCaptureDriver : public CaptureDriver {
 public:
  // Paints frame `index` (0 for the first frame of each stream) of the size
  // set into `frame`, `length` bytes.
  using FrameScript = std::function<void(uint64_t index, uint8_t* frame, uint32_t length)>;
  // Fills sound buffer `index` of `length` bytes.
  using SoundScript = std::function<void(uint64_t index, uint8_t* sound, uint32_t length)>;

  FakeCaptureDriver(std::string name, std::string version);
  ~FakeCaptureDriver() override;

  std::string Name() const override;
  std::string Version() const override;
  bool Connect() override;
  void Disconnect() override;
  std::string ConnectRefusal() const override;
  bool SetFormat(int32_t width, int32_t height) override;
  uint32_t FramePeriodMicroseconds() const override;
  CaptureSoundFormat SoundFormat() const override;
  bool ShowSourceDialog() override;
  bool ReportsEndOfCapture() const override;
  bool StartStream(bool withSound) override;
  CaptureEvent WaitForData(uint8_t* frame, uint32_t frameBytes, uint8_t* sound, uint32_t soundBytes,
                           uint32_t timeoutMs) override;
  void StopStream() override;

  // The next `count` connections are refused.
  void RefuseConnections(int count);
  bool Connected() const;
  int ConnectCount() const;  // accepted connections so far

  // Only these sizes are accepted; by default every size with a positive
  // width and height is.
  void AcceptSizes(std::vector<std::pair<int32_t, int32_t>> sizes);
  std::pair<int32_t, int32_t> FormatSet() const;  // (0, 0) before any

  // Frames come every `periodMicroseconds` of real time (33333 by default).
  // Held, none comes until ReleaseFrames allows more: for stepping a test
  // frame by frame.
  void SetFramePeriod(uint32_t periodMicroseconds);
  void HoldFrames();
  void ReleaseFrames(int count);
  void FreeRunFrames();
  // Frames are painted by the script (by default: every byte the frame's
  // index, modulo 256). A delivered length other than the format's (for a
  // device that disagrees with its format) is set with DeliverLength; 0
  // means the format's own, and a length beyond the window's buffer is cut
  // to the buffer.
  void SetFrameScript(FrameScript script);
  void DeliverLength(uint32_t length);
  uint64_t FramesDelivered() const;

  // Sound: none by default. A format with channels 0 removes it. Buffers
  // come in real time at the rate their size and the format give.
  void SetSound(CaptureSoundFormat format, SoundScript script = nullptr);
  uint64_t SoundBuffersDelivered() const;

  // Captures on this device never report their end when they stop.
  void NeverReportEndOfCapture();

  // Sound buffers whose time has come while streaming: those delivered, and
  // one that is due but not yet taken. What a stop must not lose.
  uint64_t SoundBuffersCaptured() const;

  // The next `count` stream starts are refused, as by a device that is busy.
  void RefuseStreams(int count);
  // The running stream fails as it does when the device reports an error:
  // its next WaitForData answers kFailed, and so does every later one until
  // the stream stops. Without a running stream, nothing happens; the device
  // stays usable.
  void FailStream();
  // The device is unplugged: the running stream's next WaitForData answers
  // kFailed (and every later one until the stream stops), and connections
  // and stream starts are refused until ComeBack.
  void LoseDevice();
  // The device hangs: from now on (or from the next stream's start) it
  // delivers neither frames nor sound. Once the silence has lasted the
  // silence limit, WaitForData reports the device lost, as LoseDevice does.
  // With a limit of 0 the silence lasts, unreported, until ComeBack. The
  // limit (3 seconds unless set, as for a camera) applies at once.
  void GoSilent();
  static constexpr uint32_t kDefaultSilenceLimitMs = 3000;
  void SetSilenceLimit(uint32_t milliseconds);
  // The device is back: connections and stream starts succeed again, and a
  // silent stream that has not reported its loss delivers again. A stream
  // that reported its loss stays failed until it stops.
  void ComeBack();
  // The device is lost: unplugged, or silent beyond the limit.
  bool Lost() const;
  // Waits until FramesDelivered() reaches `count`, at most `timeoutMs` of
  // real time; answers whether it did.
  bool WaitForFramesDelivered(uint64_t count, uint32_t timeoutMs = 5000) const;
  // Frames whose callbacks have returned: the window asked for more data
  // after them, or stopped the stream. Waiting for this count, a test knows
  // that everything the frame caused on the capture thread has happened.
  uint64_t FramesHandled() const;
  bool WaitForFramesHandled(uint64_t count, uint32_t timeoutMs = 5000) const;

  // The dialog opens when the window asks for it and stays open until the
  // test closes it.
  bool DialogOpen() const;
  void WaitForDialog() const;  // until it is open
  void CloseDialog();

  bool Streaming() const;

 private:
  struct State;
  State* state_;
};

}  // namespace kp
