#include "platform/media/NetworkSink.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/com/CaughtException.h"
#include "platform/media/LivePage.h"

namespace kp::media {
namespace {

// The address sinks listen on unless given their own; 0 for every
// interface.
std::atomic<uint32_t>& DefaultListenAddress() {
  static std::atomic<uint32_t> address{0};
  return address;
}

// HRESULT_FROM_WIN32 of the socket errors.
constexpr HRESULT kAddressInUse = MakeHResult(0x80072740u);         // WSAEADDRINUSE
constexpr HRESULT kAddressNotAvailable = MakeHResult(0x80072741u);  // WSAEADDRNOTAVAIL

HRESULT HResultOfSocketError(int error) {
  switch (error) {
    case EADDRINUSE: return kAddressInUse;
    case EADDRNOTAVAIL: return kAddressNotAvailable;
    case EACCES:
    case EPERM: return E_ACCESSDENIED;
    case ENOMEM:
    case ENOBUFS: return E_OUTOFMEMORY;
    default: return E_FAIL;
  }
}

void PutLe16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* at, uint32_t value) {
  PutLe16(at, value);
  PutLe16(at + 2, value >> 16);
}

// Whether the peer of a connection whose request has been read has closed
// it (or at least its sending side, which a streaming client has no more
// use for): its end of the stream is waiting, and nothing before it.
bool PeerHasClosed(int fd) {
  if (fd < 0) return false;
  char byte = 0;
  const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

uint32_t GetLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Copies `length` bytes of a packet from `at` on into `out`, each of its
// times (which may lie partly in the range) less `base`; a time below the
// base becomes 0.
void CopyRebased(const std::vector<uint8_t>& packet, const NetworkSink::PacketTimes& times,
                 uint32_t base, size_t at, uint8_t* out, size_t length) {
  std::memcpy(out, packet.data() + at, length);
  if (!times.known || base == 0) return;
  const auto rebase = [&](size_t field) {
    if (field > packet.size() || packet.size() - field < 4 || field + 4 <= at ||
        field >= at + length)
      return;
    const uint32_t time = GetLe32(packet.data() + field);
    uint8_t rebased[4];
    PutLe32(rebased, time >= base ? time - base : 0);
    for (size_t i = 0; i < 4; ++i) {
      if (field + i >= at && field + i < at + length) out[field + i - at] = rebased[i];
    }
  };
  rebase(times.sendAt);
  for (size_t i = 0; i < times.presentations; ++i) rebase(times.presentationAt[i]);
}

// A `$H` or `$D` chunk's framing for `payload` bytes.
size_t FrameChunk(uint8_t* prefix, char letter, uint32_t sequence, uint16_t flags, size_t payload) {
  const auto length = static_cast<uint32_t>(std::min<size_t>(payload + 8, 0xFFFF));
  prefix[0] = '$';
  prefix[1] = static_cast<uint8_t>(letter);
  PutLe16(prefix + 2, length);
  PutLe32(prefix + 4, sequence);
  PutLe16(prefix + 8, flags);
  PutLe16(prefix + 10, length);
  return 12;
}

// What a request's headers say about its client.
struct RequestKind {
  bool mms = false;
  bool play = false;
  bool html = false;  // accepts a page
};

constexpr const char* kBoundary = "kestrovaframe";

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

MHD_Result ReadHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* kind = static_cast<RequestKind*>(cls);
  if (key == nullptr || value == nullptr) return MHD_YES;
  const std::string_view text(value);
  if (strcasecmp(key, "User-Agent") == 0 &&
      (text.rfind("NSPlayer", 0) == 0 || text.rfind("NSServer", 0) == 0))
    kind->mms = true;
  if (strcasecmp(key, "Accept") == 0 && Contains(text, "text/html")) kind->html = true;
  if (strcasecmp(key, "Pragma") == 0) {
    if (Contains(text, "xClientGUID")) kind->mms = true;
    if (Contains(text, "xPlayStrm=1")) kind->play = true;
  }
  return MHD_YES;
}

MHD_Result QueueText(MHD_Connection* connection, unsigned status, const char* text) {
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result AnswerCallback(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char*, const char*, size_t* uploadSize,
                          void** context) {
  // Whatever a request carries is not read: the answer goes with its header.
  if (*context != nullptr) {
    *uploadSize = 0;
    return MHD_YES;
  }
  *context = cls;
  return static_cast<MHD_Result>(
      static_cast<NetworkSink*>(cls)->AnswerRequest(connection, method, url));
}

ssize_t ReadCallback(void* cls, uint64_t, char* buffer, size_t max) {
  auto* client = static_cast<NetworkSink::Client*>(cls);
  return client->sink->ReadFor(*client, buffer, max);
}

void FreeCallback(void* cls) {
  auto* client = static_cast<NetworkSink::Client*>(cls);
  client->sink->ClientFinished(client);
}

// A HEAD's stream has its header fields and nothing more.
ssize_t NoBodyCallback(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

void ConnectionCallback(void* cls, MHD_Connection* connection, void** socketContext,
                        MHD_ConnectionNotificationCode code) {
  auto* sink = static_cast<NetworkSink*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    sink->ConnectionStarted(connection, socketContext);
  } else {
    sink->ConnectionClosed(*socketContext);
    *socketContext = nullptr;
  }
}

void CompletedCallback(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  static_cast<NetworkSink*>(cls)->RequestCompleted(connection);
}

NetworkSink::Connection* RecordOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<NetworkSink::Connection*>(info->socket_context) : nullptr;
}

}  // namespace

NetworkSink::NetworkSink() = default;

NetworkSink::~NetworkSink() = default;

void NetworkSink::DestroyOnFinalRelease() {
  Close();
  delete this;
}

std::span<const InterfaceEntry> NetworkSink::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<NetworkSink, IWMWriterNetworkSink>(IID_IWMWriterNetworkSink),
      InterfaceEntryFor<NetworkSink, IWMWriterSink, IWMWriterNetworkSink>(IID_IWMWriterSink),
      InterfaceEntryFor<NetworkSink, IWMClientConnections>(IID_IWMClientConnections),
  };
  return table;
}

HRESULT NetworkSink::QueryInterface(REFIID iid, void** ppv) {
  if (ppv != nullptr && iid == IID_KpNetworkSink) {
    AddRef();
    *ppv = this;
    return S_OK;
  }
  return ComObject::QueryInterface(iid, ppv);
}

HRESULT NetworkSink::SetMaximumClients(DWORD dwMaxClients) {
  MutexLock lock(mutex_);
  maxClients_ = dwMaxClients;
  return S_OK;
}

HRESULT NetworkSink::GetMaximumClients(DWORD* pdwMaxClients) {
  if (pdwMaxClients == nullptr) return E_POINTER;
  MutexLock lock(mutex_);
  *pdwMaxClients = maxClients_;
  return S_OK;
}

HRESULT NetworkSink::SetListenAddress(uint32_t address) {
  if (daemon_ != nullptr) return E_UNEXPECTED;
  listenAddress_ = address;
  listenAddressSet_ = true;
  return S_OK;
}

HRESULT NetworkSink::Open(DWORD* pdwPortNum) try {
  if (pdwPortNum == nullptr) return E_POINTER;
  if (daemon_ != nullptr) return E_UNEXPECTED;
  if (*pdwPortNum > 0xFFFF) return E_INVALIDARG;
  // The listening socket is ours, so that its errors are known and a port
  // of 0 can be read back; libmicrohttpd closes it when it stops.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HResultOfSocketError(errno);
  const int on = 1;
  // Only lets a port in TIME_WAIT be taken again at once; a port another
  // socket listens on is still refused.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(*pdwPortNum));
  // A sink given no address of its own takes the host's choice as it
  // stands when it opens, so that a host may choose after making it.
  address.sin_addr.s_addr =
      htonl(listenAddressSet_ ? listenAddress_ : DefaultListenAddress().load());
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      listen(fd, kListenBacklog) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    const int error = errno;
    close(fd);
    return HResultOfSocketError(error);
  }
  {
    MutexLock lock(mutex_);
    closing_ = false;
    watching_ = true;
  }
  try {
    watcher_ = std::thread([this] { WatchDeadlines(); });
  } catch (...) {
    close(fd);
    MutexLock lock(mutex_);
    watching_ = false;
    return E_OUTOFMEMORY;
  }
  // MHD's per-address limit is not used: it counts the streaming clients
  // too and refuses by closing, so it would either shut out ten players on
  // one machine or be set too high to keep one address from filling the
  // pending budget. The sink counts pending connections per address itself
  // (ConnectionStarted).
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC,
      0, nullptr, nullptr, &AnswerCallback, this, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT,
      kMaxConnections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, &ConnectionCallback, this, MHD_OPTION_NOTIFY_COMPLETED,
      &CompletedCallback, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(fd);
    {
      MutexLock lock(mutex_);
      watching_ = false;
    }
    deadlineChanged_.notify_all();
    watcher_.join();
    return E_FAIL;
  }
  port_ = ntohs(address.sin_port);
  *pdwPortNum = port_;
  return S_OK;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT NetworkSink::GetHostURL(WCHAR* pwszURL, DWORD* pcchURL) try {
  if (pcchURL == nullptr) return E_POINTER;
  if (daemon_ == nullptr) return E_UNEXPECTED;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
  const std::string url = "http://" + std::string(name) + ":" + std::to_string(port_);
  const auto needed = static_cast<DWORD>(url.size() + 1);
  if (pwszURL == nullptr) {
    *pcchURL = needed;
    return S_OK;
  }
  if (*pcchURL < needed) {
    *pcchURL = needed;
    return E_NOT_SUFFICIENT_BUFFER;
  }
  for (size_t i = 0; i < url.size(); ++i) pwszURL[i] = static_cast<WCHAR>(url[i]);
  pwszURL[url.size()] = 0;
  *pcchURL = needed;
  return S_OK;
} catch (...) {
  return HResultFromCaughtException();
}

HRESULT NetworkSink::Close() {
  if (daemon_ == nullptr) return S_OK;
  {
    // Every waiting client returns, and every blocked one is shut down, so
    // that stopping the server joins its threads at once.
    MutexLock lock(mutex_);
    closing_ = true;
    watching_ = false;
    EndClients();
  }
  changed_.notify_all();
  deadlineChanged_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  port_ = 0;
  MutexLock lock(mutex_);
  closing_ = false;
  // The daemon closed every connection as it stopped; nothing is left but
  // for a record it never reported closed.
  for (Connection* connection : connections_) delete connection;
  connections_.clear();
  return S_OK;
}

ComPtr<NetworkSink> NetworkSink::From(IUnknown* sink) {
  void* found = nullptr;
  if (sink == nullptr || FAILED(sink->QueryInterface(IID_KpNetworkSink, &found)) ||
      found == nullptr)
    return nullptr;
  return ComPtr<NetworkSink>::Adopt(
      static_cast<NetworkSink*>(static_cast<IWMWriterNetworkSink*>(found)));
}

DWORD NetworkSink::StreamingCount() const {
  return static_cast<DWORD>(
      std::count_if(clients_.begin(), clients_.end(), [](const Client* c) { return !c->dropped; }));
}

const char* NetworkSink::StreamRefusal() const {
  if (!live_ || closing_) return "nothing is being broadcast\n";
  if (StreamingCount() >= std::min(maxClients_, kMaxStreamingConnections))
    return "too many clients\n";
  return nullptr;
}

bool NetworkSink::AnyPictureClient() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const Client* c) { return c->picture && !c->dropped; });
}

HRESULT NetworkSink::GetClientCount(DWORD* pcClients) {
  if (pcClients == nullptr) return E_POINTER;
  MutexLock lock(mutex_);
  *pcClients = StreamingCount();
  return S_OK;
}

HRESULT NetworkSink::GetClientProperties(DWORD dwClientNum,
                                         WM_CLIENT_PROPERTIES* pClientProperties) {
  if (pClientProperties == nullptr) return E_POINTER;
  *pClientProperties = {};
  MutexLock lock(mutex_);
  DWORD index = 0;
  for (const Client* client : clients_) {
    if (client->dropped) continue;
    if (index++ == dwClientNum) {
      pClientProperties->dwIPAddress = client->address;
      pClientProperties->dwPort = client->port;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

void NetworkSink::EndClients() {
  for (Client* client : clients_) {
    if (!client->dropped && client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
    client->dropped = true;
  }
}

int NetworkSink::AnswerRequest(MHD_Connection* connection, const char* method,
                               const char* url) try {
  const std::string_view verb(method != nullptr ? method : "");
  // libmicrohttpd sends no body for a HEAD, whatever the response holds;
  // only the stream, which would make a client, is answered apart.
  const bool head = verb == MHD_HTTP_METHOD_HEAD;
  if (verb != MHD_HTTP_METHOD_GET && !head)
    return QueueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "");
  const std::string_view path(url != nullptr ? url : "");
  RequestKind kind;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &ReadHeader, &kind);
  const bool pictures = path == "/live.mjpg";
  // What a browser asks for on its own beside the page: not a client.
  if (path == "/favicon.ico") return QueueText(connection, MHD_HTTP_NOT_FOUND, "");
  if (path == kLiveStatusPath) return AnswerLivePage(connection, true);
  if (!kind.mms && kind.html && path == "/") return AnswerLivePage(connection, false);

  const MHD_ConnectionInfo* peer =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  uint32_t address = 0;
  uint32_t port = 0;
  if (peer != nullptr && peer->client_addr != nullptr && peer->client_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(peer->client_addr);
    address = ntohl(in->sin_addr.s_addr);
    port = ntohs(in->sin_port);
  }

  if (kind.mms && !kind.play && !pictures) {
    // A describe request: the header alone, as one `$H` chunk.
    std::shared_ptr<const std::vector<uint8_t>> header;
    {
      MutexLock lock(mutex_);
      if (live_) header = header_;
    }
    if (header == nullptr)
      return QueueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "nothing is being broadcast\n");
    std::vector<uint8_t> chunk(12 + header->size());
    FrameChunk(chunk.data(), 'H', 0, 0x0C00, header->size());
    std::memcpy(chunk.data() + 12, header->data(), header->size());
    MHD_Response* response =
        MHD_create_response_from_buffer(chunk.size(), chunk.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "application/vnd.ms.wms-hdr.asfv1");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  const bool framed = kind.mms && !pictures;
  const std::string pictureType = std::string("multipart/x-mixed-replace; boundary=") + kBoundary;
  const char* type = pictures ? pictureType.c_str()
                     : framed ? "application/x-mms-framed"
                              : "video/x-ms-asf";
  if (head) {
    const char* refusal = nullptr;
    {
      MutexLock lock(mutex_);
      refusal = StreamRefusal();
    }
    if (refusal != nullptr) return QueueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, refusal);
    // Of unknown length, as the stream is: a length of 0 would say the
    // stream is empty.
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1, &NoBodyCallback, nullptr, nullptr);
    if (response == nullptr) return MHD_NO;
    MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  auto client = std::make_unique<Client>();
  client->sink = this;
  client->address = address;
  client->port = port;
  client->framed = framed;
  client->picture = pictures;
  client->lastTaken = std::chrono::steady_clock::now();
  const MHD_ConnectionInfo* socketInfo =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (socketInfo != nullptr) client->fd = socketInfo->connect_fd;
  if (client->fd >= 0) {
    // What the client has not taken waits here, where its lag is seen.
    setsockopt(client->fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  }
  // A live stream has no length: it ends when the connection closes. Not
  // chunked, so that what a client is due goes out in one write of up to
  // kStreamBlock bytes, not in chunks the size of the connection's memory.
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, kStreamBlock, &ReadCallback, client.get(), &FreeCallback);
  if (response == nullptr) return MHD_NO;
  MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
  Client* admitted = client.release();  // FreeCallback's from now on
  Connection* record = RecordOf(connection);
  const char* refusal = nullptr;
  bool ended = false;
  {
    MutexLock lock(mutex_);
    ended = record != nullptr && record->ended;
    refusal = StreamRefusal();
    if (refusal == nullptr && !ended) {
      admitted->stream = stream_;
      admitted->lastPicture = pictureNumber_;  // the next picture made is its first
      admitted->next =
          keyNumber_ != UINT64_MAX && Find(keyNumber_) != nullptr ? keyNumber_ : nextNumber_;
      clients_.push_back(admitted);
      // No longer pending: it is out of the pending budget and past the
      // request deadline.
      if (record != nullptr) record->streaming = true;
    }
  }
  if (ended) {
    // Its deadline passed, or it was made room of, as its request came in.
    MHD_destroy_response(response);
    return MHD_NO;
  }
  if (refusal != nullptr) {
    MHD_destroy_response(response);  // and the client with it
    return QueueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, refusal);
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
} catch (...) {
  return MHD_NO;
}

int NetworkSink::AnswerLivePage(MHD_Connection* connection, bool status) {
  LiveStatus now;
  std::string name;
  {
    MutexLock lock(mutex_);
    name = sourceName_;
    now.live = live_ && !closing_;
    now.stream = liveNumber_;
  }
  const LivePictures::FrameStatus frame = pictures_.LatestFrame();
  now.width = frame.width;
  now.height = frame.height;
  const std::chrono::steady_clock::time_point frameTime = frame.offered;
  now.name = name;
  if (frameTime != std::chrono::steady_clock::time_point{}) {
    now.frameAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - frameTime)
                         .count();
  }
  const std::string body = status ? LiveStatusJson(now) : LivePageHtml(name);
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          status ? "application/json; charset=utf-8" : "text/html; charset=utf-8");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                          status ? "no-store" : "no-cache");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

void NetworkSink::BeginLiveStatus() {
  // Seeded with the wall clock, so that a host that restarts does not
  // number its streams as it did before and a page open meanwhile still
  // sees a new one.
  static std::atomic<uint64_t> next{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())};
  liveNumber_ = next.fetch_add(1);
}

void NetworkSink::SetSourceName(std::string_view utf8) {
  std::string name = CleanSourceName(utf8);
  MutexLock lock(mutex_);
  sourceName_ = std::move(name);
}

void NetworkSink::ClientFinished(Client* client) {
  {
    MutexLock lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  }
  delete client;
}

void NetworkSink::EndConnection(Connection& connection) {
  if (connection.ended) return;
  connection.ended = true;
  // The socket stays open until the daemon has reported the connection
  // closed, which takes the lock that this record is read under.
  if (connection.fd >= 0) shutdown(connection.fd, SHUT_RDWR);
}

void NetworkSink::EndOldestPending(const uint32_t* address) {
  Connection* oldest = nullptr;
  for (Connection* connection : connections_) {
    if (connection->streaming || connection->ended) continue;
    if (address != nullptr && connection->address != *address) continue;
    if (oldest == nullptr || connection->since < oldest->since) oldest = connection;
  }
  if (oldest != nullptr) EndConnection(*oldest);
}

void NetworkSink::ConnectionStarted(MHD_Connection* connection, void** context) {
  *context = nullptr;
  int fd = -1;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
    fd = info->connect_fd;
  uint32_t address = 0;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      info != nullptr && info->client_addr != nullptr && info->client_addr->sa_family == AF_INET)
    address = ntohl(reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr.s_addr);
  auto* record = new (std::nothrow) Connection();
  {
    MutexLock lock(mutex_);
    if (record != nullptr) {
      record->address = address;
      record->fd = fd;
      record->since = std::chrono::steady_clock::now();
      size_t pending = 0;
      size_t fromAddress = 0;
      for (const Connection* other : connections_) {
        if (other->streaming || other->ended) continue;
        ++pending;
        if (other->address == address) ++fromAddress;
      }
      if (fromAddress >= kMaxPendingPerAddress) {
        EndOldestPending(&address);
      } else if (pending >= kMaxPendingConnections) {
        EndOldestPending(nullptr);
      }
      try {
        connections_.push_back(record);
        *context = record;
      } catch (const std::bad_alloc&) {
        delete record;
        record = nullptr;
      }
    }
    // A connection the sink cannot keep a record of would have no
    // deadline: it is not served.
    if (record == nullptr && fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  deadlineChanged_.notify_one();
}

void NetworkSink::ConnectionClosed(void* context) {
  auto* record = static_cast<Connection*>(context);
  if (record == nullptr) return;
  {
    MutexLock lock(mutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), record),
                       connections_.end());
  }
  delete record;
}

void NetworkSink::RequestCompleted(MHD_Connection* connection) {
  Connection* record = RecordOf(connection);
  if (record == nullptr) return;
  {
    MutexLock lock(mutex_);
    // Pending again: a kept-alive connection has the deadline anew for
    // its next request.
    record->streaming = false;
    record->since = std::chrono::steady_clock::now();
  }
  deadlineChanged_.notify_one();
}

void NetworkSink::WatchDeadlines() {
  pthread_setname_np(pthread_self(), "kp-sink-deadline");
  MutexLock lock(mutex_);
  while (watching_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (Connection* connection : connections_) {
      if (connection->streaming || connection->ended) continue;
      const auto due = connection->since + kRequestDeadline;
      if (due <= now) {
        EndConnection(*connection);
      } else {
        next = std::min(next, due);
      }
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      deadlineChanged_.wait(lock.Native());
    } else {
      deadlineChanged_.wait_until(lock.Native(), next);
    }
  }
}

const NetworkSink::Packet* NetworkSink::Find(uint64_t number) const {
  if (packets_.empty()) return nullptr;
  const uint64_t first = packets_.front()->number;
  if (number < first || number - first >= packets_.size()) return nullptr;
  return packets_[static_cast<size_t>(number - first)].get();
}

bool NetworkSink::NextPicture(Client& client) {
  if (!live_ || client.stream != stream_) {
    client.phase = Phase::Done;
    return false;
  }
  // Someone watches: the view takes frames for pictures.
  pictures_.SetWatched(true);
  if (picture_ == nullptr || pictureNumber_ <= client.lastPicture) return false;
  // The newest picture, whatever was made since the one before.
  client.body = picture_;
  const int length =
      std::snprintf(reinterpret_cast<char*>(client.prefix), sizeof client.prefix,
                    "%s--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                    client.parts > 0 ? "\r\n" : "", kBoundary, picture_->size());
  client.prefixLength =
      length > 0 ? std::min<size_t>(static_cast<size_t>(length), sizeof client.prefix - 1) : 0;
  client.lastPicture = pictureNumber_;
  client.lastTaken = std::chrono::steady_clock::now();
  ++client.parts;
  return true;
}

bool NetworkSink::NextChunk(Client& client) {
  client.sent = 0;
  client.body.reset();
  client.packet = nullptr;
  client.prefixLength = 0;
  if (client.picture) return NextPicture(client);
  // A new stream ends the clients of the one before.
  if (client.stream != stream_ && (client.phase == Phase::Header || client.phase == Phase::Packets))
    client.phase = Phase::Ending;
  switch (client.phase) {
    case Phase::Header:
      client.body = header_;
      if (client.framed)
        client.prefixLength = FrameChunk(client.prefix, 'H', 0, 0x0C00, header_->size());
      client.phase = Phase::Packets;
      return true;
    case Phase::Packets: {
      if (const Packet* packet = Find(client.next)) {
        // The packet's bytes are shared with the store, which may let it go
        // before this client has sent it.
        const std::shared_ptr<const Packet>& held =
            packets_[static_cast<size_t>(client.next - packets_.front()->number)];
        client.body = std::shared_ptr<const std::vector<uint8_t>>(held, &packet->bytes);
        client.packet = packet;
        if (!client.timeBased && packet->times.known) {
          client.timeBase = GetLe32(packet->bytes.data() + packet->times.sendAt);
          client.timeBased = true;
        }
        if (client.framed)
          client.prefixLength =
              FrameChunk(client.prefix, 'D', client.chunks, 0, packet->bytes.size());
        ++client.chunks;
        ++client.next;
        return true;
      }
      if (live_ && client.stream == stream_) return false;  // waits for the next packet
      client.phase = Phase::Ending;
      [[fallthrough]];
    }
    case Phase::Ending:
      client.phase = Phase::Done;
      if (!client.framed) return false;
      client.prefix[0] = '$';
      client.prefix[1] = 'E';
      PutLe16(client.prefix + 2, 4);
      PutLe32(client.prefix + 4, 0);
      client.prefixLength = 8;
      return true;
    case Phase::Done: return false;
  }
  return false;
}

long NetworkSink::ReadFor(Client& client, char* buffer, size_t max) {
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  size_t written = 0;
  MutexLock lock(mutex_);
  for (;;) {
    if (client.dropped || closing_) return MHD_CONTENT_READER_END_WITH_ERROR;
    const size_t total = client.prefixLength + (client.body ? client.body->size() : 0);
    if (client.sent < total) {
      while (client.sent < total && written < max) {
        size_t take;
        if (client.sent < client.prefixLength) {
          take = std::min(client.prefixLength - client.sent, max - written);
          std::memcpy(out + written, client.prefix + client.sent, take);
        } else {
          const size_t at = client.sent - client.prefixLength;
          take = std::min(client.body->size() - at, max - written);
          if (client.packet != nullptr) {
            CopyRebased(*client.body, client.packet->times, client.timeBase, at, out + written,
                        take);
          } else {
            std::memcpy(out + written, client.body->data() + at, take);
          }
        }
        written += take;
        client.sent += take;
      }
      if (written == max) return static_cast<long>(written);
      continue;
    }
    if (client.phase == Phase::Done) {
      if (written > 0) return static_cast<long>(written);
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (client.phase == Phase::Packets && client.stream == stream_ && live_ &&
        Find(client.next) == nullptr && !packets_.empty() && client.next < packets_.front()->number)
      return MHD_CONTENT_READER_END_WITH_ERROR;  // let go by the store: too far behind
    if (NextChunk(client)) continue;
    if (client.phase == Phase::Done) continue;
    if (written > 0) return static_cast<long>(written);
    // Nothing to send until the writer adds a packet or ends. A client that
    // leaves is seen at the next write; while nothing is written, by a look
    // at its socket every kIdleLook.
    if (changed_.wait_for(lock.Native(), kIdleLook) == std::cv_status::timeout) {
      lock.Native().unlock();
      const bool gone = PeerHasClosed(client.fd);
      lock.Native().lock();
      if (gone) return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
}

void NetworkSink::DropLagging(std::chrono::steady_clock::time_point now) {
  for (Client* client : clients_) {
    if (client->dropped || client->stream != stream_) continue;
    if (client->picture) {
      // A picture has waited for it longer than a client may fall behind.
      if (pictureNumber_ > client->lastPicture && now - client->lastTaken > kMaxLag &&
          now - pictureTime_ < kMaxLag) {
        client->dropped = true;
        if (client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
      }
      continue;
    }
    const Packet* next = Find(client->next);
    const bool letGo = !packets_.empty() && client->next < packets_.front()->number;
    if (letGo || (next != nullptr && now - next->arrived > kMaxLag)) {
      client->dropped = true;
      if (client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
    }
  }
}

void NetworkSink::Trim(std::chrono::steady_clock::time_point now) {
  while (!packets_.empty()) {
    const Packet& front = *packets_.front();
    const bool needed = keyNumber_ != UINT64_MAX && front.number >= keyNumber_;
    if (packets_.size() <= kMaxPackets && (needed || now - front.arrived <= kKeptFor)) break;
    packets_.pop_front();
  }
}

void NetworkSink::BeginStream(std::span<const uint8_t> header) {
  auto copy = std::make_shared<const std::vector<uint8_t>>(header.begin(), header.end());
  {
    MutexLock lock(mutex_);
    ++stream_;
    header_ = std::move(copy);
    packets_.clear();
    keyNumber_ = UINT64_MAX;
    picture_.reset();
    BeginLiveStatus();
    live_ = true;
  }
  taken_.clear();
  pictures_.SetLive(true);
  changed_.notify_all();
}

void NetworkSink::TakePackets(std::span<const PacketIn> packets) {
  if (packets.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // Made before the lock is taken: the clients go on sending meanwhile.
  taken_.reserve(taken_.size() + packets.size());
  for (const PacketIn& in : packets) {
    auto packet = std::make_shared<Packet>();
    packet->arrived = now;
    packet->key = in.beginsKeyFrame;
    packet->times = in.times;
    // Times that do not lie inside the packet are not rebased.
    if (packet->times.known && (in.bytes.size() < 4 || packet->times.sendAt > in.bytes.size() - 4))
      packet->times.known = false;
    packet->bytes.assign(in.bytes.begin(), in.bytes.end());
    taken_.push_back(std::move(packet));
  }
}

void NetworkSink::PublishPackets() {
  if (taken_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mutex_);
    if (live_) {
      for (std::shared_ptr<Packet>& packet : taken_) {
        packet->number = nextNumber_++;
        if (packet->key) keyNumber_ = packet->number;
        packets_.push_back(std::move(packet));
      }
      Trim(now);
      DropLagging(now);
    }
  }
  taken_.clear();
  changed_.notify_all();
}

bool NetworkSink::SetFrameSize(int width, int height) { return pictures_.Prepare(width, height); }

void NetworkSink::OfferFrame(const uint8_t* frame, uint32_t length) {
  pictures_.Offer(frame, length);
}

bool NetworkSink::WantPicture(uint32_t& quality) {
  MutexLock lock(mutex_);
  if (!live_ || !AnyPictureClient()) {
    // Told under the lock that admits clients, so that one asking for its
    // first picture meanwhile turns the copies on again after this.
    pictures_.SetWatched(false);
    return false;
  }
  quality = jpegQuality_;
  return true;
}

void NetworkSink::PictureMade(std::shared_ptr<const std::vector<uint8_t>> jpeg) {
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mutex_);
    if (!live_) return;
    picture_ = std::move(jpeg);
    ++pictureNumber_;
    pictureTime_ = now;
    DropLagging(now);
  }
  changed_.notify_all();
}

HRESULT NetworkSink::SetJpegQuality(uint32_t quality) {
  if (quality > 100) return E_INVALIDARG;
  MutexLock lock(mutex_);
  jpegQuality_ = quality;
  return S_OK;
}

uint64_t NetworkSink::PicturesEncoded() const {
  MutexLock lock(mutex_);
  return pictureNumber_;
}

void NetworkSink::EndStream() {
  {
    MutexLock lock(mutex_);
    live_ = false;
  }
  pictures_.SetLive(false);
  changed_.notify_all();
}

}  // namespace kp::media

extern "C" KP_API HRESULT WMCreateWriterNetworkSink(IWMWriterNetworkSink** ppSink) try {
  if (ppSink == nullptr) return E_POINTER;
  *ppSink = nullptr;
  // The sink's own members allocate as it is made (its packet store).
  *ppSink = new kp::media::NetworkSink();
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

extern "C" KP_API HRESULT KpNetworkSinkSetJpegQuality(IWMWriterNetworkSink* pSink,
                                                      DWORD dwQuality) {
  if (pSink == nullptr) return E_POINTER;
  const kp::ComPtr<kp::media::NetworkSink> sink = kp::media::NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  return sink->SetJpegQuality(dwQuality);
}

extern "C" KP_API HRESULT KpNetworkSinkSetSourceName(IWMWriterNetworkSink* pSink,
                                                     const char* utf8) try {
  if (pSink == nullptr || utf8 == nullptr) return E_POINTER;
  const kp::ComPtr<kp::media::NetworkSink> sink = kp::media::NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  sink->SetSourceName(utf8);
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

extern "C" KP_API HRESULT KpNetworkSinkSetFrameSize(IWMWriterNetworkSink* pSink, LONG lWidth,
                                                    LONG lHeight) {
  if (pSink == nullptr) return E_POINTER;
  const kp::ComPtr<kp::media::NetworkSink> sink = kp::media::NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  if (lWidth <= 0 || lHeight <= 0) return E_INVALIDARG;
  return sink->SetFrameSize(lWidth, lHeight) ? S_OK : E_OUTOFMEMORY;
}

extern "C" KP_API HRESULT KpNetworkSinkOfferFrame(IWMWriterNetworkSink* pSink, const BYTE* pbFrame,
                                                  DWORD cbFrame) {
  if (pSink == nullptr || pbFrame == nullptr) return E_POINTER;
  const kp::ComPtr<kp::media::NetworkSink> sink = kp::media::NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  sink->OfferFrame(pbFrame, cbFrame);
  return S_OK;
}

extern "C" KP_API HRESULT KpNetworkSinkGetPicturesEncoded(IWMWriterNetworkSink* pSink,
                                                          QWORD* pqwCount) {
  if (pSink == nullptr || pqwCount == nullptr) return E_POINTER;
  const kp::ComPtr<kp::media::NetworkSink> sink = kp::media::NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  *pqwCount = sink->PicturesEncoded();
  return S_OK;
}

extern "C" KP_API void KpSetNetworkListenAddress(DWORD dwIPv4) {
  kp::media::DefaultListenAddress().store(dwIPv4);
}

extern "C" KP_API HRESULT KpNetworkSinkSetListenAddress(IWMWriterNetworkSink* pSink, DWORD dwIPv4) {
  if (pSink == nullptr) return E_POINTER;
  const kp::ComPtr<kp::media::NetworkSink> sink = kp::media::NetworkSink::From(pSink);
  if (!sink) return E_INVALIDARG;
  return sink->SetListenAddress(dwIPv4);
}
