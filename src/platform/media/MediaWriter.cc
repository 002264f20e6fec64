/*
 * Takes timed samples on one thread and encodes them on another, with two bounded rings between
 * them under one lock. SetProfile and SetInputProps settle the inputs' formats, and BeginWriting
 * turns these into encoder plans and per-input length checks, then starts the thread. WriteSample
 * checks a sample and moves its reference into a ring; EncoderLoop takes samples out in order of
 * writing, encodes them without the lock and releases them. EndWriting closes the intake, lets the
 * rings run empty, joins the thread and only then finishes the encoder. Failures travel back to
 * WriteSample through an atomic.
 */
#include "platform/media/MediaWriter.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "platform/com/Automation.h"
#include "platform/com/CaughtException.h"
#include "platform/com/ComPtr.h"
#include "platform/media/InputMediaProps.h"
#include "platform/media/NetworkSink.h"
#include "platform/media/ProfileObject.h"

namespace kp::media {
namespace {

// Larger samples than any picture of the profiles' sizes, with room to spare.
constexpr DWORD kMaxSampleBytes = 256u * 1024 * 1024;

}  // namespace

// Creating the pool can leave the pointer null; a constructor returns no error, so WMCreateWriter
// asks HasPool afterwards.
MediaWriter::MediaWriter() : pool_(SamplePool::Create()) {}

MediaWriter::~MediaWriter() {
  for (NetworkSink* sink : sinks_) sink->Release();
  if (pool_ != nullptr) pool_->Release();
}

// The encoder thread must be joined before the members go: it uses the encoder and the rings, and
// destroying a joinable std::thread ends the process.
void MediaWriter::DestroyOnFinalRelease() {
  if (state_ == WriterState::Writing) EndWriting();
  delete this;
}

// The private interface ID hands out the object's own address, which OwnWriter casts back; the two
// must be changed together.
HRESULT MediaWriter::QueryInterface(REFIID iid, void** ppv) {
  if (ppv != nullptr && iid == IID_KpMediaWriter) {
    AddRef();
    *ppv = this;
    return S_OK;
  }
  return ComObject::QueryInterface(iid, ppv);
}

std::span<const InterfaceEntry> MediaWriter::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<MediaWriter, IWMWriter>(IID_IWMWriter),
      InterfaceEntryFor<MediaWriter, IWMWriterAdvanced>(IID_IWMWriterAdvanced),
  };
  return table;
}

HRESULT MediaWriter::SetProfile(IWMProfile* pProfile) try {
  if (pProfile == nullptr) return E_POINTER;
  if (state_ == WriterState::Writing) return E_UNEXPECTED;
  void* found = nullptr;
  // Only a profile object that knows the private ID is taken, since its description is read
  // directly and not through IWMProfile. The reference added by the query is adopted below.
  if (FAILED(pProfile->QueryInterface(IID_KpProfileObject, &found)) || found == nullptr)
    return E_INVALIDARG;
  const ComPtr<ProfileObject> profile =
      ComPtr<ProfileObject>::Adopt(static_cast<ProfileObject*>(found));
  // The new list is built aside and moved in at the end, so running out of memory leaves the
  // former inputs and state as they were.
  std::vector<Input> inputs;
  for (const ProfileInput& input : profile->Description().inputs)
    inputs.push_back({input, MediaTypeBlock::DefaultFor(input)});
  inputs_ = std::move(inputs);
  state_ = WriterState::Configured;
  return S_OK;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT MediaWriter::GetInputCount(DWORD* pcInputs) {
  if (pcInputs == nullptr) return E_POINTER;
  *pcInputs = 0;
  if (state_ == WriterState::Empty) return E_UNEXPECTED;
  *pcInputs = static_cast<DWORD>(inputs_.size());
  return S_OK;
}

HRESULT MediaWriter::GetInputProps(DWORD dwInputNum, IWMInputMediaProps** ppInput) try {
  if (ppInput == nullptr) return E_POINTER;
  *ppInput = nullptr;
  if (state_ == WriterState::Empty) return E_UNEXPECTED;
  if (dwInputNum >= inputs_.size()) return E_INVALIDARG;
  const Input& input = inputs_[dwInputNum];
  *ppInput = new InputMediaProps(input.profile.name, input.profile.kind, input.type);
  return S_OK;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT MediaWriter::SetInputProps(DWORD dwInputNum, IWMInputMediaProps* pInput) try {
  if (pInput == nullptr) return E_POINTER;
  if (state_ != WriterState::Configured) return E_UNEXPECTED;
  if (dwInputNum >= inputs_.size()) return E_INVALIDARG;
  // The properties may come from anywhere: their media type is read through
  // the interface and checked like any caller's.
  DWORD size = 0;
  // The first call asks only for the size, the second fills the buffer.
  HRESULT hr = pInput->GetMediaType(nullptr, &size);
  if (FAILED(hr)) return hr;
  // Bounds the allocation that follows; the upper limit is the structure plus the largest format
  // block CopyOf takes.
  if (size < sizeof(WM_MEDIA_TYPE) || size > sizeof(WM_MEDIA_TYPE) + 64 * 1024) return E_INVALIDARG;
  // Elements of 8 bytes give the alignment the structure's pointers need. The size is rounded up:
  // 106 bytes take 14 elements, 112 bytes.
  std::vector<uint64_t> buffer((size + 7) / 8);
  auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
  hr = pInput->GetMediaType(type, &size);
  if (FAILED(hr)) return hr;
  const auto* bytes = reinterpret_cast<const BYTE*>(buffer.data());
  const auto* end = bytes + buffer.size() * 8;
  // The format block must lie wholly inside the buffer just filled, or CopyOf would read memory
  // outside it. The pointer is compared with the end first, so that the subtraction cannot go
  // negative.
  if (type->cbFormat > 0 &&
      (type->pbFormat < bytes || type->pbFormat > end || type->cbFormat > end - type->pbFormat))
    return E_INVALIDARG;
  std::optional<MediaTypeBlock> copy = MediaTypeBlock::CopyOf(*type);
  Input& input = inputs_[dwInputNum];
  // The input's type is replaced only after this check, so a refused call keeps the former one.
  // StartWriting relies on it when it copies the header out without testing the size.
  if (!copy || !copy->AcceptableFor(input.profile.kind)) return E_INVALIDARG;
  input.type = std::move(*copy);
  return S_OK;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT MediaWriter::SetOutputFilename(const WCHAR* pwszFilename) try {
  if (pwszFilename == nullptr) return E_POINTER;
  if (state_ == WriterState::Writing) return E_UNEXPECTED;
  std::string path = Utf16ToUtf8(std::u16string_view(pwszFilename));
  // As an empty path is refused, a name once set can be replaced but not cleared.
  if (path.empty() || path.find('\0') != std::string::npos) return E_INVALIDARG;
  outputPath_ = std::move(path);
  return S_OK;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT MediaWriter::BeginWriting() try {
  if (state_ != WriterState::Configured || (outputPath_.empty() && sinks_.empty()))
    return E_UNEXPECTED;
  // The state becomes Writing only in the last step of StartWriting, so after an error or an
  // exception the writer is still configured and the call can be repeated.
  return StartWriting();
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT MediaWriter::StartWriting() {
  std::optional<VideoStreamPlan> video;
  std::optional<SoundStreamPlan> sound;
  std::vector<InputCheck> checks;
  // Checks are added in the order of the inputs, so that WriteSample can index them by input
  // number.
  for (const Input& input : inputs_) {
    const ProfileInput& p = input.profile;
    if (p.kind == InputKind::Video) {
      if (video) return E_NOTIMPL;
      VIDEOINFOHEADER header{};
      std::memcpy(&header, input.type.Format().data(), sizeof header);
      VideoStreamPlan plan;
      plan.wmv1 = p.codec == "wmv1";
      plan.inputWidth = header.bmiHeader.biWidth;
      plan.inputHeight = header.bmiHeader.biHeight;
      // Gets the padded row length back from the image size: 232320 bytes over 240 rows give 968.
      // The division is exact because the image size was derived from that same row length.
      plan.inputStride = header.bmiHeader.biSizeImage / static_cast<DWORD>(plan.inputHeight);
      plan.width = p.width;
      plan.height = p.height;
      plan.frameDuration = p.frameDuration;
      plan.bitRate = p.bitRate;
      plan.inputFrameDuration = header.AvgTimePerFrame > 0 ? header.AvgTimePerFrame : 0;
      video = plan;
      checks.push_back({InputKind::Video, header.bmiHeader.biSizeImage});
    } else {
      if (sound) return E_NOTIMPL;
      WAVEFORMATEX wave{};
      std::memcpy(&wave, input.type.Format().data(), sizeof wave);
      SoundStreamPlan plan;
      plan.inputChannels = wave.nChannels;
      plan.inputRate = wave.nSamplesPerSec;
      plan.inputBits = wave.wBitsPerSample;
      plan.channels = p.channels;
      plan.rate = p.samplesPerSecond;
      plan.bitRate = p.bitRate;
      sound = plan;
      checks.push_back({InputKind::Sound, wave.nBlockAlign});
    }
  }
  // Kept in a local until it has opened, so a failed start leaves the member and the queue
  // untouched.
  auto encoder = std::make_unique<WmvEncoder>();
  const HRESULT opened =
      encoder->Open(outputPath_, video ? &*video : nullptr, sound ? &*sound : nullptr, sinks_);
  if (FAILED(opened)) {
    encoder->Finish();
    return opened;
  }
  {
    MutexLock lock(queueMutex_);
    // The rings get their full size here, and Push and Pop work modulo that size, so queuing a
    // sample allocates nothing under the lock.
    video_.slots.assign(kQueuedVideo, Queued{});
    sound_.slots.assign(kQueuedSound, Queued{});
    video_.head = video_.count = 0;
    sound_.head = sound_.count = 0;
    checks_ = std::move(checks);
    stopping_ = false;
    nextOrder_ = 0;
  }
  // Reset before the thread exists; afterwards this could wipe out a failure it had already
  // reported.
  writeFailure_.store(S_OK);
  droppedVideo_.store(0);
  droppedSound_.store(0);
  // Must be in place before the thread starts, since EncoderLoop uses it without a lock.
  encoder_ = std::move(encoder);
  try {
    encoderThread_ = std::thread([this] { EncoderLoop(); });
  } catch (...) {
    // The output is already open when the thread cannot be started, so it is finished here;
    // BeginWriting turns the rethrown exception into an error code.
    encoder_->Finish();
    encoder_.reset();
    throw;
  }
  {
    MutexLock lock(queueMutex_);
    // Samples are let in last, when there is a thread to take them out again.
    accepting_ = true;
  }
  state_ = WriterState::Writing;
  return S_OK;
}

// Runs until stopping_ is set and both rings are empty, so samples queued before EndWriting are
// still encoded. Of the two front samples the one with the lower order goes first: with a frame
// numbered 7 and a sound buffer numbered 5 waiting, the sound is taken.
void MediaWriter::EncoderLoop() {
  pthread_setname_np(pthread_self(), "kp-wm-encoder");
  for (;;) {
    Queued item;
    {
      MutexLock lock(queueMutex_);
      while (!stopping_ && video_.count == 0 && sound_.count == 0)
        queueChanged_.wait(lock.Native());
      if (video_.count == 0 && sound_.count == 0) return;  // stopping, and all encoded
      // Samples in the order they were written.
      if (sound_.count == 0 || (video_.count > 0 && video_.Front().order < sound_.Front().order))
        item = video_.Pop();
      else
        item = sound_.Pop();
    }
    // Encoding happens outside the lock, so WriteSample is not held up by it. After a failure the
    // loop goes on taking and releasing samples without encoding them; otherwise the rings would
    // never empty and the join in EndWriting would not return.
    if (encoder_->Failure() == S_OK) {
      if (item.kind == InputKind::Video)
        encoder_->Video(item.sample->Data(), item.time);
      else
        encoder_->Sound(item.sample->Data(), item.sample->Length(), item.time);
      // Stores the first failure only, as nothing is encoded after it.
      if (encoder_->Failure() != S_OK) writeFailure_.store(encoder_->Failure());
    }
    item.sample->Release();
  }
}

HRESULT MediaWriter::EndWriting() try {
  if (state_ != WriterState::Writing) return E_UNEXPECTED;
  {
    // Both flags change under the lock, so the encoder thread cannot miss the change between
    // testing stopping_ and going to sleep.
    MutexLock lock(queueMutex_);
    accepting_ = false;
    stopping_ = true;
  }
  queueChanged_.notify_all();
  // The thread drains the rings before it returns; from here on the encoder belongs to the calling
  // thread again.
  encoderThread_.join();
  // A failure that arises only while finishing is returned here and not stored in writeFailure_.
  const HRESULT result = encoder_->Finish();
  encoder_.reset();
  state_ = WriterState::Configured;
  return result;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT MediaWriter::AddSink(IWMWriterSink* pSink) try {
  if (pSink == nullptr) return E_POINTER;
  if (state_ == WriterState::Writing) return E_UNEXPECTED;
  ComPtr<NetworkSink> sink = NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  // A sink already in the list is not added again; the extra reference goes with the local
  // pointer.
  if (std::find(sinks_.begin(), sinks_.end(), sink.Get()) != sinks_.end()) return S_OK;
  // The reference is detached only after the insertion, so if push_back throws, the local pointer
  // still releases it.
  sinks_.push_back(sink.Get());
  (void)sink.Detach();  // the list's reference from now on
  return S_OK;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT MediaWriter::RemoveSink(IWMWriterSink* pSink) {
  if (pSink == nullptr) return E_POINTER;
  if (state_ == WriterState::Writing) return E_UNEXPECTED;
  const ComPtr<NetworkSink> sink = NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  const auto at = std::find(sinks_.begin(), sinks_.end(), sink.Get());
  if (at == sinks_.end()) return E_INVALIDARG;
  sinks_.erase(at);
  // The local pointer holds a reference of its own, so the sink outlives this release until the
  // function returns.
  sink->Release();  // the list's reference
  return S_OK;
}

HRESULT MediaWriter::SetSyncTolerance(DWORD msWindow) {
  syncTolerance_ = msWindow;
  return S_OK;
}

KpWriterQueueState MediaWriter::QueueState() {
  // The drop counts are read before the lock is taken and the queue lengths under it, so while
  // samples are being written the two pairs may belong to slightly different moments.
  KpWriterQueueState state{};
  state.droppedVideo = droppedVideo_.load(std::memory_order_relaxed);
  state.droppedSound = droppedSound_.load(std::memory_order_relaxed);
  MutexLock lock(queueMutex_);
  state.queuedVideo = static_cast<DWORD>(video_.count);
  state.queuedSound = static_cast<DWORD>(sound_.count);
  return state;
}

// Uses nothing of the writer but the pool, which is set once in the constructor; so it needs
// neither the state nor the queue's lock.
HRESULT MediaWriter::AllocateSample(DWORD dwSampleSize, INSSBuffer** ppSample) {
  if (ppSample == nullptr) return E_POINTER;
  *ppSample = nullptr;
  if (dwSampleSize > kMaxSampleBytes) return E_INVALIDARG;
  PooledSample* sample = pool_->Allocate(dwSampleSize);
  if (sample == nullptr) return E_OUTOFMEMORY;
  *ppSample = sample;
  return S_OK;
}

// The query both proves that the buffer is a pooled sample and adds the reference the queue will
// own. From there on `sample` is non-null while this call still owns that reference, and is set to
// null once a ring has it.
HRESULT MediaWriter::WriteSample(DWORD dwInputNum, QWORD cnsSampleTime, DWORD,
                                 INSSBuffer* pSample) {
  if (pSample == nullptr) return E_POINTER;
  void* found = nullptr;
  if (FAILED(pSample->QueryInterface(IID_KpPooledSample, &found)) || found == nullptr)
    return E_INVALIDARG;
  // The queue's reference, given back by the encoder thread or a drop.
  auto* sample = static_cast<PooledSample*>(static_cast<INSSBuffer*>(found));
  PooledSample* dropped = nullptr;
  HRESULT result = S_OK;
  {
    // EndWriting clears accepting_ under this same lock, so a sample is either queued before the
    // stop and taken by the encoder thread, or refused.
    MutexLock lock(queueMutex_);
    if (!accepting_) {
      result = E_UNEXPECTED;
    } else if (dwInputNum >= checks_.size()) {
      result = E_INVALIDARG;
    } else if (const HRESULT failure = writeFailure_.load(); FAILED(failure)) {
      result = failure;
    } else {
      const InputCheck& check = checks_[dwInputNum];
      const DWORD length = sample->Length();
      // A frame must match the image size exactly, while sound may be any whole number of blocks:
      // with blocks of 4 bytes, 4096 bytes pass and 4098 or none are refused.
      if (check.kind == InputKind::Video ? length != check.bytes
                                         : length == 0 || length % check.bytes != 0) {
        result = E_INVALIDARG;
      } else if (check.kind == InputKind::Video) {
        // Makes room by taking out the oldest frame: with orders 3, 4, 6 and 7 waiting, 3 goes.
        // The call still succeeds, and the loss shows only in the counter.
        if (video_.Full()) {
          dropped = video_.Pop().sample;
          droppedVideo_.fetch_add(1, std::memory_order_relaxed);
        }
        video_.Push({sample, InputKind::Video, cnsSampleTime, nextOrder_++});
        sample = nullptr;
      } else if (sound_.Full()) {
        // Here the new buffer is the one lost, so the sound already waiting stays without a gap.
        // It takes no order number.
        droppedSound_.fetch_add(1, std::memory_order_relaxed);
        result = E_FAIL;
      } else {
        sound_.Push({sample, InputKind::Sound, cnsSampleTime, nextOrder_++});
        sample = nullptr;
      }
    }
  }
  // Only the encoder thread waits on this condition, so waking one is enough.
  if (sample == nullptr) queueChanged_.notify_one();
  // Outside the queue's lock: a final release goes to the pool's.
  if (sample != nullptr) sample->Release();
  if (dropped != nullptr) dropped->Release();
  return result;
}

}  // namespace kp::media

// The object is made with a plain allocation that returns null on failure, so no exception crosses
// the C interface.
extern "C" KP_API HRESULT WMCreateWriter(IUnknown*, IWMWriter** ppWriter) {
  if (ppWriter == nullptr) return E_POINTER;
  *ppWriter = nullptr;
  auto* writer = new (std::nothrow) kp::media::MediaWriter();
  if (writer == nullptr) return E_OUTOFMEMORY;  // one reference, the caller's
  if (!writer->HasPool()) {
    // Releases the only reference, which destroys the writer.
    writer->Release();
    return E_OUTOFMEMORY;
  }
  *ppWriter = writer;
  return S_OK;
}

namespace {

// The platform's own writer behind an interface pointer, one reference
// added; null for a writer not made here.
kp::ComPtr<kp::media::MediaWriter> OwnWriter(IWMWriter* writer) {
  // A writer of another make does not know the private ID and fails the query, so the cast below
  // is reached only for a MediaWriter.
  void* found = nullptr;
  if (FAILED(writer->QueryInterface(kp::media::IID_KpMediaWriter, &found)) || found == nullptr)
    return nullptr;
  return kp::ComPtr<kp::media::MediaWriter>::Adopt(
      static_cast<kp::media::MediaWriter*>(static_cast<IWMWriter*>(found)));
}

}  // namespace

// The return value tells whether the question could be answered; the writer's failure comes back
// through phrFailure. It stays readable after EndWriting, until the next successful opening in
// BeginWriting resets it.
extern "C" KP_API HRESULT KpGetWriterFailure(IWMWriter* pWriter, HRESULT* phrFailure) {
  if (pWriter == nullptr || phrFailure == nullptr) return E_POINTER;
  *phrFailure = S_OK;
  const kp::ComPtr<kp::media::MediaWriter> writer = OwnWriter(pWriter);
  if (!writer) return E_INVALIDARG;
  *phrFailure = writer->OutputFailure();
  return S_OK;
}

// The drop counts also outlast EndWriting, while the queue lengths are then zero, as the rings
// were emptied before the join.
extern "C" KP_API HRESULT KpGetWriterQueueState(IWMWriter* pWriter, KpWriterQueueState* pState) {
  if (pWriter == nullptr || pState == nullptr) return E_POINTER;
  *pState = {};
  const kp::ComPtr<kp::media::MediaWriter> writer = OwnWriter(pWriter);
  if (!writer) return E_INVALIDARG;
  *pState = writer->QueueState();
  return S_OK;
}
