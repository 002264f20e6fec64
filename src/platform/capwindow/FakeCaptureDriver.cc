/*
 * Plays a capture device in software. One State object, guarded by its mutex, holds the chosen
 * settings, the device's condition and the running stream, and one condition variable wakes those
 * who wait on it. StartStream needs an earlier Connect and copies the delivery settings into the
 * stream; WaitForData, called again and again on the capture thread, then hands out one frame or
 * sound buffer at a time, or answers a timeout or a failure; StopStream clears the copy. Control
 * methods change the shared state from other threads and notify where a waiter has to look again.
 */
#include "platform/capwindow/FakeCaptureDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/sync/Mutex.h"

namespace kp {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a 24-bit picture whose rows are padded to 4 bytes: a width of 5 gives 120 bits, rounded
// up to 128, so 16 bytes a row and 48 for 3 rows. A size that is not positive gives 0, and a
// product too large for 32 bits is capped.
uint32_t FormatBytes(std::pair<int32_t, int32_t> size) {
  if (size.first <= 0 || size.second <= 0) return 0;
  const uint64_t stride = ((static_cast<uint64_t>(size.first) * 24 + 31) & ~31ULL) / 8;
  return static_cast<uint32_t>(
      std::min<uint64_t>(stride * static_cast<uint64_t>(size.second), UINT32_MAX));
}

// Real time between two sound buffers of a format; zero when the format
// gives no rate.
Clock::duration SoundPeriod(const CaptureSoundFormat& format) {
  const uint64_t bytesPerSecond =
      static_cast<uint64_t>(format.channels) * (format.bitsPerSample / 8) * format.samplesPerSec;
  if (bytesPerSecond == 0) return Clock::duration::zero();
  // Multiplying before dividing keeps the fraction of a second: 17640 bytes at 176400 bytes per
  // second give 100,000,000 ns, a tenth of a second.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      static_cast<uint64_t>(format.bufferBytes) * 1000000000ULL / bytesPerSecond));
}

// The next due time after one that has just passed. A stream that fell far
// behind (a slow callback) skips what it missed instead of delivering a
// burst, as a device that drops frames does.
Clock::time_point NextDue(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  // With a period of 33, a time due at 100 and taken at 110 is followed by 133; taken at 200 it is
  // followed by 200, so one delivery is due at once and later ones count from there.
  due += period;
  return due < now ? now : due;
}

}  // namespace

struct FakeCaptureDriver::State {
  // Both strings are const, so Name and Version read them without the lock.
  const std::string name;
  const std::string version;

  mutable Mutex mutex{kFakeCaptureDriverLockLevel};
  // Wakes a waiting stream, a dialog or a test waiting for frames.
  mutable std::condition_variable changed;

  int refusalsLeft GUARDED_BY(mutex) = 0;
  int streamRefusalsLeft GUARDED_BY(mutex) = 0;
  bool connected GUARDED_BY(mutex) = false;
  // Points at string literals only, so nothing is owned or freed; ConnectRefusal copies the text
  // out.
  const char* connectRefusal GUARDED_BY(mutex) = "";
  int connectCount GUARDED_BY(mutex) = 0;
  bool acceptEverySize GUARDED_BY(mutex) = true;
  std::vector<std::pair<int32_t, int32_t>> acceptedSizes GUARDED_BY(mutex);
  std::pair<int32_t, int32_t> formatSet GUARDED_BY(mutex){0, 0};
  uint32_t framePeriod GUARDED_BY(mutex) = 33333;
  bool held GUARDED_BY(mutex) = false;
  // Frames still allowed while held; WaitForData takes one off for each frame it hands out.
  int64_t framesReleased GUARDED_BY(mutex) = 0;
  FrameScript frameScript GUARDED_BY(mutex);
  uint32_t deliverLength GUARDED_BY(mutex) = 0;
  // The delivery counters run on over all streams, while the indexes in Stream start at 0 each
  // time. After a stream of 5 frames, a wait for 3 more must ask for 8.
  uint64_t framesDelivered GUARDED_BY(mutex) = 0;
  uint64_t framesHandled GUARDED_BY(mutex) = 0;
  // A frame was handed out and its callback may still be running.
  bool frameOut GUARDED_BY(mutex) = false;
  CaptureSoundFormat sound GUARDED_BY(mutex);
  SoundScript soundScript GUARDED_BY(mutex);
  uint64_t soundBuffersDelivered GUARDED_BY(mutex) = 0;
  bool reportsEnd GUARDED_BY(mutex) = true;
  bool dialogOpen GUARDED_BY(mutex) = false;
  bool streaming GUARDED_BY(mutex) = false;
  // Once set, it stays until StopStream or the next StartStream, so that WaitForData keeps
  // answering kFailed.
  bool failed GUARDED_BY(mutex) = false;
  // The device is lost until ComeBack; silent, it delivers nothing, and
  // reports its loss once the silence lasts silenceLimitMs (never for 0).
  bool gone GUARDED_BY(mutex) = false;
  bool silent GUARDED_BY(mutex) = false;
  Clock::time_point silentSince GUARDED_BY(mutex);
  uint32_t silenceLimitMs GUARDED_BY(mutex) = kDefaultSilenceLimitMs;

  // The running stream, as the settings were when it started. Only the
  // capture thread reads them between StartStream and StopStream, but they
  // are written under the lock with the rest.
  struct Stream {
    Clock::duration framePeriod{};
    FrameScript frameScript;
    uint32_t length = 0;  // the delivered length; 0 for the buffer's
    bool withSound = false;
    CaptureSoundFormat sound;
    Clock::duration soundPeriod{};
    SoundScript soundScript;
    uint64_t frameIndex = 0;
    uint64_t soundIndex = 0;
    Clock::time_point nextFrame;
    Clock::time_point nextSound;
  };
  Stream stream GUARDED_BY(mutex);

  State(std::string n, std::string v) : name(std::move(n)), version(std::move(v)) {}
};

FakeCaptureDriver::FakeCaptureDriver(std::string name, std::string version)
    : state_(new State(std::move(name), std::move(version))) {}

FakeCaptureDriver::~FakeCaptureDriver() { delete state_; }

std::string FakeCaptureDriver::Name() const { return state_->name; }
std::string FakeCaptureDriver::Version() const { return state_->version; }

bool FakeCaptureDriver::Connect() {
  MutexLock lock(state_->mutex);
  state_->connectRefusal = "";
  // Tested before the refusals are counted, so attempts on an unplugged device use none of them
  // up.
  if (state_->gone) {
    state_->connectRefusal = "the simulated device is unplugged";
    return false;
  }
  if (state_->refusalsLeft > 0) {
    --state_->refusalsLeft;
    state_->connectRefusal = "the simulated device refuses its connections";
    return false;
  }
  if (state_->connected) {  // one capture window at a time
    state_->connectRefusal = "the simulated device is in use by another capture window";
    return false;
  }
  state_->connected = true;
  ++state_->connectCount;
  return true;
}

std::string FakeCaptureDriver::ConnectRefusal() const {
  MutexLock lock(state_->mutex);
  return state_->connectRefusal;
}

// Frees the device for the next Connect and nothing else: the size set stays, and a stream is
// ended by StopStream.
void FakeCaptureDriver::Disconnect() {
  MutexLock lock(state_->mutex);
  state_->connected = false;
}

bool FakeCaptureDriver::SetFormat(int32_t width, int32_t height) {
  MutexLock lock(state_->mutex);
  // The fake holds its user to the interface: a size is set only on a
  // connected device that is not streaming.
  if (!state_->connected || state_->streaming || width <= 0 || height <= 0) return false;
  // Width and height must both match an entry. A refused size leaves the one set before in place.
  if (!state_->acceptEverySize &&
      std::find(state_->acceptedSizes.begin(), state_->acceptedSizes.end(),
                std::make_pair(width, height)) == state_->acceptedSizes.end()) {
    return false;
  }
  state_->formatSet = {width, height};
  return true;
}

uint32_t FakeCaptureDriver::FramePeriodMicroseconds() const {
  MutexLock lock(state_->mutex);
  return state_->framePeriod;
}

CaptureSoundFormat FakeCaptureDriver::SoundFormat() const {
  MutexLock lock(state_->mutex);
  return state_->sound;
}

bool FakeCaptureDriver::ShowSourceDialog() {
  MutexLock lock(state_->mutex);
  state_->dialogOpen = true;
  // Wakes WaitForDialog. The wait below then gives up the mutex, so that CloseDialog can take it
  // while the caller stays blocked here.
  state_->changed.notify_all();
  state_->changed.wait(lock.Native(),
                       [this]() NO_THREAD_SAFETY_ANALYSIS { return !state_->dialogOpen; });
  return true;
}

bool FakeCaptureDriver::ReportsEndOfCapture() const {
  MutexLock lock(state_->mutex);
  return state_->reportsEnd;
}

bool FakeCaptureDriver::StartStream(bool withSound) {
  MutexLock lock(state_->mutex);
  // These checks come before the refusal count, so only a start that would otherwise succeed uses
  // up a refusal.
  if (!state_->connected || state_->streaming || state_->gone) return false;
  if (state_->streamRefusalsLeft > 0) {
    --state_->streamRefusalsLeft;
    return false;
  }
  State::Stream& stream = state_->stream;
  stream = State::Stream{};
  // A period of 0 is raised to one microsecond, so that nextFrame moves forward with each frame.
  stream.framePeriod = std::chrono::microseconds(std::max<uint32_t>(state_->framePeriod, 1));
  stream.frameScript = state_->frameScript;
  // Stays 0 when neither a length nor a size was set; WaitForData then fills the whole buffer it
  // is given.
  stream.length =
      state_->deliverLength != 0 ? state_->deliverLength : FormatBytes(state_->formatSet);
  stream.soundPeriod = SoundPeriod(state_->sound);
  // A period of zero would make sound due at every look, so such a format streams without sound.
  stream.withSound = withSound && state_->sound.channels > 0 && state_->sound.bufferBytes > 0 &&
                     stream.soundPeriod > Clock::duration::zero();
  stream.sound = state_->sound;
  stream.soundScript = state_->soundScript;
  const Clock::time_point now = Clock::now();
  stream.nextFrame = now + stream.framePeriod;
  stream.nextSound = now + stream.soundPeriod;
  state_->streaming = true;
  state_->failed = false;
  // A device told to hang before the stream is silent from its start.
  if (state_->silent) state_->silentSince = now;
  return true;
}

// Each pass looks for a failure first, then for silence, then for due data, and only then at the
// deadline, so a timeout of 0 still collects what is already due. A null sound pointer leaves
// sound untaken.
CaptureEvent FakeCaptureDriver::WaitForData(uint8_t* frame, uint32_t frameBytes, uint8_t* sound,
                                            uint32_t soundBytes, uint32_t timeoutMs) {
  MutexLock lock(state_->mutex);
  State::Stream& stream = state_->stream;
  // Asked again: the frame handed out last has been handled.
  if (state_->frameOut) {
    state_->frameOut = false;
    ++state_->framesHandled;
    state_->changed.notify_all();
  }
  // Set once before the loop, so that wakeups meant for other waiters do not lengthen the timeout.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Latched into failed, so that a later ComeBack, which clears gone, does not revive a stream
    // that has seen the loss.
    if (state_->streaming && state_->gone) state_->failed = true;
    // Without a stream the answer is kTimeout at once, without waiting out timeoutMs.
    if (!state_->streaming || state_->failed) {
      return {state_->failed ? CaptureEvent::kFailed : CaptureEvent::kTimeout, 0};
    }
    const Clock::time_point now = Clock::now();
    if (state_->silent) {
      // Nothing comes; a silence with a limit ends as a lost device.
      const bool limited = state_->silenceLimitMs != 0;
      const Clock::time_point lost =
          state_->silentSince + std::chrono::milliseconds(state_->silenceLimitMs);
      // Tested before the deadline: when both times have passed, the caller learns of the loss.
      // Setting gone makes Connect and StartStream refuse as well.
      if (limited && now >= lost) {
        state_->gone = true;
        state_->failed = true;
        state_->changed.notify_all();
        return {CaptureEvent::kFailed, 0};
      }
      if (now >= deadline) return {CaptureEvent::kTimeout, 0};
      // Sleeps to the earlier of the two times. A change of the limit notifies, and the next pass
      // works out the time of loss anew.
      state_->changed.wait_until(lock.Native(), limited ? std::min(deadline, lost) : deadline);
      continue;
    }
    const bool frameDue = state_->held ? state_->framesReleased > 0 : now >= stream.nextFrame;
    const bool soundDue = stream.withSound && sound != nullptr && now >= stream.nextSound;
    // When both are due, the one that fell due first goes first; a released
    // frame counts as due now.
    const Clock::time_point frameTime = state_->held ? now : stream.nextFrame;
    // With a frame due at 66 ms, sound at 100 and the time now 120, the frame goes first and the
    // sound with the next call. Were the frame a released one, it would count as 120 and the sound
    // would go first. A tie goes to the frame.
    if (frameDue && (!soundDue || frameTime <= stream.nextSound)) {
      if (state_->held) {
        --state_->framesReleased;
      } else {
        stream.nextFrame = NextDue(stream.nextFrame, stream.framePeriod, now);
      }
      const uint64_t index = stream.frameIndex++;
      // Cut to the buffer, so the script is never told to write past it: a 640x480 format gives
      // 921600 bytes, but a buffer of 1000 gets 1000.
      const uint32_t length = std::min(stream.length != 0 ? stream.length : frameBytes, frameBytes);
      // The script runs without the lock, so that it may call the fake.
      const FrameScript& script = stream.frameScript;
      lock.Native().unlock();
      if (frame != nullptr) {
        if (script) {
          script(index, frame, length);
        } else {
          std::memset(frame, static_cast<int>(index & 0xFF), length);
        }
      }
      lock.Native().lock();
      // Counted after painting, so a thread that waits for this count finds the script's work
      // done.
      ++state_->framesDelivered;
      // Without a buffer there is nothing for a callback to handle, so such a frame counts as
      // delivered but never as handled.
      state_->frameOut = frame != nullptr;
      state_->changed.notify_all();
      return {CaptureEvent::kFrame, frame != nullptr ? length : 0};
    }
    if (soundDue) {
      stream.nextSound = NextDue(stream.nextSound, stream.soundPeriod, now);
      const uint64_t index = stream.soundIndex++;
      // Cut to the caller's buffer as frames are; without a script the buffer is filled with
      // zeros.
      const uint32_t length = std::min(stream.sound.bufferBytes, soundBytes);
      const SoundScript& script = stream.soundScript;
      lock.Native().unlock();
      if (script) {
        script(index, sound, length);
      } else {
        std::memset(sound, 0, length);
      }
      lock.Native().lock();
      ++state_->soundBuffersDelivered;
      state_->changed.notify_all();
      return {CaptureEvent::kSound, length};
    }
    if (now >= deadline) return {CaptureEvent::kTimeout, 0};
    Clock::time_point wake = deadline;
    // Held frames have no due time; the notify in ReleaseFrames ends the wait for them.
    if (!state_->held) wake = std::min(wake, stream.nextFrame);
    // Sound the caller does not take is left out, as its due time, once passed, would end every
    // wait at once and keep the loop spinning.
    if (stream.withSound && sound != nullptr) wake = std::min(wake, stream.nextSound);
    state_->changed.wait_until(lock.Native(), wake);
  }
}

void FakeCaptureDriver::StopStream() {
  MutexLock lock(state_->mutex);
  state_->streaming = false;
  state_->failed = false;
  // No further WaitForData will follow the last frame, so it is counted as handled here.
  if (state_->frameOut) {
    state_->frameOut = false;
    ++state_->framesHandled;
  }
  // The scripts may hold what the test gave them; they go with the stream.
  state_->stream = State::Stream{};
  // A WaitForData still waiting wakes, finds no stream and answers kTimeout.
  state_->changed.notify_all();
}

void FakeCaptureDriver::RefuseConnections(int count) {
  MutexLock lock(state_->mutex);
  // Replaces what was left of an earlier count instead of adding to it; a negative count means
  // none.
  state_->refusalsLeft = std::max(count, 0);
}

bool FakeCaptureDriver::Connected() const {
  MutexLock lock(state_->mutex);
  return state_->connected;
}

int FakeCaptureDriver::ConnectCount() const {
  MutexLock lock(state_->mutex);
  return state_->connectCount;
}

void FakeCaptureDriver::AcceptSizes(std::vector<std::pair<int32_t, int32_t>> sizes) {
  MutexLock lock(state_->mutex);
  // Nothing sets this back to true, and an empty list refuses every size.
  state_->acceptEverySize = false;
  state_->acceptedSizes = std::move(sizes);
}

std::pair<int32_t, int32_t> FakeCaptureDriver::FormatSet() const {
  MutexLock lock(state_->mutex);
  return state_->formatSet;
}

void FakeCaptureDriver::SetFramePeriod(uint32_t periodMicroseconds) {
  MutexLock lock(state_->mutex);
  // FramePeriodMicroseconds reports the new value at once, while a running stream keeps the period
  // it started with.
  state_->framePeriod = periodMicroseconds;
}

void FakeCaptureDriver::HoldFrames() {
  MutexLock lock(state_->mutex);
  // Applies to a running stream too. No notify is needed: a waiter that wakes at the old frame
  // time sees the hold and waits on.
  state_->held = true;
  state_->framesReleased = 0;
}

void FakeCaptureDriver::ReleaseFrames(int count) {
  MutexLock lock(state_->mutex);
  // Adds up: releasing 2 and then 1 allows 3 frames. HoldFrames sets the count to 0, so releases
  // must come after it.
  state_->framesReleased += std::max(count, 0);
  state_->changed.notify_all();
}

void FakeCaptureDriver::FreeRunFrames() {
  MutexLock lock(state_->mutex);
  state_->held = false;
  state_->framesReleased = 0;
  // Free running resumes with a frame one period from now.
  state_->stream.nextFrame = Clock::now() + state_->stream.framePeriod;
  state_->changed.notify_all();
}

void FakeCaptureDriver::SetFrameScript(FrameScript script) {
  MutexLock lock(state_->mutex);
  state_->frameScript = std::move(script);
}

void FakeCaptureDriver::DeliverLength(uint32_t length) {
  MutexLock lock(state_->mutex);
  state_->deliverLength = length;
}

uint64_t FakeCaptureDriver::FramesDelivered() const {
  MutexLock lock(state_->mutex);
  return state_->framesDelivered;
}

// Answers true at once when the total has already been reached, and false when the time runs out
// first.
bool FakeCaptureDriver::WaitForFramesDelivered(uint64_t count, uint32_t timeoutMs) const {
  MutexLock lock(state_->mutex);
  return state_->changed.wait_for(
      lock.Native(), std::chrono::milliseconds(timeoutMs),
      [this, count]() NO_THREAD_SAFETY_ANALYSIS { return state_->framesDelivered >= count; });
}

void FakeCaptureDriver::SetSound(CaptureSoundFormat format, SoundScript script) {
  MutexLock lock(state_->mutex);
  // Without channels both the format and the script are dropped, so whatever the script held is
  // released.
  state_->sound = format.channels > 0 ? format : CaptureSoundFormat{};
  state_->soundScript = format.channels > 0 ? std::move(script) : nullptr;
}

uint64_t FakeCaptureDriver::FramesHandled() const {
  MutexLock lock(state_->mutex);
  return state_->framesHandled;
}

// Lags behind the delivered count: after the first frame that one is 1, but this wait for 1 ends
// only when the capture thread asks again or the stream stops.
bool FakeCaptureDriver::WaitForFramesHandled(uint64_t count, uint32_t timeoutMs) const {
  MutexLock lock(state_->mutex);
  return state_->changed.wait_for(
      lock.Native(), std::chrono::milliseconds(timeoutMs),
      [this, count]() NO_THREAD_SAFETY_ANALYSIS { return state_->framesHandled >= count; });
}

uint64_t FakeCaptureDriver::SoundBuffersDelivered() const {
  MutexLock lock(state_->mutex);
  return state_->soundBuffersDelivered;
}

void FakeCaptureDriver::NeverReportEndOfCapture() {
  MutexLock lock(state_->mutex);
  state_->reportsEnd = false;
}

void FakeCaptureDriver::RefuseStreams(int count) {
  MutexLock lock(state_->mutex);
  state_->streamRefusalsLeft = std::max(count, 0);
}

void FakeCaptureDriver::FailStream() {
  MutexLock lock(state_->mutex);
  if (!state_->streaming) return;
  state_->failed = true;
  state_->changed.notify_all();
}

uint64_t FakeCaptureDriver::SoundBuffersCaptured() const {
  MutexLock lock(state_->mutex);
  // At most one buffer is added, however late it is, because WaitForData skips the periods it
  // missed: with 4 delivered and the next one three periods overdue, the answer is 5.
  const bool due = state_->streaming && !state_->failed && !state_->gone && !state_->silent &&
                   state_->stream.withSound && Clock::now() >= state_->stream.nextSound;
  return state_->soundBuffersDelivered + (due ? 1 : 0);
}

void FakeCaptureDriver::LoseDevice() {
  MutexLock lock(state_->mutex);
  // The connection and the stream stay marked as they are; the notify makes a waiting WaitForData
  // look again and fail the stream.
  state_->gone = true;
  state_->changed.notify_all();
}

void FakeCaptureDriver::GoSilent() {
  MutexLock lock(state_->mutex);
  // A repeated call must not restart the silence, or the loss would be put off each time.
  if (state_->silent) return;
  state_->silent = true;
  state_->silentSince = Clock::now();
  state_->changed.notify_all();
}

void FakeCaptureDriver::SetSilenceLimit(uint32_t milliseconds) {
  MutexLock lock(state_->mutex);
  // Measured from the start of the silence: after 2 seconds of it, a limit of 1000 reports the
  // loss at the next look.
  state_->silenceLimitMs = milliseconds;
  state_->changed.notify_all();
}

void FakeCaptureDriver::ComeBack() {
  MutexLock lock(state_->mutex);
  state_->gone = false;
  if (state_->silent) {
    state_->silent = false;
    // Delivery resumes one period from now, not with what the silence
    // would have brought.
    const Clock::time_point now = Clock::now();
    state_->stream.nextFrame = now + state_->stream.framePeriod;
    state_->stream.nextSound = now + state_->stream.soundPeriod;
  }
  state_->changed.notify_all();
}

// A silence past its limit shows here only once WaitForData has noticed it, since that is where
// gone is set.
bool FakeCaptureDriver::Lost() const {
  MutexLock lock(state_->mutex);
  return state_->gone;
}

bool FakeCaptureDriver::DialogOpen() const {
  MutexLock lock(state_->mutex);
  return state_->dialogOpen;
}

void FakeCaptureDriver::WaitForDialog() const {
  MutexLock lock(state_->mutex);
  // Has no timeout: the caller stays blocked until ShowSourceDialog is called on another thread.
  state_->changed.wait(lock.Native(),
                       [this]() NO_THREAD_SAFETY_ANALYSIS { return state_->dialogOpen; });
}

void FakeCaptureDriver::CloseDialog() {
  MutexLock lock(state_->mutex);
  state_->dialogOpen = false;
  state_->changed.notify_all();
}

bool FakeCaptureDriver::Streaming() const {
  MutexLock lock(state_->mutex);
  return state_->streaming;
}

}  // namespace kp
