// The live side of a writing session: the `asf_stream` muxer's output,
// which frames the stream as MMS-over-HTTP chunks (`$H` with the header,
// a `$D` for each data packet of the muxer's fixed packet size, `$E` at the
// end), taken apart and handed to the writer's network sinks: the header
// once, then each packet with whether it begins a key frame of the video
// stream, then the end.
//
// The chunks are read where the muxer's output lies: each data packet goes
// to the sinks as a view of those bytes, which the sinks copy once, before
// Write returns. Only a chunk that the muxer's buffer cut in two is
// gathered here first (the encoder sizes that buffer in whole chunks, so
// that none is). The sinks keep the packets back until Flush, after each
// sample, and then take them together.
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
  // Bytes as the muxer writes them; they need last only for the call.
  void Write(const uint8_t* data, int length);
  // After each sample the muxer was given: the sinks take the packets
  // handed to them since the last.
  void Flush();
  // Ends the stream for every sink (once; also without a `$E`).
  void End();

 private:
  // One whole chunk: its first four bytes, then what they count.
  void ReadChunk(std::span<const uint8_t> chunk);
  // The packets read so far to the sinks, which copy them.
  void HandOver();
  void Publish();

  std::vector<NetworkSink*> sinks_;
  int videoStream_ = 0;
  // A chunk begun in an earlier write and not yet whole.
  std::vector<uint8_t> partial_;
  // The data packets read since the last hand-over, views of the bytes
  // being written.
  std::vector<NetworkSink::PacketIn> batch_;
  bool ended_ = false;
};

}  // namespace kp::media
