// The writer's network sink: a writer broadcasting on 127.0.0.1, fed in
// real time, played by ffmpeg over http:// and mmsh:// (from the start and
// late), ten clients from addresses of their own and an eleventh refused,
// a client that stops reading, requests too large or never sent, the port
// and the host URL, and the writer's sink calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComObject.h"
#include "platform/media/BroadcastSession.h"
#include "support/Processes.h"

namespace kp {
namespace {

using namespace kp::media_test;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

constexpr HRESULT kAddressInUse = MakeHResult(0x80072740u);

TEST(NetworkSinkTest, HttpAndMmshClientsEachDecodeFiveSecondsOfPictureAndSound) {
  ScratchFolder folder;
  const std::string file = folder.File("also.wmv");
  // A file named too: the file and the sink both get the stream.
  Broadcast broadcast(7.0, file);
  std::vector<std::pair<std::string, Client>> clients;
  for (const char* scheme : {"http", "mmsh"})
    clients.emplace_back(scheme, Client(DecodeCommand(broadcast.Url(scheme), "-t 5"),
                                        folder.File(std::string(scheme) + ".err")));
  // The stream's end after 7 s ends any client still waiting.
  ASSERT_EQ(broadcast.Finish(), S_OK);
  for (auto& [scheme, client] : clients) {
    SCOPED_TRACE(scheme);
    const auto [status, out] = client.Wait();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(client.Errors(), "");
    const Decoded decoded = ReadFrameMd5(out);
    EXPECT_GE(decoded.videoFrames, 49) << "5 s at 10 frames a second";
    EXPECT_GE(decoded.soundSeconds, 4.9);
  }
  int status = -1;
  EXPECT_EQ(DecodeErrors(file, &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(ProbePackets(file, "v:0").End(), 7.0, 0.2);
}

TEST(NetworkSinkTest, ClientsThatJoinLateStartAtAKeyFrame) {
  ScratchFolder folder;
  Broadcast broadcast(7.0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<std::pair<std::string, Client>> clients;
  for (const char* scheme : {"http", "mmsh"}) {
    const std::string copy = folder.File(std::string(scheme) + ".asf");
    clients.emplace_back(copy,
                         Client("ffmpeg -nostdin -v error -i " + ShellQuote(broadcast.Url(scheme)) +
                                    " -t 3 -c copy -copyinkf -f asf " + ShellQuote(copy),
                                folder.File(std::string(scheme) + ".err")));
  }
  ASSERT_EQ(broadcast.Finish(), S_OK);
  for (auto& [copy, client] : clients) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(client.Wait().first, 0);
    EXPECT_EQ(client.Errors(), "");
    // What the client got decodes from its first picture, a key frame.
    const ProbedPackets video = ProbePackets(copy, "v:0");
    ASSERT_GE(video.pts.size(), 25u);
    EXPECT_TRUE(video.keys.front());
    int status = -1;
    EXPECT_EQ(DecodeErrors(copy, &status), "");
    EXPECT_EQ(status, 0);
    // The first frame's own picture: the frame index the test pattern
    // paints into the red channel shows the client started 2-3 s in.
    const std::vector<uint8_t> first = kestrova::test::DecodeFrameBgr(copy, 0);
    ASSERT_FALSE(first.empty());
    const int index = (first[2] + 4) / 8;
    EXPECT_GE(index, 15);
    EXPECT_LE(index, 35);
  }
}

TEST(NetworkSinkTest, ListsTenClientsByAddressAndRefusesTheEleventh) {
  Broadcast broadcast(5.0);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::pair<DWORD, DWORD>> expected;
  for (DWORD host = 2; host <= 11; ++host) {
    clients.push_back(std::make_unique<RawClient>(0x7F000000 | host, broadcast.port));
    clients.back()->Get();
    EXPECT_NE(clients.back()->StatusLine().find(" 200 "), std::string::npos) << host;
    clients.back()->StartReading();
    expected.insert({0x7F000000 | host, clients.back()->localPort});
  }
  ASSERT_TRUE(broadcast.WaitForClients(10));

  ComPtr<IWMClientConnections> connections;
  ASSERT_EQ(broadcast.sink->QueryInterface(IID_IWMClientConnections,
                                           reinterpret_cast<void**>(connections.GetAddressOf())),
            S_OK);
  std::set<std::pair<DWORD, DWORD>> listed;
  for (DWORD i = 0; i < 10; ++i) {
    WM_CLIENT_PROPERTIES properties{};
    ASSERT_EQ(connections->GetClientProperties(i, &properties), S_OK);
    listed.insert({properties.dwIPAddress, properties.dwPort});
  }
  EXPECT_EQ(listed, expected);
  WM_CLIENT_PROPERTIES beyond{};
  EXPECT_EQ(connections->GetClientProperties(10, &beyond), E_INVALIDARG);

  RawClient eleventh(0x7F00000C, broadcast.port);
  eleventh.Get();
  EXPECT_NE(eleventh.StatusLine().find(" 503 "), std::string::npos);
  // An MMS describe request is answered with the header and not counted.
  RawClient describe(0x7F00000D, broadcast.port);
  describe.Send(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
      "Pragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\n\r\n");
  EXPECT_NE(describe.StatusLine().find(" 200 "), std::string::npos);
  EXPECT_EQ(broadcast.Clients(), 10u);
  EXPECT_TRUE(describe.WaitForEnd(std::chrono::seconds(5)));

  // One leaves: its place is free for the next.
  clients.front().reset();
  ASSERT_TRUE(broadcast.WaitForClients(9));
  RawClient next(0x7F00000E, broadcast.port);
  next.Get();
  EXPECT_NE(next.StatusLine().find(" 200 "), std::string::npos);
  EXPECT_TRUE(broadcast.WaitForClients(10));
}

TEST(NetworkSinkTest, DropsAClientThatStopsReadingWhileAnotherKeepsReceiving) {
  Broadcast broadcast(18.0);
  // A small receive buffer: the client's stall shows at the server soon.
  RawClient stalled(0x7F000002, broadcast.port, 4096);
  stalled.Get();
  ASSERT_NE(stalled.StatusLine().find(" 200 "), std::string::npos);
  RawClient reading(0x7F000003, broadcast.port);
  reading.Get();
  ASSERT_NE(reading.StatusLine().find(" 200 "), std::string::npos);
  reading.StartReading();
  ASSERT_TRUE(broadcast.WaitForClients(2));

  // A stall of a few seconds is waited out; one of more than about 5 s is not.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(broadcast.Clients(), 2u);
  ASSERT_TRUE(broadcast.WaitForClients(1, std::chrono::seconds(7)));
  ComPtr<IWMClientConnections> connections;
  ASSERT_EQ(broadcast.sink->QueryInterface(IID_IWMClientConnections,
                                           reinterpret_cast<void**>(connections.GetAddressOf())),
            S_OK);
  WM_CLIENT_PROPERTIES left{};
  ASSERT_EQ(connections->GetClientProperties(0, &left), S_OK);
  EXPECT_EQ(left.dwIPAddress, 0x7F000003u);

  const size_t before = reading.bytes.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_GT(reading.bytes.load(), before) << "the reading client still receives";
  EXPECT_FALSE(reading.ended.load());
  EXPECT_TRUE(stalled.WaitForEnd(std::chrono::seconds(5))) << "the stalled client is cut off";
}

TEST(NetworkSinkTest, EachClientThatLeavesIsUnlistedAndItsSocketClosedAtOnce) {
  Broadcast broadcast(8.0);
  const size_t before = kestrova::test::OpenSockets();
  // Successive clients, each alone: the list shows each while it reads,
  // and once it has gone, the list is empty and the server's end of its
  // connection is closed, with no later connection to prompt either.
  for (DWORD host = 2; host <= 4; ++host) {
    SCOPED_TRACE(host);
    {
      RawClient client(0x7F000000 | host, broadcast.port);
      client.Get();
      ASSERT_NE(client.StatusLine().find(" 200 "), std::string::npos);
      client.StartReading();
      ASSERT_TRUE(broadcast.WaitForClients(1));
      WM_CLIENT_PROPERTIES listed{};
      ComPtr<IWMClientConnections> connections;
      ASSERT_EQ(broadcast.sink->QueryInterface(
                    IID_IWMClientConnections, reinterpret_cast<void**>(connections.GetAddressOf())),
                S_OK);
      ASSERT_EQ(connections->GetClientProperties(0, &listed), S_OK);
      EXPECT_EQ(listed.dwIPAddress, 0x7F000000 | host);
      EXPECT_EQ(listed.dwPort, client.localPort);
      EXPECT_EQ(kestrova::test::OpenSockets(), before + 2) << "the client's and the server's ends";
    }
    ASSERT_TRUE(broadcast.WaitForClients(0, std::chrono::seconds(3)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (kestrova::test::OpenSockets() != before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(kestrova::test::OpenSockets(), before)
        << "the finished connection's socket is still held";
  }
}

TEST(NetworkSinkTest, RefusesAnOversizedRequestAndClosesConnectionsThatSendNothing) {
  OpenSink sink;
  // Sent at once, so that both wait out the timeout together.
  RawClient silent(0x7F000002, sink.port);
  RawClient partial(0x7F000003, sink.port);
  partial.Send("GET / HTTP/1.1\r\nHost: 127.");

  RawClient oversized(0x7F000004, sink.port);
  oversized.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(9 * 1024, 'a') +
                 "\r\n\r\n");
  const std::string refusal = oversized.StatusLine();
  EXPECT_EQ(refusal, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(oversized.WaitForEnd(std::chrono::seconds(5)));

  // Requests of ordinary size are answered: a GET with 503 (nothing is
  // being written), other methods and garbage with refusals of their own.
  struct Case {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", " 503 "},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd", " 405 "},
      {"\x01\x02\x03 \xff\r\n\r\n", " 400 "},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBroken header line\r\n\r\n", " 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(0x7F000005, sink.port);
    client.Send(c.request);
    EXPECT_NE(client.StatusLine().find(c.status), std::string::npos);
  }

  EXPECT_TRUE(silent.WaitForEnd(std::chrono::seconds(15)));
  EXPECT_TRUE(partial.WaitForEnd(std::chrono::seconds(5)));
  EXPECT_EQ(sink.Clients(), 0u);
}

TEST(NetworkSinkTest, OpenRefusesAPortInUseAndCloseReleasesItAtOnce) {
  OpenSink first;
  ComPtr<IWMWriterNetworkSink> second;
  ASSERT_EQ(WMCreateWriterNetworkSink(second.GetAddressOf()), S_OK);
  ASSERT_EQ(KpNetworkSinkSetListenAddress(second.Get(), kLoopback), S_OK);
  DWORD port = first.port;
  EXPECT_EQ(second->Open(&port), kAddressInUse);

  // A socket of another program on the port refuses it too.
  kestrova::test::PortHolder other;
  ASSERT_NE(other.port, 0);
  DWORD taken = other.port;
  EXPECT_EQ(second->Open(&taken), kAddressInUse);
  other.Release();

  // Close with a client connected: the port is free at once, the client
  // is cut off.
  RawClient client(0x7F000002, first.port);
  client.Get();
  EXPECT_NE(client.StatusLine().find(" 503 "), std::string::npos);
  ASSERT_EQ(first.sink->Close(), S_OK);
  EXPECT_TRUE(client.WaitForEnd(std::chrono::seconds(5)));
  EXPECT_EQ(second->Open(&port), S_OK);
  EXPECT_EQ(port, first.port);
  EXPECT_EQ(second->Open(&port), E_UNEXPECTED) << "already open";
  EXPECT_EQ(second->Close(), S_OK);
  EXPECT_EQ(first.sink->Open(&port), S_OK) << "and again";
}

TEST(NetworkSinkTest, GetHostUrlIsLengthThenBuffer) {
  ComPtr<IWMWriterNetworkSink> sink;
  ASSERT_EQ(WMCreateWriterNetworkSink(sink.GetAddressOf()), S_OK);
  DWORD length = 0;
  EXPECT_EQ(sink->GetHostURL(nullptr, &length), E_UNEXPECTED) << "not open";
  EXPECT_EQ(KpNetworkSinkSetListenAddress(sink.Get(), kLoopback), S_OK);
  DWORD port = 0;
  ASSERT_EQ(sink->Open(&port), S_OK);
  EXPECT_EQ(KpNetworkSinkSetListenAddress(sink.Get(), kLoopback), E_UNEXPECTED) << "open";

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string url = "http://" + std::string(host) + ":" + std::to_string(port);
  EXPECT_EQ(sink->GetHostURL(nullptr, nullptr), E_POINTER);
  ASSERT_EQ(sink->GetHostURL(nullptr, &length), S_OK);
  EXPECT_EQ(length, url.size() + 1);
  std::u16string text(length, u'#');
  DWORD shortLength = length - 1;
  EXPECT_EQ(sink->GetHostURL(text.data(), &shortLength), E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(shortLength, length);
  EXPECT_EQ(text, std::u16string(length, u'#')) << "nothing written";
  ASSERT_EQ(sink->GetHostURL(text.data(), &length), S_OK);
  EXPECT_EQ(text, std::u16string(url.begin(), url.end()) + u'\0');
  ASSERT_EQ(sink->Close(), S_OK);
  EXPECT_EQ(sink->GetHostURL(nullptr, &length), E_UNEXPECTED);
}

// An IWMWriterSink the media runtime did not make.
class ForeignSink final : public ComObject<ForeignSink, IWMWriterSink> {
 public:
  static std::span<const InterfaceEntry> InterfaceTable() {
    static constexpr InterfaceEntry table[] = {
        InterfaceEntryFor<ForeignSink, IWMWriterSink>(IID_IWMWriterSink)};
    return table;
  }
  void DestroyOnFinalRelease() { delete this; }
};

TEST(NetworkSinkTest, WriterTakesSinksOnlyWhileConfigured) {
  WriterSession session;
  ComPtr<IWMWriterAdvanced> advanced;
  ASSERT_EQ(session.writer->QueryInterface(IID_IWMWriterAdvanced,
                                           reinterpret_cast<void**>(advanced.GetAddressOf())),
            S_OK);
  ComPtr<IWMWriterNetworkSink> sink;
  ASSERT_EQ(WMCreateWriterNetworkSink(sink.GetAddressOf()), S_OK);
  ComPtr<IWMWriterSink> foreign = ComPtr<IWMWriterSink>::Adopt(new ForeignSink());

  EXPECT_EQ(advanced->AddSink(nullptr), E_POINTER);
  EXPECT_EQ(advanced->AddSink(foreign.Get()), E_INVALIDARG);
  EXPECT_EQ(advanced->RemoveSink(sink.Get()), E_INVALIDARG) << "not attached";
  EXPECT_EQ(advanced->SetSyncTolerance(3000), S_OK);
  EXPECT_EQ(session.writer->BeginWriting(), E_UNEXPECTED) << "neither a file nor a sink";

  ASSERT_EQ(advanced->AddSink(sink.Get()), S_OK);
  ASSERT_EQ(advanced->AddSink(sink.Get()), S_OK) << "once is kept";
  ASSERT_EQ(session.writer->BeginWriting(), S_OK) << "a sink needs no file name";
  EXPECT_EQ(advanced->AddSink(sink.Get()), E_UNEXPECTED);
  EXPECT_EQ(advanced->RemoveSink(sink.Get()), E_UNEXPECTED);
  EXPECT_EQ(session.WriteFrame(0, 0), S_OK);
  EXPECT_EQ(session.WriteSound(0, 100), S_OK);
  ASSERT_EQ(session.writer->EndWriting(), S_OK);

  EXPECT_EQ(advanced->RemoveSink(sink.Get()), S_OK);
  EXPECT_EQ(advanced->RemoveSink(sink.Get()), E_INVALIDARG) << "attached once";
  EXPECT_EQ(session.writer->BeginWriting(), E_UNEXPECTED) << "detached";
}

TEST(NetworkSinkTest, EndWritingEndsEveryClientsStream) {
  ScratchFolder folder;
  Broadcast broadcast(3.0);
  RawClient plain(0x7F000002, broadcast.port);
  plain.Get();
  ASSERT_NE(plain.StatusLine().find(" 200 "), std::string::npos);
  // ffmpeg's mmsh client reports the end chunk as the stream's end.
  const std::string copy = folder.File("mmsh.asf");
  Client mmsh("ffmpeg -nostdin -v error -i " + ShellQuote(broadcast.Url("mmsh")) +
                  " -c copy -f asf " + ShellQuote(copy),
              folder.File("mmsh.err"));
  ASSERT_TRUE(broadcast.WaitForClients(2));
  ASSERT_EQ(broadcast.Finish(), S_OK);
  EXPECT_TRUE(plain.WaitForEnd(std::chrono::seconds(5)));
  mmsh.Wait();
  EXPECT_NE(mmsh.Errors().find("Stream ended"), std::string::npos) << mmsh.Errors();
  EXPECT_TRUE(broadcast.WaitForClients(0));
  int status = -1;
  EXPECT_EQ(DecodeErrors(copy, &status), "");
  EXPECT_GE(ProbePackets(copy, "v:0").pts.size(), 20u);
}

}  // namespace
}  // namespace kp

namespace kp {
namespace {

TEST(NetworkSinkTest, BrowsersGetAPageAndTheLivePictureEncodedOncePerFrame) {
  Broadcast broadcast(6.0);
  const std::string base = "http://127.0.0.1:" + std::to_string(broadcast.port);
  // A browser asking for / gets the page that shows the picture; a player
  // asking for / still gets the stream.
  RawClient browser(kLoopback, broadcast.port);
  browser.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html,*/*;q=0.8\r\n\r\n");
  EXPECT_NE(browser.StatusLine().find(" 200 "), std::string::npos);
  const std::string page = browser.ReadToEnd(std::chrono::seconds(5));
  EXPECT_NE(page.find("text/html"), std::string::npos) << page;
  EXPECT_NE(page.find("<img src=\"/live.mjpg\""), std::string::npos) << page;

  // The icon a browser asks for beside the page is no stream.
  RawClient icon(kLoopback, broadcast.port);
  icon.Send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: image/*\r\n\r\n");
  EXPECT_NE(icon.StatusLine().find(" 404 "), std::string::npos);
  EXPECT_EQ(broadcast.Clients(), 0u);

  // Before anyone watches, nothing is encoded.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  QWORD before = 0;
  ASSERT_EQ(KpNetworkSinkGetPicturesEncoded(broadcast.sink.Get(), &before), S_OK);
  EXPECT_EQ(before, 0u);

  // Three viewers: ffmpeg reads ten pictures from each as Motion JPEG.
  ScratchFolder folder;
  std::vector<std::unique_ptr<Client>> viewers;
  for (int k = 0; k < 3; ++k) {
    viewers.push_back(
        std::make_unique<Client>("ffmpeg -v error -nostdin -rw_timeout 10000000 -f mpjpeg -i " +
                                     base + "/live.mjpg -frames:v 10 -f framemd5 -",
                                 folder.File("viewer" + std::to_string(k))));
  }
  ASSERT_TRUE(broadcast.WaitForClients(3));
  const auto watched = std::chrono::steady_clock::now();
  for (auto& viewer : viewers) {
    const auto [status, out] = viewer->Wait();
    EXPECT_EQ(status, 0) << viewer->Errors();
    EXPECT_EQ(viewer->Errors(), "");
    size_t frames = 0;
    for (size_t at = out.find("\n0,"); at != std::string::npos; at = out.find("\n0,", at + 1))
      ++frames;
    EXPECT_EQ(frames, 10u) << out;
    // Whole frames of the captured size.
    EXPECT_NE(out.find("#dimensions 0: 640x480"), std::string::npos) << out;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - watched).count();
  // One picture a frame, at 10 frames a second, not one per viewer.
  QWORD encoded = 0;
  ASSERT_EQ(KpNetworkSinkGetPicturesEncoded(broadcast.sink.Get(), &encoded), S_OK);
  EXPECT_GE(encoded, 10u);
  EXPECT_LE(static_cast<double>(encoded), seconds * 10 + 3) << seconds;

  // The picture stands as it was captured: rows came bottom-up, with the
  // green channel counting the stored rows, so the top of the picture is
  // green 479 & 255 = 223 falling by one a row, and the red channel is the
  // frame's index times 8 all over.
  int status = -1;
  const std::string raw = kestrova::test::RunCommand(
      "ffmpeg -v error -nostdin -rw_timeout 10000000 -f mpjpeg -i " + base +
          "/live.mjpg -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(raw.size(), 640u * 480u * 3u);
  const auto meanGreen = [&raw](int row) {
    long sum = 0;
    for (int x = 0; x < 640; ++x) sum += static_cast<uint8_t>(raw[(row * 640 + x) * 3 + 1]);
    return static_cast<double>(sum) / 640;
  };
  for (const int row : {8, 100, 200, 300, 460}) {
    SCOPED_TRACE(row);
    EXPECT_NEAR(meanGreen(row), (479 - row) & 255, 6);
  }

  EXPECT_EQ(KpNetworkSinkSetJpegQuality(broadcast.sink.Get(), 101), E_INVALIDARG);
  EXPECT_EQ(KpNetworkSinkSetJpegQuality(broadcast.sink.Get(), 30), S_OK);
}

}  // namespace
}  // namespace kp
