// WmvBroadcaster: the Windows Media writer that serves the live picture and
// sound to network clients. It writes the timed samples of every writer
// (WmvWriterBase) into the media runtime's network sink, which listens on a
// port and streams to at most kMaxClients clients; the control polls the
// client list once a tick of its timer.
//
// A start that fails part-way is undone: the sink is detached and closed
// again, so the port is released and the next start meets a closed sink.
//
// Threads: the control's thread; the samples arrive on the capture thread
// through the sink calls of WmvWriterBase.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"
#include "wmv/WmvWriterBase.h"

namespace kestrova {

class WmvBroadcaster final : public WmvWriterBase {
 public:
  static constexpr uint32_t kDefaultPort = 1396;
  static constexpr DWORD kMaxClients = 10;
  static constexpr DWORD kSyncToleranceMs = 5000;

  // Reads the computer's name and its first IPv4 address, and makes the
  // network sink.
  WmvBroadcaster();
  // Ends a broadcast that still runs.
  ~WmvBroadcaster() override;

  // The port the next start opens.
  void SetPort(uint32_t port) { port_ = port; }
  uint32_t Port() const { return port_; }
  // Before the first start: the sink listens on this IPv4 address only
  // (the high byte its first octet) instead of on every interface.
  void SetListenAddress(uint32_t address) { listenAddress_ = address; }
  // The quality (0 to 100) of the pictures browsers are shown.
  void SetJpegQuality(uint32_t quality);
  // The camera's name that the browsers' page shows; the control sets it
  // before each start.
  void SetSourceName(std::u16string_view name);

  // Opens the sink on the port, attaches it and starts writing; true when
  // the broadcast runs (also when it ran already).
  bool StartWriting() override;
  // Ends writing, then detaches and closes the sink.
  void StopWriting() override;

  // Polls the client list: true when it differs from the last one seen
  // (its count, or any client's address or port, so that one client
  // leaving and another arriving between two polls is a change too), which
  // becomes the new one.
  bool ClientCountChanged();
  int32_t LastClientCount() const { return lastClientCount_; }
  // The address (the high byte its first octet) and port of client
  // `index`; both 0 for an index that names no client.
  void GetClientInfo(int32_t index, uint32_t& address, uint32_t& port) const;

  // The network sink the broadcast is served by (null when it could not be
  // made), for the live view's frames.
  IWMWriterNetworkSink* Sink() const { return sink_.Get(); }

  const std::string& HostAddress() const { return hostAddress_; }
  const std::string& ComputerName() const { return computerName_; }
  const std::u16string& HostUrl() const { return hostUrl_; }

 private:
  // Undoes the steps of a start that failed after the sink was opened.
  void UndoStart(bool attached);

  kp::ComPtr<IWMWriterAdvanced> advanced_;
  kp::ComPtr<IWMWriterNetworkSink> sink_;
  kp::ComPtr<IWMClientConnections> clients_;
  uint32_t port_ = kDefaultPort;
  uint32_t listenAddress_ = 0;  // 0: every interface
  std::string hostAddress_;
  std::string computerName_;
  std::u16string hostUrl_;
  int32_t lastClientCount_ = 0;
  // The list at the last poll, in the sink's order (the first kMaxClients;
  // the sink admits no more).
  struct ClientEntry {
    uint32_t address = 0;
    uint32_t port = 0;
    bool operator==(const ClientEntry&) const = default;
  };
  std::array<ClientEntry, kMaxClients> lastClients_{};
};

}  // namespace kestrova
