// The network sink under clients that hold connections without finishing
// a request: seventy that drip a header a byte a second from addresses of
// their own and seventy silent ones from the viewers' own address, while a
// viewer is served and after the request deadline; ten streaming clients
// from one address beside silent ones of that address, the eleventh
// refused, and every socket given back as they leave; HEAD answered with
// what a GET would get, without a body.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/BroadcastSession.h"
#include "platform/media/NetworkSink.h"
#include "support/Processes.h"

namespace kp {
namespace {

using namespace kp::media_test;
using Clock = std::chrono::steady_clock;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;
using media::NetworkSink;

// A connection from `source` that sends only what the test says, when it
// says (SendNow, never waiting), and tells whether the server has ended it
// (Ended).
using HeldConnection = RawClient;

using Held = std::vector<std::unique_ptr<HeldConnection>>;

size_t CountEnded(Held& connections) {
  size_t ended = 0;
  for (auto& connection : connections) ended += connection->Ended() ? 1 : 0;
  return ended;
}

// Waits (at most `limit`) until every one of `connections` has been ended.
bool WaitUntilAllEnded(Held& connections, Clock::time_point limit) {
  while (CountEnded(connections) != connections.size()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(NetworkSinkSlowClientsTest, AViewerIsServedWhileOthersDripOrSitSilentUntilTheirDeadline) {
  Broadcast broadcast(16.0);
  // A client streaming from before: it is past the request deadline.
  RawClient plain(0x7F000002, broadcast.port);
  plain.Get();
  ASSERT_NE(plain.StatusLine().find(" 200 "), std::string::npos);
  plain.StartReading();
  // Seventy silent connections from 127.0.0.1, the address the viewer
  // comes from, as if behind one NAT; then seventy from 127.0.1.1-70, each
  // sending its header a byte a second, which no idle timeout ever ends.
  Held silent;
  for (int i = 0; i < 70; ++i)
    silent.push_back(std::make_unique<HeldConnection>(kLoopback, broadcast.port));
  Held dripping;
  for (DWORD host = 1; host <= 70; ++host)
    dripping.push_back(std::make_unique<HeldConnection>(0x7F000100 | host, broadcast.port));
  const Clock::time_point lastConnected = Clock::now();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    static constexpr std::string_view kStart = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ";
    for (size_t sent = 0; !stop.load(); ++sent) {
      const char byte = sent < kStart.size() ? kStart[sent] : 'a';
      for (auto& connection : dripping) connection->SendNow(std::string_view(&byte, 1));
      for (int tick = 0; tick < 10 && !stop.load(); ++tick)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A real player gets a picture while they hold their connections.
  ScratchFolder folder;
  Client viewer("ffmpeg -nostdin -v error -rw_timeout 5000000 -i " +
                    ShellQuote(broadcast.Url("http")) + " -frames:v 1 -f framemd5 -",
                folder.File("viewer.err"));
  const auto [status, out] = viewer.Wait();
  EXPECT_EQ(status, 0) << viewer.Errors();
  EXPECT_NE(out.find("\n0,"), std::string::npos) << out;
  // So does a client of the dripping ones' addresses.
  RawClient another(0x7F000101, broadcast.port);
  another.Get();
  EXPECT_NE(another.StatusLine().find(" 200 "), std::string::npos);

  // Not served because the others had gone: every dripping client is still
  // connected, and one address's silent ones hold no more than their share.
  EXPECT_EQ(CountEnded(dripping), 0u);
  EXPECT_GE(CountEnded(silent), silent.size() - NetworkSink::kMaxPendingPerAddress);

  // A request not complete 10 s after its accept is ended, however the
  // bytes trickle in; the silent ones go with it.
  const auto deadline = lastConnected + std::chrono::seconds(NetworkSink::kRequestDeadlineSeconds);
  EXPECT_TRUE(WaitUntilAllEnded(dripping, deadline + std::chrono::seconds(4)))
      << CountEnded(dripping) << " of " << dripping.size() << " ended";
  EXPECT_TRUE(WaitUntilAllEnded(silent, deadline + std::chrono::seconds(1)));
  stop.store(true);
  drip.join();
  // The streaming client is not held to the deadline: it streams on.
  const size_t before = plain.bytes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(plain.bytes.load(), before);
  EXPECT_FALSE(plain.ended.load());
}

TEST(NetworkSinkSlowClientsTest, TenClientsOfOneAddressStreamBesideItsSilentOnesAndLeaveAtOnce) {
  Broadcast broadcast(8.0);
  const size_t resting = kestrova::test::OpenSockets();
  {
    // Silent connections of the players' own address come first.
    Held silent;
    for (unsigned i = 0; i < NetworkSink::kMaxPendingPerAddress + 4; ++i)
      silent.push_back(std::make_unique<HeldConnection>(kLoopback, broadcast.port));
    std::vector<std::unique_ptr<RawClient>> players;
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      players.push_back(std::make_unique<RawClient>(kLoopback, broadcast.port));
      players.back()->Get();
      ASSERT_NE(players.back()->StatusLine().find(" 200 "), std::string::npos);
      players.back()->StartReading();
    }
    ASSERT_TRUE(broadcast.WaitForClients(10));
    RawClient eleventh(kLoopback, broadcast.port);
    eleventh.Get();
    EXPECT_NE(eleventh.StatusLine().find(" 503 "), std::string::npos);
    // A HEAD asks what a GET would get: no place is free.
    RawClient probe(kLoopback, broadcast.port);
    probe.Send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(probe.StatusLine().find(" 503 "), std::string::npos);
    EXPECT_EQ(broadcast.Clients(), 10u);
    for (auto& player : players) {
      const size_t before = player->bytes.load();
      EXPECT_FALSE(player->ended.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_GT(player->bytes.load(), before) << "each player still receives";
    }
  }
  // Every client has gone, streaming or not: the sockets are given back at
  // once, with no later connection to prompt it.
  const Clock::time_point left = Clock::now();
  while (kestrova::test::OpenSockets() != resting && Clock::now() < left + std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kestrova::test::OpenSockets(), resting);
  EXPECT_EQ(broadcast.Clients(), 0u);
}

// What a response's header says of it, and whatever followed the header.
struct HeadAnswer {
  std::string statusLine;
  std::string contentType;
  bool hasContentLength = false;
  std::string after;
};

HeadAnswer Ask(DWORD port, const std::string& request) {
  RawClient client(0x7F000003, port);
  client.Send(request);
  const std::string all = client.ReadToEnd(std::chrono::seconds(5));
  HeadAnswer answer;
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.statusLine = all.substr(0, all.find("\r\n"));
  answer.after = all.substr(end + 4);
  std::string head = all.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t type = head.find("\r\ncontent-type: ");
  if (type != std::string::npos) {
    const size_t from = type + 16;
    answer.contentType = all.substr(from, head.find("\r\n", from) - from);
  }
  answer.hasContentLength = head.find("\r\ncontent-length:") != std::string::npos;
  return answer;
}

TEST(NetworkSinkSlowClientsTest, HeadAnswersTheStatusAndTypeAGetWouldGetWithoutABody) {
  Broadcast broadcast(6.0);
  static constexpr char kMms[] =
      "User-Agent: NSPlayer/4.1.0.3856\r\n"
      "Pragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\n";
  struct Case {
    const char* path;
    std::string fields;
    const char* status;
    const char* type;
    bool streams;  // a GET would stream it, so it has no length
  } cases[] = {
      {"/", "", " 200 ", "video/x-ms-asf", true},
      {"/", std::string(kMms) + "Pragma: xPlayStrm=1\r\n", " 200 ", "application/x-mms-framed",
       true},
      {"/", kMms, " 200 ", "application/vnd.ms.wms-hdr.asfv1", false},
      {"/live.mjpg", "", " 200 ", "multipart/x-mixed-replace; boundary=", true},
      {"/", "Accept: text/html,*/*;q=0.8\r\n", " 200 ", "text/html; charset=utf-8", false},
      {"/status.json", "", " 200 ", "application/json; charset=utf-8", false},
      {"/favicon.ico", "", " 404 ", "text/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.fields);
    const HeadAnswer answer =
        Ask(broadcast.port, std::string("HEAD ") + c.path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.fields +
                                "\r\n");
    EXPECT_NE(answer.statusLine.find(c.status), std::string::npos) << answer.statusLine;
    EXPECT_EQ(answer.contentType.rfind(c.type, 0), 0u) << answer.contentType;
    EXPECT_EQ(answer.after, "") << "no body";
    if (c.streams) EXPECT_FALSE(answer.hasContentLength) << "a live stream has no length";
  }
  // Asking is not watching: no client was counted, no picture made.
  EXPECT_EQ(broadcast.Clients(), 0u);
  QWORD pictures = 0;
  ASSERT_EQ(KpNetworkSinkGetPicturesEncoded(broadcast.sink.Get(), &pictures), S_OK);
  EXPECT_EQ(pictures, 0u);

  // curl's own HEAD, as a player's probe.
  int status = -1;
  const std::string heard = kestrova::test::RunCommand(
      "curl -sS --head --max-time 10 " + ShellQuote(broadcast.Url("http")) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << heard;
  EXPECT_NE(heard.find("HTTP/1.1 200"), std::string::npos) << heard;
  EXPECT_NE(heard.find("Content-Type: video/x-ms-asf"), std::string::npos) << heard;

  // With nothing being written, a stream's HEAD gets the GET's 503; other
  // methods are still refused.
  ASSERT_EQ(broadcast.Finish(), S_OK);
  EXPECT_NE(Ask(broadcast.port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .statusLine.find(" 503 "),
            std::string::npos);
  const HeadAnswer put =
      Ask(broadcast.port, "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(put.statusLine.find(" 405 "), std::string::npos) << put.statusLine;
}

}  // namespace
}  // namespace kp
