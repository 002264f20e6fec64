// The network sink's live view: frames offered beside the stream become
// the pictures browsers are shown, each encoded once, while someone
// watches, whatever the writer's encoder does meanwhile.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/BroadcastSession.h"
#include "support/Processes.h"

namespace kp {
namespace {

using namespace kp::media_test;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

constexpr QWORD k100ms = 1'000'000;

// The id of this process's thread of that name, once it has taken the
// name; 0 when none has within 5 s.
pid_t ThreadNamed(const std::string& name) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      if (line == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The distinct pictures among ffmpeg's framemd5 lines of stream 0.
std::set<std::string> Pictures(const std::string& framemd5) {
  std::set<std::string> sums;
  std::istringstream lines(framemd5);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0,", 0) == 0) sums.insert(line.substr(line.rfind(',') + 1));
  }
  return sums;
}

TEST(LivePicturesTest, ThePictureChangesWhileTheEncoderIsStarved) {
  // The writer is fed 800 x 600 frames back to back by a thread that shares
  // one processor with the encoder thread, which runs only when that one
  // does not: the encoder falls as far behind as it can. The frames offered
  // to the view meanwhile are what a browser is shown, one after another.
  OpenSink open;
  SessionFormat format{u"wmv2", u"800", u"600", u"1000000", 800, 600, 2, 44100, 16, {}};
  WriterSession session(format);
  ComPtr<IWMWriterAdvanced> advanced;
  ASSERT_EQ(session.writer->QueryInterface(IID_IWMWriterAdvanced,
                                           reinterpret_cast<void**>(advanced.GetAddressOf())),
            S_OK);
  ASSERT_EQ(advanced->AddSink(open.sink.Get()), S_OK);
  ASSERT_EQ(KpNetworkSinkSetFrameSize(open.sink.Get(), 800, 600), S_OK);
  ASSERT_EQ(session.writer->BeginWriting(), S_OK);
  const pid_t encoder = ThreadNamed("kp-wm-encoder");
  ASSERT_GT(encoder, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(encoder, sizeof one, &one), 0);
  const sched_param idle{};
  ASSERT_EQ(sched_setscheduler(encoder, SCHED_IDLE, &idle), 0);

  std::atomic<bool> stop{false};
  std::thread capture([&] {
    sched_setaffinity(0, sizeof one, &one);
    std::vector<BYTE> frame(session.FrameBytes());
    for (int i = 0; !stop.load(); ++i) {
      session.WriteFrame(i, static_cast<QWORD>(i) * k100ms);
      session.WriteSound(static_cast<QWORD>(i) * k100ms, 100);
      session.PaintFrame(i, frame.data());
      KpNetworkSinkOfferFrame(open.sink.Get(), frame.data(), session.FrameBytes());
    }
  });
  ScratchFolder folder;
  Client viewer("ffmpeg -v error -nostdin -rw_timeout 10000000 -f mpjpeg -i " +
                    ShellQuote("http://127.0.0.1:" + std::to_string(open.port) + "/live.mjpg") +
                    " -frames:v 6 -f framemd5 -",
                folder.File("viewer"));
  const auto [status, out] = viewer.Wait();
  const KpWriterQueueState queue = [&] {
    KpWriterQueueState state{};
    KpGetWriterQueueState(session.writer.Get(), &state);
    return state;
  }();
  stop.store(true);
  capture.join();
  EXPECT_EQ(status, 0) << viewer.Errors();
  EXPECT_EQ(Pictures(out).size(), 6u) << out;
  EXPECT_NE(out.find("#dimensions 0: 800x600"), std::string::npos) << out;
  EXPECT_GT(queue.droppedVideo, 0u) << "the encoder fell behind meanwhile";
  EXPECT_EQ(session.writer->EndWriting(), S_OK);
}

TEST(LivePicturesTest, FramesAreEncodedOnlyWhileSomeoneWatchesAndOnlyWhileTheStreamIsLive) {
  OpenSink open;
  WriterSession session;
  ComPtr<IWMWriterAdvanced> advanced;
  ASSERT_EQ(session.writer->QueryInterface(IID_IWMWriterAdvanced,
                                           reinterpret_cast<void**>(advanced.GetAddressOf())),
            S_OK);
  ASSERT_EQ(advanced->AddSink(open.sink.Get()), S_OK);
  // Sizes that are no picture's are refused; a frame of another length is
  // dropped.
  EXPECT_EQ(KpNetworkSinkSetFrameSize(open.sink.Get(), 0, 480), E_INVALIDARG);
  EXPECT_EQ(KpNetworkSinkSetFrameSize(open.sink.Get(), 640, -1), E_INVALIDARG);
  EXPECT_EQ(KpNetworkSinkSetFrameSize(open.sink.Get(), 1 << 20, 1 << 20), E_OUTOFMEMORY);
  ASSERT_EQ(KpNetworkSinkSetFrameSize(open.sink.Get(), 640, 480), S_OK);
  std::vector<BYTE> frame(session.FrameBytes());
  session.PaintFrame(1, frame.data());
  EXPECT_EQ(KpNetworkSinkOfferFrame(open.sink.Get(), nullptr, 0), E_POINTER);
  const auto offer = [&](int index) {
    session.PaintFrame(index, frame.data());
    EXPECT_EQ(KpNetworkSinkOfferFrame(open.sink.Get(), frame.data(), session.FrameBytes()), S_OK);
  };
  const auto encoded = [&] {
    QWORD count = 0;
    EXPECT_EQ(KpNetworkSinkGetPicturesEncoded(open.sink.Get(), &count), S_OK);
    return count;
  };
  offer(1);  // nothing is live yet
  ASSERT_EQ(session.writer->BeginWriting(), S_OK);
  for (int i = 0; i < 10; ++i) {
    offer(i);
    KpNetworkSinkOfferFrame(open.sink.Get(), frame.data(), session.FrameBytes() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(encoded(), 0u) << "nobody watches";
  // The status still tells the frames' size.
  RawClient status(kLoopback, open.port);
  status.Send("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string answer = status.ReadToEnd(std::chrono::seconds(5));
  EXPECT_NE(answer.find("\"width\":640"), std::string::npos) << answer;

  // A browser: a new picture for each frame offered while it reads.
  RawClient browser(kLoopback, open.port);
  browser.Send("GET /live.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(browser.StatusLine().find(" 200 "), std::string::npos);
  ASSERT_TRUE(open.WaitForClients(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 10; encoded() < 3 && std::chrono::steady_clock::now() < until; ++i) {
    offer(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(encoded(), 3u);
  // Each offered frame is encoded at most once.
  const QWORD before = encoded();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(encoded(), before);

  // Once the stream has ended nothing more is taken.
  ASSERT_EQ(session.writer->EndWriting(), S_OK);
  offer(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(encoded(), before);
}

}  // namespace
}  // namespace kp
