// kestrova broadcast: a Windows Media broadcast on a port, with its client
// list printed at each change.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "Commands.h"
#include "HeldLog.h"
#include "ProfileSelection.h"
#include "Session.h"
#include "platform/media/WindowsMedia.h"

namespace kestrova::host {
namespace {

// Binds a socket of our own to the address and port the broadcast is to
// listen on, as the network sink will, and lets it go: the control's start
// answers only whether the broadcast runs, and this tells an address of
// another machine from a port in use. False with the reason in `error`.
bool CheckListenAddress(uint32_t address, const std::string& written, int32_t port,
                        std::string& error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(address);
  const bool bound =
      bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && listen(fd, 1) == 0;
  const int cause = errno;
  close(fd);
  if (bound) return true;
  const std::string ofAddress = written.empty() ? "" : " of " + written;
  if (cause == EADDRNOTAVAIL) {
    error = written + " is not an address of this machine";
  } else if (cause == EADDRINUSE) {
    error = "port " + std::to_string(port) + ofAddress + " is in use";
  } else {
    error =
        "cannot listen on port " + std::to_string(port) + ofAddress + ": " + std::strerror(cause);
  }
  return false;
}

}  // namespace

int Broadcast(const Arguments& args) {
  uint32_t listenAddress = INADDR_ANY;
  if (!args.listen.empty()) {
    in_addr parsed{};
    inet_pton(AF_INET, args.listen.c_str(), &parsed);
    listenAddress = ntohl(parsed.s_addr);
  }
  std::string error;
  if (!CheckListenAddress(listenAddress, args.listen, args.port, error)) return Fail(error);
  if (listenAddress != INADDR_ANY) KpSetNetworkListenAddress(listenAddress);
  HostOptions options = CommandOptions(args);
  IVideoCapture* control = nullptr;
  options.onEvent = [&control](DISPID dispid, int32_t) {
    if (dispid != DISPID_OnChangeClientCount || control == nullptr) return;
    LONG count = 0;
    control->get_ClientCount(&count);
    std::string list;
    for (LONG k = 0; k < count; ++k) list += (k == 0 ? ": " : ", ") + ClientAddress(control, k);
    std::printf("clients: %d%s\n", static_cast<int>(count), list.c_str());
    std::fflush(stdout);
  };
  Session session(std::move(options));
  if (!session.Open()) return 1;
  IVideoCapture* c = session.Control();
  FrameSize target = kUsualSize;
  if (!SelectProfile(c, args, "broadcast", target)) return 1;
  if (!session.SelectDevice(args, SizeRule::Nearest(target))) return 1;
  c->put_ShowDateTime(VARIANT_TRUE);
  if (!session.StartPreview()) return 1;
  VARIANT_BOOL ok = VARIANT_FALSE;
  std::optional<HeldLog> refusal(std::in_place);
  c->StartBroadcast(args.port, &ok);
  if (ok != VARIANT_TRUE) {
    const std::string line = refusal->TakeRefusal(
        "StartBroadcast", "the broadcast on port " + std::to_string(args.port) + " did not start");
    refusal.reset();
    c->StopPreview();
    // The port was free a moment ago; what is left is the writer's start.
    std::fprintf(stderr, "kestrova: %s (a broadcast needs a profile and sound)\n", line.c_str());
    return 1;
  }
  refusal.reset();
  control = c;
  BSTR computer = nullptr;
  c->get_ComputerName(&computer);
  BSTR address = nullptr;
  c->get_HostAddress(&address);
  const std::string name = Text(computer);
  const std::string where = args.listen.empty() ? name : args.listen;
  const FrameSize size = session.VideoSize();
  BSTR profile = nullptr;
  c->get_ProfileName(&profile);
  std::printf("broadcasting on http://%s:%d/ and mmsh://%s:%d/ (%s, %s) at %dx%d, profile %s\n",
              where.c_str(), static_cast<int>(args.port), where.c_str(),
              static_cast<int>(args.port), name.c_str(), Text(address).c_str(), size.width,
              size.height, Text(profile).c_str());
  std::fflush(stdout);
  session.Run(args.seconds.value_or(kBroadcastSeconds) * 1000);
  control = nullptr;
  c->StopBroadcast();
  c->StopPreview();
  std::printf("broadcast ended\n");
  return Host::Interrupted() ? 130 : 0;
}

}  // namespace kestrova::host
