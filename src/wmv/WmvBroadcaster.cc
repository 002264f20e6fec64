/*
 * Runs a writer whose samples go out through a network sink. StartWriting opens the sink, reads
 * its URL, limits its clients, attaches it to the writer and only then lets WmvWriterBase begin; a
 * failure after the opening goes through UndoStart. StopWriting ends the writing before it
 * detaches and closes the sink. Polling compares the sink's client list with the copy kept from
 * the last poll, which a start and a stop clear.
 */
#include "wmv/WmvBroadcaster.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/log/Log.h"
#include "platform/win/HostName.h"

namespace kestrova {

WmvBroadcaster::WmvBroadcaster() {
  char name[1024] = {};
  if (kp::GetComputerHostName(name, sizeof name)) {
    computerName_ = name;
    uint8_t address[4] = {};
    if (kp::ResolveHostIpv4(name, address)) {
      // Four octets of three digits and three dots make 15 characters, so 16 bytes hold the
      // longest text with its NUL.
      char text[16];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", address[0], address[1], address[2],
                    address[3]);
      hostAddress_ = text;
    }
  }
  // Without any of the three the broadcast cannot start; nothing else
  // depends on them.
  if (writer_)
    (void)writer_->QueryInterface(IID_IWMWriterAdvanced,
                                  reinterpret_cast<void**>(advanced_.GetAddressOf()));
  (void)WMCreateWriterNetworkSink(sink_.GetAddressOf());
  // Without this interface clients_ stays null, and the client list reads as empty.
  if (sink_)
    (void)sink_->QueryInterface(IID_IWMClientConnections,
                                reinterpret_cast<void**>(clients_.GetAddressOf()));
}

// The stop has to happen here, while sink_ and advanced_ still exist: the base destructor does not
// end the writing.
WmvBroadcaster::~WmvBroadcaster() { StopWriting(); }

void WmvBroadcaster::SetJpegQuality(uint32_t quality) {
  if (sink_) (void)KpNetworkSinkSetJpegQuality(sink_.Get(), quality);
}

void WmvBroadcaster::SetSourceName(std::u16string_view name) {
  if (sink_) (void)KpNetworkSinkSetSourceName(sink_.Get(), kp::Utf16ToUtf8(name).c_str());
}

bool WmvBroadcaster::StartWriting() {
  if (Writing()) return true;
  // Each refusal below is told once, with its reason; the control adds
  // nothing to it.
  const auto refuse = [this](bool attached, const char* why) {
    kp::Log(KP_LOG_WARNING, "the broadcast on port %u did not start: %s", port_, why);
    UndoStart(attached);
    return false;
  };
  // Up to and including Open a refusal returns directly, since there is no opened sink for
  // UndoStart to close.
  if (!sink_ || !advanced_) {
    kp::Log(KP_LOG_WARNING, "the broadcast did not start: its network sink could not be made");
    return false;
  }
  if (listenAddress_ != 0 && FAILED(KpNetworkSinkSetListenAddress(sink_.Get(), listenAddress_))) {
    kp::Log(KP_LOG_WARNING, "the broadcast did not start: its listen address was refused");
    return false;
  }
  // Open takes a pointer to the port, so it gets a copy and port_ keeps the number asked for.
  DWORD port = port_;
  if (const HRESULT opened = sink_->Open(&port); FAILED(opened)) {
    kp::Log(KP_LOG_WARNING, "the broadcast cannot listen on port %u (0x%08X)", port_,
            static_cast<unsigned>(opened));
    return false;
  }
  // The first call, without a buffer, only asks for the length; the second fills the string.
  DWORD length = 0;
  if (FAILED(sink_->GetHostURL(nullptr, &length)) || length == 0) {
    return refuse(false, "its network sink has no address");
  }
  try {
    std::u16string url(length, u'\0');
    if (FAILED(sink_->GetHostURL(url.data(), &length))) {
      return refuse(false, "its network sink has no address");
    }
    // The length counts the terminating NUL, so the string is cut at the first one.
    url.resize(std::char_traits<char16_t>::length(url.c_str()));
    hostUrl_ = std::move(url);
  } catch (const std::bad_alloc&) {
    return refuse(false, "there is no memory for its address");
  }
  if (FAILED(sink_->SetMaximumClients(kMaxClients))) {
    return refuse(false, "its network sink refused the client limit");
  }
  if (FAILED(advanced_->AddSink(sink_.Get()))) {
    return refuse(false, "the writer refused its network sink");
  }
  // From here on the sink is attached, so a refusal passes true to have it removed before it is
  // closed.
  if (FAILED(advanced_->SetSyncTolerance(kSyncToleranceMs))) {
    return refuse(true, "the writer refused its timing");
  }
  lastClientCount_ = 0;
  lastClients_ = {};
  if (!WmvWriterBase::StartWriting()) {
    const char* known = StartRefusal();
    kp::Log(KP_LOG_WARNING, "the broadcast on port %u did not start: %s", port_,
            known != nullptr ? known : "the writer refused its inputs");
    UndoStart(true);
    return false;
  }
  return true;
}

void WmvBroadcaster::UndoStart(bool attached) {
  if (attached) (void)advanced_->RemoveSink(sink_.Get());
  (void)sink_->Close();
  hostUrl_.clear();
}

void WmvBroadcaster::StopWriting() {
  // Writing() is true only after a start that found both sink_ and advanced_, so they need no null
  // check below.
  if (!Writing()) return;
  WmvWriterBase::StopWriting();
  lastClientCount_ = 0;
  lastClients_ = {};
  // A sink that cannot be detached stays open; the broadcast counts as
  // stopped all the same.
  if (SUCCEEDED(advanced_->RemoveSink(sink_.Get()))) (void)sink_->Close();
}

bool WmvBroadcaster::ClientCountChanged() {
  DWORD count = 0;
  if (!clients_ || clients_->GetClientCount(&count) != S_OK) count = 0;
  std::array<ClientEntry, kMaxClients> list{};
  // The count may exceed the array, so only the listing is clamped: a count of 12 would fill 10
  // entries and still be kept as 12.
  const DWORD listed = std::min<DWORD>(count, kMaxClients);
  for (DWORD i = 0; i < listed; ++i) {
    // A client that left since the count was read reads as 0.0.0.0:0; the
    // next poll sees the shorter list.
    WM_CLIENT_PROPERTIES properties{};
    if (SUCCEEDED(clients_->GetClientProperties(i, &properties)))
      list[i] = {properties.dwIPAddress, properties.dwPort};
  }
  const int32_t n = static_cast<int32_t>(count);
  // Entries past the listed ones stay 0:0, so the whole arrays can be compared.
  if (n == lastClientCount_ && list == lastClients_) return false;
  lastClientCount_ = n;
  lastClients_ = list;
  return true;
}

// Asks the sink afresh instead of reading lastClients_, so an index taken from the last poll may
// by now name another client or none.
void WmvBroadcaster::GetClientInfo(int32_t index, uint32_t& address, uint32_t& port) const {
  address = 0;
  port = 0;
  if (!clients_ || index < 0) return;
  WM_CLIENT_PROPERTIES properties{};
  if (FAILED(clients_->GetClientProperties(static_cast<DWORD>(index), &properties))) return;
  address = properties.dwIPAddress;
  port = properties.dwPort;
}

}  // namespace kestrova
