/*
 * Thins the camera's frames to a bounded rate before they reach the network sink. Start derives
 * the period and resets the clock, OnFrame decides by due_, and Stop drops the sink so that later
 * frames are ignored.
 */
#include "wmv/LiveViewSink.h"

#include <algorithm>

#include "pipeline/FrameBuffers.h"
#include "platform/win/Win.h"

namespace kestrova {

bool LiveViewSink::Start(IWMWriterNetworkSink* sink, int32_t width, int32_t height,
                         double maxRate) {
  // Stopping first means a refused start leaves no earlier sink in use.
  Stop();
  const int64_t length = FrameLength(width, height);
  if (sink == nullptr || length <= 0 || !(maxRate > 0.0)) return false;
  if (FAILED(KpNetworkSinkSetFrameSize(sink, width, height))) return false;
  sink_ = kp::ComPtr<IWMWriterNetworkSink>(sink);
  length_ = static_cast<uint32_t>(length);
  period_ = 1000.0 / maxRate;
  started_ = false;
  due_ = 0.0;
  offered_.store(0, std::memory_order_relaxed);
  return true;
}

void LiveViewSink::Stop() {
  sink_ = nullptr;
  length_ = 0;
}

void LiveViewSink::OnFrame(const uint8_t* frame, uint32_t length) {
  if (!sink_ || frame == nullptr || length != length_) return;
  const uint32_t now = GetTickCount();
  if (!started_) {
    started_ = true;
    firstTick_ = now;
  }
  // Unsigned arithmetic: a wrap of the tick counter does no harm.
  const double time = static_cast<double>(static_cast<uint32_t>(now - firstTick_));
  const double slack = period_ / 4.0;
  if (offered_.load(std::memory_order_relaxed) > 0 && time + slack < due_) return;
  // At 15 a second the period is 66.7 ms and the slack 16.7. A frame at 0 sets due_ to 66.7, so
  // one at 33 is skipped and one at 67 taken, making it 133.3. After a gap, a frame at 200 sets
  // 250: missed periods are not made up in a burst.
  due_ = std::max(due_ + period_, time + period_ - slack);
  offered_.fetch_add(1, std::memory_order_relaxed);
  (void)KpNetworkSinkOfferFrame(sink_.Get(), frame, length);
}

}  // namespace kestrova
