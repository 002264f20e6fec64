// Every lock of the platform and the control, by level, in one table. A
// thread that holds ranked locks may take only a lock of a higher level than
// all of them; a lock of the same or a lower level is refused (debug builds
// abort, Mutex.h), so no two threads can each hold a lock the other waits
// for.
//
// The order, outermost first, and what each lock has taken under it. A lock
// may be taken under any lock above it in the list; the nestings named here
// are the ones the code has.
//
//   pipeline            a frame's raw copy, counters and stages, and the
//                       control thread's changes of pipeline state: the
//                       stages' drawing runs under it (drawing library, font
//                       library); the sinks, the posts and the clock come
//                       after it is released. The lowest.
//   display             a frame's drawing: DrawDib, GDI objects, the window
//                       manager, the capture window's surface, the drawing
//                       library.
//   activation          a module loaded or unloaded: whatever its static
//                       constructors and destructors take (the window
//                       manager, as its window classes go).
//   capture drivers     the installed list; the machine's drivers are found
//                       under it the first time they are asked for.
//   capture state, capture callbacks, capture user data
//                       nothing under them: callbacks run without them.
//   V4L2 camera         the fakes behind the V4L2 seam, in this order: V4L2
//                       opener, V4L2 node, V4L2 sound.
//   fake driver, test pattern
//                       nothing; a fake driver's scripts run without its lock.
//   X11 presenter       nothing: its thread presents without it.
//   clipboard           the window manager (is the owner alive) and global
//                       memory (the blocks it adopted).
//   window manager      the message queue (a new window joins its thread's
//                       queue) and the window's surface (a new size).
//   message queue list, message queue
//                       nothing; a sent message's answer is written under
//                       the sender's queue lock once the receiver's is let go.
//   DrawDib, GDI objects, surface, global memory, memory stream
//                       nothing.
//   clock, fake clock   nothing: the installed tick function runs outside the
//                       clock's lock, and takes the fake clock's.
//   host name           nothing: the installed resolver runs outside it.
//   drawing startup, drawing objects, font library
//                       nothing.
//   media writer queue, sample pool
//                       nothing: a sample goes back to the pool outside the
//                       queue's lock.
//   network sink, live pictures, Windows directory
//                       nothing.
//   catalogue report    nothing: the complaint is logged outside it.
//   registry            nothing.
//   log                 nothing, and it is the last: any code may log while
//                       it holds other locks, and a host's callback runs
//                       outside it.
//
// Levels are spaced so that a new lock can be placed between two without
// renumbering. A mutex without a level (LockLevel{}) is not checked; every
// mutex of src/ has one.
#pragma once

namespace kp {

// A lock's rank, and the name a refused take reports; 0 is no rank.
struct LockLevel {
  int value = 0;
  const char* name = nullptr;
};

// The control's rooms.
inline constexpr LockLevel kPipelineLockLevel{10, "pipeline"};
inline constexpr LockLevel kDisplayLockLevel{20, "display"};

// Activation.
inline constexpr LockLevel kActivationLockLevel{50, "activation"};

// Capture.
inline constexpr LockLevel kCaptureDriverListLockLevel{100, "capture drivers"};
inline constexpr LockLevel kCaptureStateLockLevel{110, "capture state"};
inline constexpr LockLevel kCaptureCallbackLockLevel{120, "capture callbacks"};
inline constexpr LockLevel kCaptureUserDataLockLevel{130, "capture user data"};
inline constexpr LockLevel kV4l2CameraLockLevel{150, "V4L2 camera"};
inline constexpr LockLevel kV4l2FakeOpenerLockLevel{160, "V4L2 opener"};
inline constexpr LockLevel kV4l2FakeDeviceLockLevel{170, "V4L2 node"};
inline constexpr LockLevel kV4l2FakeSoundLockLevel{180, "V4L2 sound"};
inline constexpr LockLevel kFakeCaptureDriverLockLevel{190, "fake driver"};
inline constexpr LockLevel kTestPatternLockLevel{200, "test pattern"};

// Windows.
inline constexpr LockLevel kX11PresenterLockLevel{300, "X11 presenter"};
inline constexpr LockLevel kClipboardLockLevel{310, "clipboard"};
inline constexpr LockLevel kWindowManagerLockLevel{320, "window manager"};
inline constexpr LockLevel kMessageQueueListLockLevel{330, "message queue list"};
inline constexpr LockLevel kMessageQueueLockLevel{340, "message queue"};
inline constexpr LockLevel kDrawDibLockLevel{350, "DrawDib"};
inline constexpr LockLevel kGdiObjectLockLevel{360, "GDI objects"};
inline constexpr LockLevel kSurfaceLockLevel{370, "surface"};
inline constexpr LockLevel kGlobalMemoryLockLevel{380, "global memory"};
inline constexpr LockLevel kMemoryStreamLockLevel{390, "memory stream"};
inline constexpr LockLevel kClockLockLevel{400, "clock"};
inline constexpr LockLevel kFakeClockLockLevel{410, "fake clock"};
inline constexpr LockLevel kHostNameLockLevel{420, "host name"};

// The drawing library.
inline constexpr LockLevel kGdiplusStartupLockLevel{500, "drawing startup"};
inline constexpr LockLevel kGdiplusObjectLockLevel{510, "drawing objects"};
inline constexpr LockLevel kFontLibraryLockLevel{520, "font library"};

// Media.
inline constexpr LockLevel kMediaWriterQueueLockLevel{600, "media writer queue"};
inline constexpr LockLevel kSamplePoolLockLevel{610, "sample pool"};
inline constexpr LockLevel kNetworkSinkLockLevel{620, "network sink"};
inline constexpr LockLevel kLivePicturesLockLevel{625, "live pictures"};
inline constexpr LockLevel kWindowsDirectoryLockLevel{630, "Windows directory"};

// The module: the catalogue, the registry and the log.
inline constexpr LockLevel kCatalogueReportLockLevel{900, "catalogue report"};
inline constexpr LockLevel kRegistryLockLevel{1000, "registry"};
inline constexpr LockLevel kLogLockLevel{1010, "log"};

}  // namespace kp
