// The process's clipboard as the X selection CLIPBOARD, for the other
// programs of the X11 presenter's display. While the published clipboard
// content holds a 24-bit CF_DIB, an unmapped helper window of the
// presenter's owns the selection and answers the requests for TARGETS,
// TIMESTAMP, MULTIPLE, image/png and image/bmp; any other target is refused
// (SelectionNotify with property None). The picture is encoded on the first
// request for a format and kept until the content changes. An answer larger
// than one chunk goes by the ICCCM's INCR protocol, one chunk for each
// deletion of the property by the requestor, a chunk of no bytes at the end;
// a requestor that is destroyed or stops reading for kTransferTimeout loses
// its transfer, so nobody can hold the presenter up.
//
// When the clipboard is emptied or its CF_DIB dropped, the selection is
// released; a new content takes it anew (with a new timestamp, so that the
// display's clipboard managers see the change). When another program takes
// the selection, its content replaces ours: the process's clipboard is
// emptied (Clipboard::ForgetPublished). Reading other programs' content
// into the process is not done.
//
// Leaving. A selection lives only as long as its owner's connection, so
// before the presenter closes the display HandOver passes what we offer to
// the display's clipboard manager, as the ICCCM and freedesktop.org's
// clipboard manager convention have it: the owner of CLIPBOARD_MANAGER is
// asked to convert SAVE_TARGETS, with the image targets listed in our
// property; it fetches them from us (the requests are answered meanwhile)
// and answers with a SelectionNotify. Without a manager, or without a
// content of ours, nothing is asked.
//
// Threads. Only the presenter's thread, the one that owns the connection,
// calls an X11Clipboard; it is made after the display opens and destroyed
// before it closes. The encoding runs there too, so the first paste of a
// large picture holds the display's pushes up for as long as it takes. No
// Xlib type appears here, so that Xlib's macros stay out of the headers
// that include this one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/win/ClipboardImage.h"

struct _XDisplay;
union _XEvent;

namespace kp::win {

class X11Clipboard {
 public:
  using Clock = std::chrono::steady_clock;

  // A transfer whose requestor has not taken the last chunk for this long
  // is dropped.
  static constexpr auto kTransferTimeout = std::chrono::seconds(5);
  // At most this much goes in one property change, even where the server
  // would take more: one large request would hold the server up for every
  // other client while it copies.
  static constexpr size_t kMaxChunkBytes = 256 * 1024;
  // The most HandOver waits for the clipboard manager's answer; a manager
  // that never answers holds the exit up no longer.
  static constexpr auto kHandOverTimeout = std::chrono::seconds(3);

  // Creates the helper window on the presenter's connection.
  explicit X11Clipboard(_XDisplay* display);
  // Gives the selection up (the helper window goes) and hands each
  // requestor its own event mask back, unless Abandon was called.
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // The connection has died: nothing more is sent over it.
  void Abandon() { abandoned_ = true; }

  // Follows the clipboard's published content: takes the selection for a
  // new CF_DIB, releases it when there is none. A round trip when the
  // content changed, nothing otherwise.
  void Update();
  // The event, if it is the clipboard's (a selection request or clear, a
  // requestor's property deletion or destruction). True when the presenter
  // has nothing to do with it.
  bool Handle(const _XEvent& event);
  // Drops the transfers that have stalled; answers when the next one would.
  std::optional<Clock::time_point> Expire(Clock::time_point now);
  // Hands the content we offer to the display's clipboard manager and waits
  // for its answer, at most kHandOverTimeout, serving its requests (events
  // that are not the clipboard's are dropped: the presenter is closing).
  // The selection stays ours until the helper window goes; a manager that
  // takes it over does not empty the process's clipboard.
  void HandOver();

  // The largest answer sent in one piece.
  size_t ChunkBytes() const { return chunkBytes_; }

 private:
  struct Transfer {
    unsigned long requestor = 0;
    unsigned long property = 0;
    unsigned long type = 0;
    ClipboardImage::File data;
    size_t offset = 0;
    Clock::time_point deadline{};
  };

  void Acquire();
  void Release();
  // Puts target's answer into the requestor's property; false to refuse.
  bool Convert(unsigned long requestor, unsigned long target, unsigned long property);
  bool ConvertMultiple(unsigned long requestor, unsigned long property);
  bool Send(unsigned long requestor, unsigned long property, unsigned long type,
            const ClipboardImage::File& file);
  void SendChunk(Transfer& transfer);
  // Removes the transfers matching, and gives their requestors their event
  // masks back unless the window is gone.
  template <typename Predicate>
  void EndTransfers(Predicate matches, bool windowGone);
  void HandleRequest(const _XEvent& event);
  // A server time, read from a PropertyNotify of our own making; 0 (which
  // is CurrentTime) when none came.
  unsigned long ServerTime();
  // Whether a request or clear of the given time concerns our ownership.
  bool NotBeforeOwnership(unsigned long time) const;

  _XDisplay* const display_;
  unsigned long helper_ = 0;
  size_t chunkBytes_ = kMaxChunkBytes;
  bool abandoned_ = false;

  unsigned long clipboard_ = 0;
  unsigned long targets_ = 0;
  unsigned long timestamp_ = 0;
  unsigned long multiple_ = 0;
  unsigned long atomPair_ = 0;
  unsigned long incr_ = 0;
  unsigned long png_ = 0;
  unsigned long bmp_ = 0;
  unsigned long stamp_ = 0;        // our own property, appended to for a timestamp
  unsigned long manager_ = 0;      // CLIPBOARD_MANAGER
  unsigned long saveTargets_ = 0;  // SAVE_TARGETS
  unsigned long saveList_ = 0;     // our property with the targets to save

  uint64_t seen_ = 0;  // the published content last looked at
  std::optional<ClipboardImage> image_;
  uint64_t imageGeneration_ = 0;
  bool owned_ = false;
  unsigned long ownTime_ = 0;

  std::vector<Transfer> transfers_;
  // Each requestor's event mask of ours from before its first transfer.
  std::unordered_map<unsigned long, long> savedMasks_;
};

}  // namespace kp::win
