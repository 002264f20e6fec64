// IWMWriter: inputs from a profile, an output file, and timed samples
// encoded into a Windows Media file on a thread of the writer's own.
//
// The writer is a state machine:
//
//   empty ──SetProfile──► configured ──BeginWriting──► writing
//                             ▲                           │
//                             └────────EndWriting─────────┘
//
//   - Sinks (IWMWriterAdvanced): AddSink attaches a network sink
//     (NetworkSink.h) in the empty and configured states and RemoveSink
//     detaches it (E_INVALIDARG for one not attached, for AddSink one not
//     made by WMCreateWriterNetworkSink; attaching one twice keeps one);
//     both answer E_UNEXPECTED while writing (the broadcaster ends writing
//     first). With a sink attached BeginWriting needs no file name, and
//     the sinks get the stream live (WmvEncoder.h): with a file name too,
//     the file and the sinks both get it. EndWriting ends the sinks'
//     stream. SetSyncTolerance keeps any value and uses none.
//   - empty: SetProfile, SetOutputFilename and AllocateSample work; the
//     input calls, BeginWriting, WriteSample and EndWriting answer
//     E_UNEXPECTED.
//   - configured: SetProfile replaces the inputs; GetInputProps and
//     SetInputProps read and set their media types; SetOutputFilename
//     (UTF-16 path, kept as UTF-8) names the file. BeginWriting then opens
//     the encoders and the `asf` muxer as the profile says (wmv2 or wmv1 at
//     the profile's size, frame rate and bit rate, a key frame at least
//     every 2 s; wmav2 at the profile's rate, channels and bit rate), the
//     inputs converted from their media types (bottom-up RGB24 of any size
//     through libswscale, PCM through libswresample), writes the file's
//     header and starts the encoder thread. BeginWriting answers
//     E_UNEXPECTED without a profile or with neither a file name nor a
//     sink, E_NOTIMPL for a profile with two inputs of one kind, and the file's error when it
//     cannot be made (E_ACCESSDENIED, 0x80070003 for a missing folder,
//     0x80070070 for a full disk, else E_FAIL; E_ACCESSDENIED at once for
//     a folder, a pipe or a socket of that name). A file already of that
//     name stays as it was until the header is written and is then
//     replaced whole, so a refused BeginWriting leaves it untouched.
//   - writing: WriteSample hands a sample from AllocateSample to the encoder
//     thread through a bounded queue and returns; it never waits for the
//     encoder. When kQueuedVideo frames wait, the oldest of them is dropped
//     for the new one and counted; sound is never dropped for a frame, and
//     only when kQueuedSound buffers wait (the encoder has stalled for many
//     seconds) is a new sound buffer refused (E_FAIL) and counted.
//     KpGetWriterQueueState reads the counts. A sample time (100-ns units)
//     becomes the packet's presentation time. After a write to the file
//     has failed, WriteSample drops the sample and answers that failure,
//     which KpGetWriterFailure reads too. A file whose disk fills takes no
//     packet it has no room for: it ends with its header and index
//     complete for what it holds, and the failure is 0x80070070.
//     EndWriting encodes what is queued, flushes the encoders, writes the
//     trailer, closes the file, joins the thread and answers S_OK or the
//     first failure of the muxer or the file; the writer is configured
//     again either way. While writing, the file is flushed to the system
//     every half second of encoding, so a process killed while writing
//     leaves a file that decodes up to about then. SetProfile, SetInputProps, SetOutputFilename and
//     BeginWriting answer E_UNEXPECTED while writing.
//   - WriteSample outside writing and EndWriting outside writing answer
//     E_UNEXPECTED. WriteSample answers E_INVALIDARG for an input number
//     beyond the inputs, a buffer not made by this writer's AllocateSample,
//     a video sample whose length is not the input's image size, or sound
//     that is not whole sample blocks.
//   - AllocateSample works in every state: a buffer from the writer's pool
//     (SamplePool.h); E_INVALIDARG beyond 256 MiB. Null pointers answer
//     E_POINTER in every state.
//
// Threads: the configuring calls and BeginWriting/EndWriting come from one
// thread at a time (the control's); AllocateSample and WriteSample may come
// from another (the capture thread), also while EndWriting runs, which
// refuses them from its start. The final Release of a writer that is
// writing ends the writing first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/media/MediaTypeBlock.h"
#include "platform/media/SamplePool.h"
#include "platform/media/WmvEncoder.h"
#include "platform/sync/Mutex.h"

namespace kp::media {

// Answers the MediaWriter itself (one reference added).
inline constexpr IID IID_KpMediaWriter = {
    0x7C2D18E4, 0x91A6, 0x4B3F, {0xA5, 0x0E, 0x2F, 0x61, 0xD8, 0x4C, 0x93, 0x27}};

class NetworkSink;

class MediaWriter final : public ComObject<MediaWriter, IWMWriter, IWMWriterAdvanced> {
 public:
  static constexpr size_t kQueuedVideo = 4;
  static constexpr size_t kQueuedSound = 256;

  MediaWriter();
  static std::span<const InterfaceEntry> InterfaceTable();
  void DestroyOnFinalRelease();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE SetProfile(IWMProfile* pProfile) override;
  HRESULT STDMETHODCALLTYPE SetOutputFilename(const WCHAR* pwszFilename) override;
  HRESULT STDMETHODCALLTYPE GetInputCount(DWORD* pcInputs) override;
  HRESULT STDMETHODCALLTYPE GetInputProps(DWORD dwInputNum, IWMInputMediaProps** ppInput) override;
  HRESULT STDMETHODCALLTYPE SetInputProps(DWORD dwInputNum, IWMInputMediaProps* pInput) override;
  HRESULT STDMETHODCALLTYPE BeginWriting() override;
  HRESULT STDMETHODCALLTYPE EndWriting() override;
  HRESULT STDMETHODCALLTYPE AllocateSample(DWORD dwSampleSize, INSSBuffer** ppSample) override;
  HRESULT STDMETHODCALLTYPE WriteSample(DWORD dwInputNum, QWORD cnsSampleTime, DWORD dwFlags,
                                        INSSBuffer* pSample) override;
  HRESULT STDMETHODCALLTYPE AddSink(IWMWriterSink* pSink) override;
  HRESULT STDMETHODCALLTYPE RemoveSink(IWMWriterSink* pSink) override;
  HRESULT STDMETHODCALLTYPE SetSyncTolerance(DWORD msWindow) override;

  bool HasPool() const { return pool_ != nullptr; }
  // Drops since the last BeginWriting, and what is queued now.
  KpWriterQueueState QueueState() EXCLUDES(queueMutex_);
  // The first failure of the output while writing; S_OK while none.
  HRESULT OutputFailure() const { return writeFailure_.load(); }

 private:
  enum class WriterState { Empty, Configured, Writing };

  struct Input {
    ProfileInput profile;
    MediaTypeBlock type;
  };
  // What WriteSample checks a sample against.
  struct InputCheck {
    InputKind kind = InputKind::Sound;
    DWORD bytes = 0;  // a frame's bytes, or a sound block's
  };
  struct Queued {
    PooledSample* sample = nullptr;  // one reference, the queue's
    InputKind kind = InputKind::Sound;
    uint64_t time = 0;
    uint64_t order = 0;
  };
  // A fixed ring of queued samples, allocated once by BeginWriting.
  struct Ring {
    std::vector<Queued> slots;
    size_t head = 0;
    size_t count = 0;
    bool Full() const { return count == slots.size(); }
    const Queued& Front() const { return slots[head]; }
    Queued Pop() {
      Queued item = slots[head];
      head = (head + 1) % slots.size();
      --count;
      return item;
    }
    void Push(const Queued& item) {
      slots[(head + count) % slots.size()] = item;
      ++count;
    }
  };

  ~MediaWriter();
  HRESULT StartWriting();
  void EncoderLoop();

  // The control's thread's.
  WriterState state_ = WriterState::Empty;
  std::vector<Input> inputs_;
  std::string outputPath_;
  std::vector<NetworkSink*> sinks_;  // one reference each
  DWORD syncTolerance_ = 0;
  SamplePool* pool_ = nullptr;
  // Used by the encoder thread while it runs; by the control's thread
  // before it starts and after it is joined.
  std::unique_ptr<WmvEncoder> encoder_;
  std::thread encoderThread_;

  Mutex queueMutex_{kMediaWriterQueueLockLevel};
  std::condition_variable queueChanged_;
  bool accepting_ GUARDED_BY(queueMutex_) = false;
  bool stopping_ GUARDED_BY(queueMutex_) = false;
  std::vector<InputCheck> checks_ GUARDED_BY(queueMutex_);
  Ring video_ GUARDED_BY(queueMutex_);
  Ring sound_ GUARDED_BY(queueMutex_);
  uint64_t nextOrder_ GUARDED_BY(queueMutex_) = 0;

  std::atomic<HRESULT> writeFailure_{S_OK};
  std::atomic<uint64_t> droppedVideo_{0};
  std::atomic<uint64_t> droppedSound_{0};
};

}  // namespace kp::media
