#include "platform/win/X11Clipboard.h"

#include <poll.h>

#include <algorithm>
#include <climits>

#include "platform/win/Clipboard.h"
#include "platform/win/Win.h"

// Xlib last: its macros (None, Bool, Status) would otherwise reach our own
// headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kp::win {
namespace {

// A MULTIPLE request names at most this many conversions; a longer list is
// refused whole rather than read without bound.
constexpr long kMaxMultiplePairs = 64;

// Room in a request for what goes with the data of a property change.
constexpr size_t kRequestOverhead = 1024;

}  // namespace

X11Clipboard::X11Clipboard(_XDisplay* display) : display_(display) {
  const ::Window root = DefaultRootWindow(display_);
  XSetWindowAttributes attributes{};
  // Property changes on the helper bring the server's time, which is what
  // the selection is taken with.
  attributes.event_mask = PropertyChangeMask;
  helper_ = XCreateWindow(display_, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                          CWEventMask, &attributes);

  char names[][24] = {"CLIPBOARD",         "TARGETS",      "TIMESTAMP",
                      "MULTIPLE",          "ATOM_PAIR",    "INCR",
                      "image/png",         "image/bmp",    "_KP_CLIPBOARD_TIME",
                      "CLIPBOARD_MANAGER", "SAVE_TARGETS", "_KP_SAVE_TARGETS"};
  char* list[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) list[i] = names[i];
  Atom atoms[std::size(names)] = {};
  XInternAtoms(display_, list, static_cast<int>(std::size(names)), False, atoms);
  clipboard_ = atoms[0];
  targets_ = atoms[1];
  timestamp_ = atoms[2];
  multiple_ = atoms[3];
  atomPair_ = atoms[4];
  incr_ = atoms[5];
  png_ = atoms[6];
  bmp_ = atoms[7];
  stamp_ = atoms[8];
  manager_ = atoms[9];
  saveTargets_ = atoms[10];
  saveList_ = atoms[11];

  // The server's limit, in units of 4 bytes; with BIG-REQUESTS it is the
  // extended one.
  long units = XExtendedMaxRequestSize(display_);
  if (units <= 0) units = XMaxRequestSize(display_);
  const size_t limit = static_cast<size_t>(std::max(units, 0L)) * 4;
  if (limit > kRequestOverhead * 2) {
    chunkBytes_ = std::min(kMaxChunkBytes, limit - kRequestOverhead);
  } else {
    chunkBytes_ = kRequestOverhead;
  }
}

X11Clipboard::~X11Clipboard() {
  if (abandoned_) return;
  // Destroying the owner window gives the selection up.
  XDestroyWindow(display_, helper_);
  for (const auto& [requestor, mask] : savedMasks_) XSelectInput(display_, requestor, mask);
}

bool X11Clipboard::NotBeforeOwnership(unsigned long time) const {
  if (time == CurrentTime) return true;
  // Server time is 32 bits of milliseconds that wrap; the difference tells
  // which of two times close together is the later one.
  return static_cast<int32_t>(static_cast<uint32_t>(time) - static_cast<uint32_t>(ownTime_)) >= 0;
}

void X11Clipboard::Update() {
  Clipboard& clipboard = Clipboard::Instance();
  const uint64_t published = clipboard.Published();
  if (published == seen_) return;
  seen_ = published;
  image_.reset();
  // A content still being changed is as good as none: its close wakes the
  // presenter again.
  auto dib = clipboard.PublishedData(CF_DIB);
  if (!dib) {
    Release();
    return;
  }
  seen_ = dib->first;
  image_ = ClipboardImage::FromDib(std::move(dib->second));
  if (!image_) {
    Release();
    return;
  }
  imageGeneration_ = dib->first;
  Acquire();
}

unsigned long X11Clipboard::ServerTime() {
  // An empty append changes nothing but brings a PropertyNotify with the
  // server's time. After the round trip the event is in the queue.
  XChangeProperty(display_, helper_, stamp_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XSync(display_, False);
  XEvent event;
  unsigned long time = CurrentTime;
  while (XCheckTypedWindowEvent(display_, helper_, PropertyNotify, &event)) {
    time = event.xproperty.time;
  }
  return time;
}

void X11Clipboard::Acquire() {
  // The ICCCM asks owners not to take selections at CurrentTime.
  const unsigned long time = ServerTime();
  if (time == CurrentTime) {
    owned_ = false;
    return;
  }
  XSetSelectionOwner(display_, clipboard_, helper_, time);
  owned_ = XGetSelectionOwner(display_, clipboard_) == helper_;
  if (owned_) ownTime_ = time;
}

void X11Clipboard::Release() {
  if (!owned_) return;
  owned_ = false;
  // With our own time the release cannot undo a later owner's claim.
  XSetSelectionOwner(display_, clipboard_, None, ownTime_);
}

bool X11Clipboard::Handle(const XEvent& event) {
  switch (event.type) {
    case SelectionRequest: HandleRequest(event); return true;
    case SelectionClear: {
      const XSelectionClearEvent& e = event.xselectionclear;
      if (e.window != helper_ || e.selection != clipboard_) return true;
      // A clear older than our latest claim belongs to an earlier one.
      if (!owned_ || !NotBeforeOwnership(e.time)) return true;
      owned_ = false;
      image_.reset();
      Clipboard::Instance().ForgetPublished(imageGeneration_);
      return true;
    }
    case PropertyNotify: {
      const XPropertyEvent& e = event.xproperty;
      if (e.window == helper_) return true;
      if (e.state != PropertyDelete) return false;
      auto it = std::find_if(transfers_.begin(), transfers_.end(), [&e](const Transfer& t) {
        return t.requestor == e.window && t.property == e.atom;
      });
      if (it == transfers_.end()) return false;
      SendChunk(*it);
      return true;
    }
    case DestroyNotify: {
      const ::Window gone = event.xdestroywindow.window;
      EndTransfers([gone](const Transfer& t) { return t.requestor == gone; }, true);
      // The presenter may know the window too (a host's parent).
      return false;
    }
    default: return false;
  }
}

void X11Clipboard::HandleRequest(const XEvent& event) {
  const XSelectionRequestEvent& r = event.xselectionrequest;
  // Without a requestor there is nobody to answer.
  if (r.requestor == None) return;
  // The answer is the content of now, not of the last wake-up.
  Update();
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display_;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = None;
  const bool ours =
      r.owner == helper_ && r.selection == clipboard_ && owned_ && NotBeforeOwnership(r.time);
  if (ours) {
    if (r.target == multiple_) {
      // MULTIPLE names its conversions in the property, so it needs one.
      if (r.property != None && ConvertMultiple(r.requestor, r.property)) {
        reply.xselection.property = r.property;
      }
    } else {
      // A property of None comes from clients older than the ICCCM, which
      // expect the answer in a property named after the target.
      const Atom property = r.property != None ? r.property : r.target;
      if (Convert(r.requestor, r.target, property)) reply.xselection.property = property;
    }
  }
  XSendEvent(display_, r.requestor, False, NoEventMask, &reply);
}

bool X11Clipboard::Convert(unsigned long requestor, unsigned long target, unsigned long property) {
  if (target == targets_) {
    const long list[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                         static_cast<long>(multiple_), static_cast<long>(png_),
                         static_cast<long>(bmp_)};
    XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list),
                    static_cast<int>(std::size(list)));
    return true;
  }
  if (target == timestamp_) {
    const long time = static_cast<long>(ownTime_);
    XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return true;
  }
  if ((target == png_ || target == bmp_) && image_) {
    const ClipboardImage::File file =
        image_->Encoded(target == png_ ? gfx::ImageFormat::Png : gfx::ImageFormat::Bmp);
    if (file == nullptr || file->empty()) return false;
    return Send(requestor, property, target, file);
  }
  return false;
}

bool X11Clipboard::ConvertMultiple(unsigned long requestor, unsigned long property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, requestor, property, 0, kMaxMultiplePairs * 2, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
    return false;
  }
  std::vector<long> pairs;
  if (data != nullptr) {
    // Format 32 data comes as longs, whatever their size on the wire.
    if (format == 32 && (type == atomPair_ || type == XA_ATOM)) {
      const auto* longs = reinterpret_cast<const long*>(data);
      pairs.assign(longs, longs + count);
    }
    XFree(data);
  }
  if (after != 0 || pairs.empty() || pairs.size() % 2 != 0) return false;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const auto target = static_cast<Atom>(pairs[i]);
    const auto into = static_cast<Atom>(pairs[i + 1]);
    // A conversion that fails is marked by a property of None in its pair.
    if (into == None || target == multiple_ || !Convert(requestor, target, into)) {
      pairs[i + 1] = None;
    }
  }
  XChangeProperty(display_, requestor, property, atomPair_, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()),
                  static_cast<int>(pairs.size()));
  return true;
}

bool X11Clipboard::Send(unsigned long requestor, unsigned long property, unsigned long type,
                        const ClipboardImage::File& file) {
  if (file->size() <= chunkBytes_) {
    XChangeProperty(display_, requestor, property, type, 8, PropModeReplace, file->data(),
                    static_cast<int>(file->size()));
    return true;
  }
  // INCR. The requestor's deletions and its destruction must reach us, so
  // they are selected before the first property goes, and on top of what we
  // already watch on that window (a host's window may be the requestor).
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, requestor, &attributes) == 0) return false;
  savedMasks_.try_emplace(requestor, attributes.your_event_mask);
  XSelectInput(display_, requestor,
               attributes.your_event_mask | PropertyChangeMask | StructureNotifyMask);
  // A new request into the same property supersedes the transfer there.
  std::erase_if(transfers_, [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  // The announced size is a lower bound on what follows, so a size that
  // does not fit the 32-bit value is announced as the most it holds.
  const long size = static_cast<long>(std::min<size_t>(file->size(), INT32_MAX));
  XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  Transfer transfer;
  transfer.requestor = requestor;
  transfer.property = property;
  transfer.type = type;
  transfer.data = file;
  transfer.deadline = Clock::now() + kTransferTimeout;
  transfers_.push_back(std::move(transfer));
  return true;
}

void X11Clipboard::SendChunk(Transfer& transfer) {
  const size_t count = std::min(chunkBytes_, transfer.data->size() - transfer.offset);
  XChangeProperty(display_, transfer.requestor, transfer.property, transfer.type, 8,
                  PropModeReplace, transfer.data->data() + transfer.offset,
                  static_cast<int>(count));
  transfer.offset += count;
  transfer.deadline = Clock::now() + kTransferTimeout;
  if (count == 0) {
    // The chunk of no bytes has gone: the transfer is complete.
    const unsigned long requestor = transfer.requestor;
    const unsigned long property = transfer.property;
    EndTransfers(
        [&](const Transfer& t) { return t.requestor == requestor && t.property == property; },
        false);
  }
}

template <typename Predicate>
void X11Clipboard::EndTransfers(Predicate matches, bool windowGone) {
  std::vector<unsigned long> ended;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (matches(*it)) {
      ended.push_back(it->requestor);
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
  for (unsigned long requestor : ended) {
    const bool busy =
        std::any_of(transfers_.begin(), transfers_.end(),
                    [requestor](const Transfer& t) { return t.requestor == requestor; });
    if (busy) continue;
    auto saved = savedMasks_.find(requestor);
    if (saved == savedMasks_.end()) continue;
    if (!windowGone) XSelectInput(display_, requestor, saved->second);
    savedMasks_.erase(saved);
  }
}

std::optional<X11Clipboard::Clock::time_point> X11Clipboard::Expire(Clock::time_point now) {
  EndTransfers([now](const Transfer& t) { return t.deadline <= now; }, false);
  std::optional<Clock::time_point> next;
  for (const Transfer& t : transfers_) {
    if (!next || t.deadline < *next) next = t.deadline;
  }
  return next;
}

void X11Clipboard::HandOver() {
  if (abandoned_) return;
  // A content closed just before the stop has not been looked at yet.
  Update();
  if (!owned_ || !image_) return;
  if (XGetSelectionOwner(display_, manager_) == None) return;
  // The targets worth keeping: the pictures, not the ones about the
  // selection itself.
  const long save[] = {static_cast<long>(png_), static_cast<long>(bmp_)};
  XChangeProperty(display_, helper_, saveList_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(save), static_cast<int>(std::size(save)));
  const unsigned long time = ServerTime();
  XConvertSelection(display_, manager_, saveTargets_, saveList_, helper_,
                    time != CurrentTime ? time : ownTime_);
  XFlush(display_);

  const auto deadline = Clock::now() + kHandOverTimeout;
  const int fd = ConnectionNumber(display_);
  bool answered = false;
  while (!answered) {
    while (!answered && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionNotify) {
        const XSelectionEvent& e = event.xselection;
        // A manager that could not save answers with the property None;
        // either way there is nothing more to wait for.
        if (e.requestor == helper_ && e.selection == manager_ && e.target == saveTargets_) {
          answered = true;
        }
      } else if (event.type == SelectionClear) {
        // The manager takes the selection over once it has the content;
        // what the process holds stays, as for any stop.
        const XSelectionClearEvent& e = event.xselectionclear;
        if (e.window == helper_ && e.selection == clipboard_ && NotBeforeOwnership(e.time)) {
          owned_ = false;
        }
      } else {
        Handle(event);
      }
    }
    if (answered) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto wake = deadline;
    if (auto next = Expire(now)) wake = std::min(wake, *next);
    XFlush(display_);
    if (XPending(display_) > 0) continue;
    pollfd pfd{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 60000)));
    // A connection that broke meanwhile brings no answer.
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
  }
  XDeleteProperty(display_, helper_, saveList_);
  XFlush(display_);
}

}  // namespace kp::win
