// Loopback networking for the tests and benchmarks of what listens: a port
// nobody listens on now, whether someone listens on one, a socket that holds
// one, and the one client every test and benchmark talks to a listener with.
// Nothing here uses the test framework, so the fuzzers and benchmarks share
// it; a test checks Connected() itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace kestrova::test {

// 127.0.0.1, in host order. Any 127.x.y.z is a source address of this
// machine, so a test can be several clients from several addresses.
inline constexpr uint32_t kLoopbackAddress = 0x7F000001;

inline sockaddr_in LoopbackAddress(uint32_t address, uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  socketAddress.sin_addr.s_addr = htonl(address);
  return socketAddress;
}

// A dotted address ("127.0.0.2") in host order; 0 when it is none.
inline uint32_t Ipv4(const char* dotted) {
  in_addr address{};
  return inet_pton(AF_INET, dotted, &address) == 1 ? ntohl(address.s_addr) : 0;
}

// A port of 127.0.0.1 nobody listens on now (picked by the system and let
// go again).
inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(kLoopbackAddress, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool SomeoneListensOn(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(kLoopbackAddress, port);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Whether another socket could bind 127.0.0.1:port now: false while a
// listener, or a socket merely bound to it, holds it.
inline bool PortIsFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(kLoopbackAddress, port);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// Another program's listener on a free port of 127.0.0.1, for the refusals
// of a port in use. port is 0 when no socket could be had.
class PortHolder {
 public:
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(kLoopbackAddress, 0);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // Lets the port go before the holder ends.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  uint16_t port = 0;

 private:
  int fd_ = -1;
};

// The sockets this process holds open, for the tests that every finished
// connection is given back.
inline size_t OpenSockets() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// A client connection to 127.0.0.1:port from `source` (a 127.x.y.z address,
// host order; 0 leaves the address and port to the system, as a plain
// client that makes thousands of connections wants), made at once; receiveBuffer, when set, is its
// SO_RCVBUF, for a client that reads slowly. It sends a request whole or a piece at a time, reads
// the answer's header, and reads the rest on a thread of its own counting the bytes, or to the end.
// One thread drives it; the counters may be read from any.
class LoopbackClient {
 public:
  using Seconds = std::chrono::seconds;

  explicit LoopbackClient(uint32_t source, uint32_t port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error = errno;
      return;
    }
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from = LoopbackAddress(source, 0);
    const sockaddr_in to = LoopbackAddress(kLoopbackAddress, static_cast<uint16_t>(port));
    if ((source != 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
        connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      error = errno;
      return;
    }
    connected_ = true;
    socklen_t length = sizeof from;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&from), &length);
    localPort = ntohs(from.sin_port);
  }
  ~LoopbackClient() {
    StopReading();
    if (fd_ >= 0) close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Whether the connection was made; else error holds why.
  bool Connected() const { return connected_; }

  // Sends all of data, waiting while the socket is full; stops early when
  // the peer has closed (the answer to a request it refuses).
  void Send(std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Sends what the socket takes now, never waiting: a client that drips.
  void SendNow(std::string_view data) {
    (void)send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Nothing more is sent: the peer reads the end of the request.
  void EndSending() { shutdown(fd_, SHUT_WR); }
  void Get(std::string_view path = "/") {
    Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  // Reads until the response's header is in; answers its status line (""
  // when the connection ends first or nothing comes within `limit`). What
  // came after the header stays in Received().
  std::string StatusLine(Seconds limit = Seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find("\r\n\r\n") == std::string::npos) {
      if (!Wait(end)) return "";
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_.substr(0, received_.find("\r\n"));
  }
  // Everything read so far by StatusLine and ReadToEnd.
  const std::string& Received() const { return received_; }

  // Reads what has come into buffer on the calling thread, waiting at
  // most `wait` for it: the bytes read, 0 when nothing came, -1 once the
  // peer has ended the connection. For a reader that measures itself.
  ssize_t Read(char* buffer, size_t size, std::chrono::milliseconds wait) {
    if (!Wait(std::chrono::steady_clock::now() + wait)) return 0;
    const ssize_t n = recv(fd_, buffer, size, 0);
    return n > 0 ? n : -1;
  }

  // Reads and counts bytes on a thread until the peer closes (ended) or
  // StopReading.
  void StartReading() {
    reader_ = std::thread([this] {
      char buffer[16384];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ended.store(true);
          return;
        }
        bytes.fetch_add(static_cast<size_t>(n));
      }
    });
  }
  void StopReading() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    stop_.store(false);
  }

  // Whether the peer has closed or reset the connection, without waiting;
  // whatever it sent first is read and dropped.
  bool Ended() {
    if (ended.load()) return true;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
      ended.store(true);
      return true;
    }
  }
  // Waits (at most `limit`) for the peer to end the connection, reading
  // and dropping what comes before.
  bool WaitForEnd(Seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    for (;;) {
      if (!Wait(end)) return false;
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }
  // Reads until the peer ends the connection (at most `limit`); answers
  // everything received, the response's header included.
  const std::string& ReadToEnd(Seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    while (Wait(end)) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }

  uint16_t localPort = 0;
  int error = 0;
  // Set by StatusLine when the connection ended before the header did.
  bool closed = false;
  // Counted by the reading thread.
  std::atomic<size_t> bytes{0};
  std::atomic<bool> ended{false};

 private:
  // Whether something can be read before `end`.
  bool Wait(std::chrono::steady_clock::time_point end) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace kestrova::test
