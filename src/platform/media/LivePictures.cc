#include "platform/media/LivePictures.h"

#include <pthread.h>

#include <cstring>
#include <new>
#include <utility>

#include "platform/gfx/ImageEncoding.h"

namespace kp::media {
namespace {

// A frame larger than this is no camera's: it is refused rather than made.
constexpr uint64_t kMaxFrameBytes = 256u * 1024 * 1024;

}  // namespace

LivePictures::LivePictures(Client& client) : client_(client) {}

LivePictures::~LivePictures() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LivePictures::Prepare(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  const uint64_t stride = ((static_cast<uint64_t>(width) * 24 + 31) & ~uint64_t{31}) / 8;
  const uint64_t length = stride * static_cast<uint64_t>(height);
  if (length > kMaxFrameBytes) return false;
  bool made = false;
  {
    MutexLock lock(mutex_);
    made = width == width_ && height == height_ && buffers_[0] != nullptr;
  }
  if (!made) {
    std::unique_ptr<uint8_t[]> fresh[2];
    try {
      fresh[0].reset(new uint8_t[length]);
      fresh[1].reset(new uint8_t[length]);
    } catch (const std::bad_alloc&) {
      return false;
    }
    MutexLock lock(mutex_);
    // Neither buffer may be in a frame's copy or an encoding as they change.
    while (reading_ >= 0 || writing_ >= 0) idle_.wait(lock.Native());
    buffers_[0].swap(fresh[0]);
    buffers_[1].swap(fresh[1]);
    width_ = width;
    height_ = height;
    stride_ = static_cast<uint32_t>(stride);
    length_ = static_cast<uint32_t>(length);
    ready_ = -1;
  }
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread(&LivePictures::Run, this);
  } catch (...) {
    return false;
  }
  return true;
}

void LivePictures::SetLive(bool live) {
  MutexLock lock(mutex_);
  live_ = live;
  // A new stream's status tells only its own frames; an ended one has no
  // frame left to encode.
  if (live) status_ = FrameStatus{};
  ready_ = -1;
}

void LivePictures::Offer(const uint8_t* frame, uint32_t length) {
  if (frame == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  int target = -1;
  uint8_t* into = nullptr;
  {
    MutexLock lock(mutex_);
    if (!live_ || length == 0 || length != length_) return;
    status_ = FrameStatus{width_, height_, now};
    if (!watched_.load(std::memory_order_acquire) || writing_ >= 0) return;
    // The buffer not being encoded; a frame waiting there gives way to
    // this newer one.
    target = reading_ >= 0 ? 1 - reading_ : (ready_ == 0 ? 1 : 0);
    if (ready_ == target) ready_ = -1;
    writing_ = target;
    into = buffers_[target].get();
  }
  std::memcpy(into, frame, length);
  {
    MutexLock lock(mutex_);
    writing_ = -1;
    if (live_) ready_ = target;
  }
  wake_.notify_all();
  idle_.notify_all();
}

LivePictures::FrameStatus LivePictures::LatestFrame() const {
  MutexLock lock(mutex_);
  return status_;
}

void LivePictures::Run() {
  pthread_setname_np(pthread_self(), "kp-live-view");
  for (;;) {
    const uint8_t* bytes = nullptr;
    int width = 0;
    int height = 0;
    uint32_t stride = 0;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && ready_ < 0) wake_.wait(lock.Native());
      if (stopping_) return;
      reading_ = ready_;
      ready_ = -1;
      bytes = buffers_[reading_].get();
      width = width_;
      height = height_;
      stride = stride_;
    }
    // Asked without this object's lock: the sink's own lock is taken.
    uint32_t quality = 0;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    if (client_.WantPicture(quality)) jpeg = Encode(bytes, width, height, stride, quality);
    {
      MutexLock lock(mutex_);
      reading_ = -1;
    }
    idle_.notify_all();
    if (jpeg != nullptr) client_.PictureMade(std::move(jpeg));
  }
}

std::shared_ptr<const std::vector<uint8_t>> LivePictures::Encode(const uint8_t* bytes, int width,
                                                                 int height, uint32_t stride,
                                                                 uint32_t quality) {
  // The rows are bottom-up: the view starts at the last one and steps back.
  gfx::PixelView view;
  view.scan0 = bytes + static_cast<size_t>(stride) * static_cast<size_t>(height - 1);
  view.width = width;
  view.height = height;
  view.stride = -static_cast<ptrdiff_t>(stride);
  gfx::EncodeOptions options;
  options.jpegQuality = static_cast<int>(quality);
  try {
    std::vector<uint8_t> jpeg;
    if (!gfx::EncodeImage(gfx::ImageFormat::Jpeg, view, options, jpeg)) return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(std::move(jpeg));
  } catch (const std::bad_alloc&) {
    return nullptr;  // no picture this time
  }
}

}  // namespace kp::media
