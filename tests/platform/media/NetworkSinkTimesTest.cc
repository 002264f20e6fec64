// The times each client of the network sink gets: a client that joins late
// sees the broadcast's packets with their send and presentation times
// counted from its own first packet, so that its stream begins at 0 like
// that of a client there from the start; everything else in the packets is
// the broadcast's, byte for byte. The packets are read here with a parser of
// the test's own, from the ASF data packet layout, not the sink's.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/BroadcastSession.h"

namespace kp {
namespace {

using namespace kp::media_test;

uint32_t Le(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

size_t Width(unsigned type) { return type == 3 ? 4 : type; }

// One data packet: its bytes, and the offsets of its 32-bit times (the send
// time first, then each payload's presentation time).
struct DataPacket {
  std::string bytes;
  std::vector<size_t> times;
  uint32_t Time(size_t k) const { return Le(bytes, times[k], 4); }
  // The packet with its times zeroed: what must be the same for every client.
  std::string Timeless() const {
    std::string copy = bytes;
    for (const size_t at : times) copy.replace(at, 4, 4, '\0');
    return copy;
  }
};

// Where a packet's times lie; nothing when it cannot be read.
std::optional<std::vector<size_t>> TimesOf(const std::string& p) {
  size_t at = (static_cast<uint8_t>(p[0]) & 0x80) != 0 ? 1 + (p[0] & 0x0F) : 0;
  const auto need = [&](size_t n) { return at + n <= p.size(); };
  if (!need(2)) return std::nullopt;
  const unsigned lengthFlags = static_cast<uint8_t>(p[at]);
  const unsigned propertyFlags = static_cast<uint8_t>(p[at + 1]);
  at += 2;
  at +=
      Width((lengthFlags >> 5) & 3) + Width((lengthFlags >> 1) & 3) + Width((lengthFlags >> 3) & 3);
  std::vector<size_t> times{at};
  at += 6;  // send time, duration
  const bool multiple = (lengthFlags & 1) != 0;
  unsigned payloads = 1;
  unsigned lengthType = 0;
  if (multiple) {
    if (!need(1)) return std::nullopt;
    payloads = static_cast<uint8_t>(p[at]) & 0x3F;
    lengthType = (static_cast<uint8_t>(p[at]) >> 6) & 3;
    ++at;
  }
  for (unsigned i = 0; i < payloads; ++i) {
    at += 1 + Width((propertyFlags >> 4) & 3) + Width((propertyFlags >> 2) & 3);
    const size_t replicatedWidth = Width(propertyFlags & 3);
    if (!need(replicatedWidth)) return std::nullopt;
    const uint32_t replicated = Le(p, at, replicatedWidth);
    at += replicatedWidth;
    if (replicated < 8 || !need(replicated)) return std::nullopt;  // the muxer writes 8
    times.push_back(at + 4);
    at += replicated;
    if (!multiple) break;
    const size_t lengthWidth = Width(lengthType);
    if (!need(lengthWidth)) return std::nullopt;
    at += lengthWidth + Le(p, at, lengthWidth);
    if (at > p.size()) return std::nullopt;
  }
  return times;
}

// The data packets of a plain ASF stream as a client received it (the HTTP
// response's header included); none when the stream cannot be read.
std::vector<DataPacket> DataPackets(const std::string& response) {
  std::vector<DataPacket> packets;
  const size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos) return packets;
  const std::string asf = response.substr(body + 4);
  // The header object: its size, then its objects; the File Properties
  // object (GUID 8CABDCA1-A947-11CF-8EE4-00C00C205365) gives the packet size.
  static const uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                              0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  if (asf.size() < 30) return packets;
  const size_t headerSize = Le(asf, 16, 4);
  size_t packetSize = 0;
  for (size_t at = 30; at + 24 <= headerSize && at + 24 <= asf.size();) {
    const size_t size = Le(asf, at + 16, 4);
    if (size < 24) break;
    if (std::memcmp(asf.data() + at, kFileProperties, 16) == 0 && at + 96 <= asf.size())
      packetSize = Le(asf, at + 24 + 68, 4);  // the minimum data packet size
    at += size;
  }
  if (packetSize == 0) return packets;
  // The data object's own 50 bytes, then the packets.
  for (size_t at = headerSize + 50; at + packetSize <= asf.size(); at += packetSize) {
    DataPacket packet;
    packet.bytes = asf.substr(at, packetSize);
    const auto times = TimesOf(packet.bytes);
    if (!times) return {};
    packet.times = *times;
    packets.push_back(std::move(packet));
  }
  return packets;
}

TEST(NetworkSinkTimesTest, ALateClientsTimesCountFromItsOwnFirstPacket) {
  Broadcast broadcast(7.0);
  RawClient early(0x7F000002, broadcast.port);
  early.Get();
  auto earlyStream = std::async(std::launch::async,
                                [&early] { return early.ReadToEnd(std::chrono::seconds(20)); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  RawClient late(0x7F000003, broadcast.port);
  late.Get();
  auto lateStream =
      std::async(std::launch::async, [&late] { return late.ReadToEnd(std::chrono::seconds(20)); });
  ASSERT_EQ(broadcast.Finish(), S_OK);
  const std::vector<DataPacket> all = DataPackets(earlyStream.get());
  const std::vector<DataPacket> joined = DataPackets(lateStream.get());
  ASSERT_GE(all.size(), 40u);
  ASSERT_GE(joined.size(), 20u);

  // The client that was there from the start gets the broadcast's own
  // times, which begin at 0.
  EXPECT_EQ(all.front().Time(0), 0u);
  // The late client's first packet is one of the broadcast's, a key frame's
  // about 2 s in; its send time is 0 for that client.
  size_t first = 0;
  while (first < all.size() && all[first].Timeless() != joined.front().Timeless()) ++first;
  ASSERT_LT(first, all.size()) << "the late client's first packet is not the broadcast's";
  const uint32_t base = all[first].Time(0);
  EXPECT_GE(base, 1000u) << "it joined 3 s in";
  EXPECT_EQ(joined.front().Time(0), 0u);
  // Every later packet is the broadcast's, in order, each time less the base.
  for (size_t k = 0; k < joined.size() && first + k < all.size(); ++k) {
    SCOPED_TRACE(k);
    const DataPacket& ours = joined[k];
    const DataPacket& theirs = all[first + k];
    ASSERT_EQ(ours.Timeless(), theirs.Timeless());
    ASSERT_EQ(ours.times, theirs.times);
    for (size_t t = 0; t < ours.times.size(); ++t) {
      ASSERT_GE(theirs.Time(t), base);
      EXPECT_EQ(ours.Time(t), theirs.Time(t) - base);
    }
  }
}

}  // namespace
}  // namespace kp
