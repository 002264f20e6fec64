// The network sink under clients that come and go while the writer's
// encoder thread adds packets, and a Close while clients stream: the
// clients' threads, the encoder thread and the control's calls meet in the
// sink's lock only.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/BroadcastSession.h"

namespace kp {
namespace {

using namespace kp::media_test;

TEST(NetworkSinkConcurrencyTest, ClientsComeAndGoWhileTheWriterStreams) {
  constexpr DWORD kMax = 3;
  Broadcast broadcast(4.0, "", kMax);
  std::atomic<bool> stop{false};
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (DWORD t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; !stop.load(); ++round) {
        RawClient client(0x7F000002 + t, broadcast.port);
        client.Get();
        const std::string status = client.StatusLine();
        if (status.find(" 200 ") != std::string::npos) {
          ++admitted;
          client.StartReading();
          std::this_thread::sleep_for(std::chrono::milliseconds(20 * ((round + t) % 5)));
        } else {
          EXPECT_NE(status.find(" 503 "), std::string::npos) << status;
          ++refused;
        }
      }
    });
  }
  ComPtr<IWMClientConnections> connections;
  ASSERT_EQ(broadcast.sink->QueryInterface(IID_IWMClientConnections,
                                           reinterpret_cast<void**>(connections.GetAddressOf())),
            S_OK);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < end) {
    DWORD count = 0;
    ASSERT_EQ(connections->GetClientCount(&count), S_OK);
    EXPECT_LE(count, kMax);
    for (DWORD i = 0; i < count; ++i) {
      WM_CLIENT_PROPERTIES properties{};
      const HRESULT hr = connections->GetClientProperties(i, &properties);
      // A client may leave between the two calls.
      if (hr == S_OK) {
        EXPECT_GE(properties.dwIPAddress, 0x7F000002u);
        EXPECT_LE(properties.dwIPAddress, 0x7F000007u);
      } else {
        EXPECT_EQ(hr, E_INVALIDARG);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(admitted.load(), 6);
  EXPECT_GT(refused.load(), 0);
  EXPECT_TRUE(broadcast.WaitForClients(0));
  EXPECT_EQ(broadcast.Finish(), S_OK);
}

TEST(NetworkSinkConcurrencyTest, ClientsThatLeaveWhileNothingIsWrittenLeaveTheList) {
  // The feed stops after half a second; writing goes on with nothing
  // written, so the clients' threads wait with no packet to send.
  Broadcast broadcast(0.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (DWORD host = 2; host <= 5; ++host) {
    clients.push_back(std::make_unique<RawClient>(0x7F000000 | host, broadcast.port));
    clients.back()->Get();
    ASSERT_NE(clients.back()->StatusLine().find(" 200 "), std::string::npos);
    clients.back()->StartReading();
  }
  ASSERT_TRUE(broadcast.WaitForClients(4));
  // They leave one after another while the control's thread reads the list.
  ComPtr<IWMClientConnections> connections;
  ASSERT_EQ(broadcast.sink->QueryInterface(IID_IWMClientConnections,
                                           reinterpret_cast<void**>(connections.GetAddressOf())),
            S_OK);
  std::atomic<bool> stop{false};
  std::thread leaving([&] {
    for (auto& client : clients) {
      client.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    stop.store(true);
  });
  while (!stop.load()) {
    DWORD count = 0;
    ASSERT_EQ(connections->GetClientCount(&count), S_OK);
    EXPECT_LE(count, 4u);
    WM_CLIENT_PROPERTIES properties{};
    const HRESULT hr = connections->GetClientProperties(0, &properties);
    EXPECT_TRUE(hr == S_OK || hr == E_INVALIDARG) << hr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  leaving.join();
  EXPECT_TRUE(broadcast.WaitForClients(0, std::chrono::seconds(3)));
  EXPECT_EQ(broadcast.Finish(), S_OK);
}

TEST(NetworkSinkConcurrencyTest, CloseWhileClientsStreamCutsThemOffAndWritingGoesOn) {
  Broadcast broadcast(3.0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (DWORD host = 2; host <= 5; ++host) {
    clients.push_back(std::make_unique<RawClient>(0x7F000000 | host, broadcast.port));
    clients.back()->Get();
    EXPECT_NE(clients.back()->StatusLine().find(" 200 "), std::string::npos);
  }
  ASSERT_TRUE(broadcast.WaitForClients(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(broadcast.sink->Close(), S_OK);
  EXPECT_EQ(broadcast.Clients(), 0u);
  for (auto& client : clients) EXPECT_TRUE(client->WaitForEnd(std::chrono::seconds(5)));
  // Open again on the same port while the writer still writes.
  DWORD port = broadcast.port;
  ASSERT_EQ(broadcast.sink->Open(&port), S_OK);
  RawClient again(0x7F000006, port);
  again.Get();
  EXPECT_NE(again.StatusLine().find(" 200 "), std::string::npos);
  EXPECT_EQ(broadcast.Finish(), S_OK);
  EXPECT_TRUE(again.WaitForEnd(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kp
