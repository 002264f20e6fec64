// The live side of a writing session: the `asf_stream` muxer's output,
// which frames the stream as MMS-over-HTTP chunks (`$H` with the header,
// a `$D` for each data packet of the muxer's fixed packet size, `$E` at the
// end), taken apart and handed to the writer's network sinks: the header
// once, then each packet with whether it begins a key frame of the video
// stream, then the end.
//
// A packet begins a key frame when one of its payloads is the first piece
// (offset 0 into its media object) of a media object of the video stream
// whose stream-number byte carries the key-frame bit (0x80). The payload
// parsing information is read as the packet's own flags say, so the field
// sizes the muxer picks do not matter; a packet that cannot be read is
// passed on as not beginning one, with its times unknown. The same reading
// finds where the packet's send time and its payloads' presentation times
// lie, so that the sinks can give each client times of its own.
//
// One thread at a time: the writer's encoder thread. Internal to the
// platform.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/media/NetworkSink.h"

namespace kp::media {

// What the sinks need to know of an ASF data packet: whether it holds the
// start of a key frame of stream `videoStream` (1-127), and where its send
// time and its payloads' presentation times lie (known only when every
// payload could be read, and a compressed payload's time is 4 bytes wide).
struct AsfPacketInfo {
  bool beginsKeyFrame = false;
  NetworkSink::PacketTimes times;
};
AsfPacketInfo ReadAsfPacket(std::span<const uint8_t> packet, int videoStream);

class LiveAsfFeed {
 public:
  // The sinks stay the caller's (the writer holds them while writing).
  LiveAsfFeed(std::vector<NetworkSink*> sinks, int videoStream);
  // Bytes as the muxer writes them. Its data packets are gathered until
  // Flush, so that the sinks take the packets of one sample together.
  void Write(const uint8_t* data, int length);
  // Hands the data packets gathered so far to the sinks: after each sample
  // the muxer was given.
  void Flush();
  // Ends the stream for every sink (once; also without a `$E`).
  void End();
  // A raw frame (bottom-up 24-bit rows), for the sinks' picture clients.
  void Picture(const uint8_t* frame, int width, int height, uint32_t stride);

 private:
  void Chunk(uint8_t type, size_t at, size_t length);
  // Flush's handing over, keeping the bytes.
  void HandOver();

  std::vector<NetworkSink*> sinks_;
  int videoStream_ = 0;
  // What the muxer wrote since the last Flush: whole chunks up to parsed_,
  // then the start of one not yet whole.
  std::vector<uint8_t> pending_;
  size_t parsed_ = 0;
  struct Gathered {
    size_t at = 0;
    size_t length = 0;
    AsfPacketInfo info;
  };
  std::vector<Gathered> gathered_;  // data packets in pending_
  std::vector<NetworkSink::PacketIn> batch_;
  bool ended_ = false;
};

}  // namespace kp::media
