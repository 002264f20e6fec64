// `kestrova broadcast` tells each change of its client list as a user
// watching it sees it: successive clients, each arriving as the one before
// leaves, as players or curl run one after another do, give a `clients:`
// line naming each new client, and the last one's leaving gives
// `clients: 0`.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/BroadcastSession.h"
#include "support/Loopback.h"
#include "support/Processes.h"
#include "tools/HostProcess.h"

namespace kestrova {
namespace {

// The host's `clients:` lines so far.
std::vector<std::string> ClientLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("clients:", 0) == 0) lines.push_back(line);
  return lines;
}

TEST(HostBroadcastClients, EachConnectAndEachDropOfSuccessiveClientsIsPrinted) {
  test::ScratchFolder folder;
  const uint16_t port = test::FreePort();
  const std::string portText = std::to_string(port);
  test::HostProcess host(std::string("env -u DISPLAY ") + KESTROVA_HOST_PATH +
                             " broadcast --seconds 60 --listen 127.0.0.1 --port " + portText +
                             " --fake-devices pattern",
                         folder.File("err"));
  ASSERT_TRUE(host.AwaitLine("broadcasting on http://127.0.0.1:" + portText + "/",
                             std::chrono::seconds(30)))
      << host.Output() << host.Errors();

  // Four clients from addresses of their own, each staying 2.5 s, the next
  // connecting as soon as the one before has closed: a leaving and the
  // next arrival often fall between the same two polls of the list.
  const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (size_t k = 0; k < addresses.size(); ++k) {
    kp::media_test::RawClient client(0x7F000002 + static_cast<DWORD>(k), port);
    client.Get();
    ASSERT_NE(client.StatusLine().find(" 200 "), std::string::npos) << addresses[k];
    client.StartReading();
    // The host names it within a poll or two.
    ASSERT_TRUE(host.AwaitLine("clients: 1: " + addresses[k], std::chrono::seconds(3)))
        << host.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(host.AwaitLine("clients: 0", std::chrono::seconds(3))) << host.Output();

  // Every line is a change, in order: each client's arrival, its leaving
  // either a line of its own or seen in the next arrival's line, which no
  // longer lists it, and the last one's leaving.
  const std::vector<std::string> lines = ClientLines(host.Output());
  std::vector<std::string> arrivals;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    if (i > 0) EXPECT_NE(lines[i], lines[i - 1]) << "a line that tells no change";
    if (lines[i] != "clients: 0") arrivals.push_back(lines[i]);
  }
  std::vector<std::string> expected;
  for (const std::string& address : addresses) expected.push_back("clients: 1: " + address);
  EXPECT_EQ(arrivals, expected) << host.Output();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "clients: 0");

  host.Terminate();
  EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 130) << host.Errors();
}

}  // namespace
}  // namespace kestrova
