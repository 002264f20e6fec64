// IWMWriterNetworkSink: the writer's live ASF stream served over HTTP on
// libmicrohttpd, and IWMClientConnections, its streaming clients.
//
// The stream. While the sink is attached to a writer that is writing, the
// writer's second muxer (`asf_stream`, LiveAsfFeed.h) hands it the stream's
// header once (BeginStream), then every ASF data packet (TakePackets, each
// of the muxer's fixed packet size, copied once, straight from the muxer's
// output; PublishPackets after each sample), marking those that begin a
// video key frame, then the end (EndStream). The sink keeps the header,
// the packets from the latest key frame on and whatever arrived in the last
// few seconds (kKeptFor; at most kMaxPackets), and numbers them in order.
//
// The clients. A GET is one of three kinds:
//   - MMS over HTTP (a `User-Agent: NSPlayer…` or a `Pragma: xClientGUID`)
//     without `Pragma: xPlayStrm=1` is a describe request: it gets the
//     header as one `$H` chunk and is not counted.
//   - MMS over HTTP with `xPlayStrm=1` streams framed (application/
//     x-mms-framed): `$H` with the header, a `$D` chunk for each packet and
//     `$E` at the stream's end. A chunk is its type (two bytes, '$' and the
//     letter), its length from the sequence on (16 bits, little-endian),
//     a 32-bit sequence number (0 for `$H`, then counting the client's
//     `$D`s), two flag bytes (0x0C00 for `$H`), the length again and the
//     payload; `$E` carries a 32-bit reason (0) only.
//   - A GET of /live.mjpg streams the live picture as Motion JPEG
//     (multipart/x-mixed-replace, each part the latest frame as a JPEG at
//     the sink's quality), for browsers. The frames are the capture's own,
//     offered at the live view's rate beside the stream (OfferFrame), not
//     the writer's; each is encoded once, on the live view's thread
//     (LivePictures.h), and only while such a client watches, however many
//     do; a client that is slow gets the newest picture when it is ready
//     for one. These clients count and are limited like the others.
//   - A GET of / that accepts text/html gets a small page showing that
//     picture with the camera's name (SetSourceName) and the picture's
//     size; the browser's own GET of /favicon.ico gets 404. The page polls
//     a GET of /status.json (LivePage.h), which answers whether a stream
//     is live, its number, the name and the size, also while nothing is
//     written; neither is a client.
//   - Any other GET streams the plain ASF stream (video/x-ms-asf): the
//     header, then the packets, the response ending with the stream.
// A streaming client starts at the most recent packet that begins a key
// frame, so a client that joins late decodes from its first picture, and
// then gets every later packet. Each client's copy counts its times from
// its own first packet: the send time and every presentation time of each
// packet it gets are less that first packet's send time, so that a client
// that joins late sees a stream beginning at 0, as one there from the start
// does (VLC's demuxer ends a stream whose first send time lies past the
// header's preroll within a second or two). At most SetMaximumClients
// clients stream at once; the next gets 503 and is neither counted nor
// listed. A request made while nothing is being written gets 503 too.
// A HEAD gets what the same GET would get, status and header fields,
// without a body and without becoming a client (players probe with it);
// other methods get 405.
//
// One thread per connection (MHD_USE_THREAD_PER_CONNECTION): the clients
// are few (the control allows 10), and each waits on the sink's condition
// for the packet it needs next, so the fan-out is one append and one
// notify by the writer for each encoded sample, which never waits for a
// client; a streaming response ends with its connection (it is not chunked,
// so that a client's due bytes leave in one write of up to kStreamBlock); a client whose
// socket is full blocks only its own thread. Suspend/resume would need one
// thread but a resume per client per packet and a queue per connection for
// the same effect. Each streaming socket's send buffer is kept small
// (kSendBuffer), so what a client has not taken waits here, where it is
// measured: a client whose next packet arrived more than kMaxLag before the
// newest is dropped (its socket shut down; the connection's thread then
// ends it). A client that leaves is seen at the next write or, while
// nothing is written, within kIdleLook by a look at its socket (a closed
// sending side counts: a streaming client has nothing more to send). Its
// connection leaves the client list as its response is freed, when it
// ends. The daemon has an inter-thread channel (MHD_USE_ITC): the
// ending thread wakes the listening one, which then closes the socket and
// joins the thread at once; without the channel it would first look at the
// next accept.
//
// Connections that do not stream. libmicrohttpd parses the requests; a
// request whose header does not fit a connection's 8 KiB of memory is
// refused. Every connection that is not a streaming client is pending: it
// is still sending its request, being answered one that does not stream,
// or waiting for its next one. A pending connection has kRequestDeadline
// from its accept (or from the end of its previous request) to be done,
// however its bytes trickle in; then the sink's watcher thread ends it
// (libmicrohttpd's own timeout, kConnectionTimeoutSeconds, is renewed by
// every byte, so it alone would let a client that sends one byte a second
// hold its connection for ever). Pending connections have a budget of
// their own, kMaxPendingConnections, and kMaxPendingPerAddress from any one
// address; the streaming clients are not counted in either, so connections
// that never finish a request cannot take the places clients stream in. A
// connection that comes when its address's share or the budget is full is
// taken in all the same, and the oldest pending connection (of its
// address, or of all) is ended to make room: a viewer always has its
// request read and answered (503 when every streaming place is taken,
// never a reset), and what it displaces has been pending longest, which a
// request sent in one piece never is for more than a moment. At most
// min(SetMaximumClients, kMaxStreamingConnections) clients stream;
// libmicrohttpd's own limit (kMaxConnections) is above both budgets and
// the connections being ended, a backstop a flood alone reaches.
//
// Threads: the interface's calls come from the control's thread; the
// stream calls from the writer's encoder thread; the frames from the
// capture thread; the connections' threads are libmicrohttpd's. The final
// Release closes the sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/media/LivePictures.h"
#include "platform/media/WindowsMedia.h"
#include "platform/sync/Mutex.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kp::media {

// Answers the NetworkSink itself (one reference added).
inline constexpr IID IID_KpNetworkSink = {
    0x5B6C4F22, 0x3A2D, 0x4C8B, {0x9E, 0x11, 0x6D, 0x2A, 0x47, 0xB0, 0x83, 0x51}};

class NetworkSink final
    : public ComObject<NetworkSink, IWMWriterNetworkSink, IWMClientConnections> {
 public:
  static constexpr DWORD kDefaultMaxClients = 5;
  static constexpr unsigned kConnectionTimeoutSeconds = 10;
  static constexpr unsigned kRequestDeadlineSeconds = 10;
  static constexpr std::chrono::seconds kRequestDeadline{kRequestDeadlineSeconds};
  static constexpr unsigned kMaxPendingConnections = 128;
  // Above the 10 clients the control allows and a page or two: ten players
  // on one machine, or behind one NAT, may all connect in the same moment,
  // and one address's share must not end one of their requests before it
  // is read. The streaming clients themselves are not counted in it.
  static constexpr unsigned kMaxPendingPerAddress = 16;
  static constexpr DWORD kMaxStreamingConnections = 32;
  // Room beyond the two budgets for connections that have been ended and
  // whose threads have not yet closed them.
  static constexpr unsigned kMaxConnections =
      kMaxPendingConnections + kMaxStreamingConnections + 32;
  // Connections made faster than the daemon's thread accepts them wait in
  // the kernel's queue; with too short a queue their first SYN is dropped
  // and a viewer that comes in such a burst waits a second for its retry.
  static constexpr int kListenBacklog = 256;
  static constexpr size_t kConnectionMemory = 8 * 1024;
  static constexpr int kSendBuffer = 32 * 1024;
  static constexpr size_t kStreamBlock = 64 * 1024;
  static constexpr std::chrono::seconds kMaxLag{5};
  static constexpr std::chrono::milliseconds kIdleLook{500};
  static constexpr std::chrono::seconds kKeptFor{6};
  static constexpr size_t kMaxPackets = 8192;

  NetworkSink();
  static std::span<const InterfaceEntry> InterfaceTable();
  // The sink behind an interface pointer, one reference added; null for
  // null or for a sink not made here.
  static ComPtr<NetworkSink> From(IUnknown* sink);
  void DestroyOnFinalRelease();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE SetMaximumClients(DWORD dwMaxClients) override;
  HRESULT STDMETHODCALLTYPE GetMaximumClients(DWORD* pdwMaxClients) override;
  HRESULT STDMETHODCALLTYPE Open(DWORD* pdwPortNum) override;
  HRESULT STDMETHODCALLTYPE GetHostURL(WCHAR* pwszURL, DWORD* pcchURL) override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE GetClientCount(DWORD* pcClients) override;
  HRESULT STDMETHODCALLTYPE GetClientProperties(DWORD dwClientNum,
                                                WM_CLIENT_PROPERTIES* pClientProperties) override;

  HRESULT SetListenAddress(uint32_t address);

  // The live stream, from the writer's encoder thread. A new stream ends
  // the clients of the one before.
  void BeginStream(std::span<const uint8_t> header) EXCLUDES(mutex_);
  // Where a data packet's times lie: its send time and the presentation
  // time of each of its payloads, 32-bit milliseconds, little-endian, at
  // these offsets. Each client's copy counts them from that client's own
  // first packet (see the clients above); a packet whose times are not
  // known goes out as it is.
  struct PacketTimes {
    static constexpr size_t kMaxPresentations = 64;  // a packet has at most 63 payloads
    bool known = false;
    uint16_t sendAt = 0;
    uint8_t presentations = 0;
    uint16_t presentationAt[kMaxPresentations] = {};
  };
  struct PacketIn {
    std::span<const uint8_t> bytes;
    bool beginsKeyFrame = false;
    PacketTimes times;
  };
  // Packets as the muxer writes them, their bytes copied here (the only
  // copy inside the process; the spans need last only for the call), and
  // kept back until PublishPackets, which hands the packets of one sample
  // to the clients together: they are woken once for them, and each sends
  // them in as few writes as it can.
  void TakePackets(std::span<const PacketIn> packets);
  void PublishPackets() EXCLUDES(mutex_);
  void EndStream() EXCLUDES(mutex_);
  // The live view's frames: width x height, bottom-up 24-bit rows padded to
  // 4 bytes. The size is given on the control's thread before the frames
  // come, which makes the view's buffers; false for a size that is not a
  // picture's or when memory runs out. The frames come on the capture
  // thread, each taken (copied) only while a picture client watches and
  // encoded later on the view's own thread; neither call waits for it.
  bool SetFrameSize(int width, int height);
  void OfferFrame(const uint8_t* frame, uint32_t length);
  HRESULT SetJpegQuality(uint32_t quality) EXCLUDES(mutex_);
  // The camera's name on the browsers' page (UTF-8; cleaned, LivePage.h).
  void SetSourceName(std::string_view utf8) EXCLUDES(mutex_);
  uint64_t PicturesEncoded() const EXCLUDES(mutex_);

  // For the server's callbacks (NetworkSink.cc).
  struct Client;
  int AnswerRequest(MHD_Connection* connection, const char* method, const char* url)
      EXCLUDES(mutex_);
  long ReadFor(Client& client, char* buffer, size_t max) EXCLUDES(mutex_);
  void ClientFinished(Client* client) EXCLUDES(mutex_);
  // A connection accepted (its record made, room made for it among the
  // pending ones) and closed (its record freed); its request answered and
  // done, so that it is pending again until its next one.
  struct Connection;
  void ConnectionStarted(MHD_Connection* connection, void** context) EXCLUDES(mutex_);
  void ConnectionClosed(void* context) EXCLUDES(mutex_);
  void RequestCompleted(MHD_Connection* connection) EXCLUDES(mutex_);

 private:
  struct Packet {
    uint64_t number = 0;
    std::chrono::steady_clock::time_point arrived;
    bool key = false;
    PacketTimes times;
    std::vector<uint8_t> bytes;
  };
  enum class Phase { Header, Packets, Ending, Done };

 public:
  // What the sink knows of each connection libmicrohttpd holds.
  struct Connection {
    uint32_t address = 0;
    int fd = -1;
    // Its accept, or the end of its previous request: when it became pending.
    std::chrono::steady_clock::time_point since;
    bool streaming = false;  // admitted as a client
    bool ended = false;      // shut down by the sink, on its way out
  };
  struct Client {
    NetworkSink* sink = nullptr;
    uint32_t address = 0;
    uint32_t port = 0;
    int fd = -1;
    bool framed = false;
    bool picture = false;  // a Motion JPEG client
    bool dropped = false;
    uint64_t stream = 0;  // the stream it was admitted to
    uint64_t next = 0;    // the number of the packet it takes next
    uint32_t chunks = 0;  // `$D` chunks sent
    // The send time of its first packet, which its copies count from.
    bool timeBased = false;
    uint32_t timeBase = 0;
    Phase phase = Phase::Header;
    // What is being sent: a chunk's framing, then the bytes it carries.
    uint64_t lastPicture = 0;  // the number of the picture it took last
    uint32_t parts = 0;        // pictures sent
    std::chrono::steady_clock::time_point lastTaken;
    uint8_t prefix[96] = {};
    size_t prefixLength = 0;
    std::shared_ptr<const std::vector<uint8_t>> body;
    const Packet* packet = nullptr;  // the packet body holds, whose times are rebased
    size_t sent = 0;                 // of prefix and body together
  };

 private:
  ~NetworkSink();
  // Sets the client's next chunk, or answers false when it must wait.
  bool NextChunk(Client& client) REQUIRES(mutex_);
  bool NextPicture(Client& client) REQUIRES(mutex_);
  // The live view's side: whether a picture client watches (and its
  // quality), and a picture made.
  bool WantPicture(uint32_t& quality) EXCLUDES(mutex_);
  void PictureMade(std::shared_ptr<const std::vector<uint8_t>> jpeg) EXCLUDES(mutex_);
  // The clients that stream and have not been dropped.
  DWORD StreamingCount() const REQUIRES(mutex_);
  // Why a stream asked for now is refused; null when it would be served.
  const char* StreamRefusal() const REQUIRES(mutex_);
  // Shuts a connection's socket down: its thread then ends it.
  void EndConnection(Connection& connection) REQUIRES(mutex_);
  // Ends the oldest pending connection of `address`, or of every address
  // when `address` is null.
  void EndOldestPending(const uint32_t* address) REQUIRES(mutex_);
  // The watcher thread: ends each pending connection at its deadline.
  void WatchDeadlines() EXCLUDES(mutex_);
  bool AnyPictureClient() const REQUIRES(mutex_);
  void DropLagging(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  void Trim(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  const Packet* Find(uint64_t number) const REQUIRES(mutex_);
  void EndClients() REQUIRES(mutex_);
  // The page and the status resource; neither makes a client.
  int AnswerLivePage(MHD_Connection* connection, bool status) EXCLUDES(mutex_);
  // What the status says of a new stream: a number not used before.
  void BeginLiveStatus() REQUIRES(mutex_);

  // The control's thread's.
  MHD_Daemon* daemon_ = nullptr;
  uint32_t listenAddress_ = 0;     // INADDR_ANY
  bool listenAddressSet_ = false;  // else KpSetNetworkListenAddress's, at Open
  DWORD port_ = 0;

  std::thread watcher_;

  // Its level lies above the pipeline's and the display's: the control's
  // thread may ask for the client list while it holds either; the writer's
  // encoder thread feeds the sink holding no lock. The sink takes no other
  // lock while it holds its own (it logs nothing and calls out to nobody
  // under it), so no lock needs a level above it.
  mutable Mutex mutex_{kNetworkSinkLockLevel};
  std::condition_variable changed_;
  // For the watcher alone, so that it is not woken by every packet.
  std::condition_variable deadlineChanged_;
  bool watching_ GUARDED_BY(mutex_) = false;
  std::vector<Connection*> connections_ GUARDED_BY(mutex_);  // each owned here
  DWORD maxClients_ GUARDED_BY(mutex_) = kDefaultMaxClients;
  bool closing_ GUARDED_BY(mutex_) = false;
  uint64_t stream_ GUARDED_BY(mutex_) = 0;  // counts BeginStream
  bool live_ GUARDED_BY(mutex_) = false;    // a header, and no end yet
  std::shared_ptr<const std::vector<uint8_t>> header_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<const Packet>> packets_ GUARDED_BY(mutex_);
  uint64_t nextNumber_ GUARDED_BY(mutex_) = 0;          // the next packet's
  uint64_t keyNumber_ GUARDED_BY(mutex_) = UINT64_MAX;  // the latest key frame's packet
  std::vector<Client*> clients_ GUARDED_BY(mutex_);     // streaming, in arrival order
  uint32_t jpegQuality_ GUARDED_BY(mutex_) = 75;
  std::shared_ptr<const std::vector<uint8_t>> picture_ GUARDED_BY(mutex_);
  uint64_t pictureNumber_ GUARDED_BY(mutex_) = 0;  // counts the pictures made
  std::chrono::steady_clock::time_point pictureTime_ GUARDED_BY(mutex_);
  // For the status resource: the stream's number, unique in the process
  // and across its restarts (the latest frame offered is the view's).
  std::string sourceName_ GUARDED_BY(mutex_);
  uint64_t liveNumber_ GUARDED_BY(mutex_) = 0;

  // The encoder thread's: packets copied and not yet published.
  std::vector<std::shared_ptr<Packet>> taken_;

  struct PictureClient final : LivePictures::Client {
    explicit PictureClient(NetworkSink& owner) : sink(owner) {}
    bool WantPicture(uint32_t& quality) override { return sink.WantPicture(quality); }
    void PictureMade(std::shared_ptr<const std::vector<uint8_t>> jpeg) override {
      sink.PictureMade(std::move(jpeg));
    }
    NetworkSink& sink;
  };
  PictureClient pictureClient_{*this};
  // Last, so that its thread, which calls the sink, ends first.
  LivePictures pictures_{pictureClient_};
};

}  // namespace kp::media
