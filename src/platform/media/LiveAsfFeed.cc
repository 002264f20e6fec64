#include "platform/media/LiveAsfFeed.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/media/NetworkSink.h"

namespace kp::media {
namespace {

// The bytes of a field whose length type is `type` (0 none, 1 byte, 2 word,
// 3 double word).
size_t FieldBytes(unsigned type) { return type == 3 ? 4 : type; }

// Reads a field of `bytes` bytes at `at`, little-endian, into `value`
// (at most 4 bytes), or steps over it (any length) when `value` is null;
// false past the end.
bool ReadField(std::span<const uint8_t> p, size_t& at, size_t bytes, uint32_t* value) {
  if (bytes > p.size() || at > p.size() - bytes) return false;
  if (value != nullptr) {
    if (bytes > 4) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[at + i]) << (8 * i);
    *value = v;
  }
  at += bytes;
  return true;
}

}  // namespace

AsfPacketInfo ReadAsfPacket(std::span<const uint8_t> p, int videoStream) {
  AsfPacketInfo info;
  NetworkSink::PacketTimes& times = info.times;
  size_t at = 0;
  if (p.empty()) return info;
  if ((p[0] & 0x80) != 0) {
    // Error correction data: its length in the flags' low four bits.
    at = 1 + (p[0] & 0x0F);
  }
  uint32_t lengthFlags = 0;
  uint32_t propertyFlags = 0;
  if (!ReadField(p, at, 1, &lengthFlags) || !ReadField(p, at, 1, &propertyFlags)) return info;
  // Packet length, sequence, padding length, then send time and duration.
  if (!ReadField(p, at, FieldBytes((lengthFlags >> 5) & 3), nullptr) ||
      !ReadField(p, at, FieldBytes((lengthFlags >> 1) & 3), nullptr) ||
      !ReadField(p, at, FieldBytes((lengthFlags >> 3) & 3), nullptr))
    return info;
  const size_t sendAt = at;
  if (!ReadField(p, at, 4, nullptr) || !ReadField(p, at, 2, nullptr)) return info;
  const bool multiple = (lengthFlags & 1) != 0;
  uint32_t payloads = 1;
  unsigned payloadLengthType = 0;
  if (multiple) {
    uint32_t flags = 0;
    if (!ReadField(p, at, 1, &flags)) return info;
    payloads = flags & 0x3F;
    payloadLengthType = (flags >> 6) & 3;
  }
  const size_t replicatedBytes = FieldBytes(propertyFlags & 3);
  const size_t offsetBytes = FieldBytes((propertyFlags >> 2) & 3);
  const size_t objectBytes = FieldBytes((propertyFlags >> 4) & 3);
  // The times are known only when every payload could be read.
  bool timesKnown = true;
  for (uint32_t i = 0; i < payloads; ++i) {
    uint32_t streamByte = 0;
    uint32_t offset = 0;
    uint32_t replicated = 0;
    if (!ReadField(p, at, 1, &streamByte) || !ReadField(p, at, objectBytes, nullptr)) {
      timesKnown = false;
      break;
    }
    const size_t offsetAt = at;
    if (!ReadField(p, at, offsetBytes, &offset) ||
        !ReadField(p, at, replicatedBytes, &replicated)) {
      timesKnown = false;
      break;
    }
    // Replicated data of length 1 marks compressed payloads: the offset
    // field is then a presentation time and the payload whole objects.
    const bool compressed = replicated == 1;
    const size_t replicatedAt = at;
    if (!ReadField(p, at, replicated, nullptr)) {
      timesKnown = false;
      break;
    }
    // The presentation time: after the media object's size in replicated
    // data of 8 bytes or more; a compressed payload's offset field.
    size_t presentationAt = SIZE_MAX;
    if (replicated >= 8) {
      presentationAt = replicatedAt + 4;
    } else if (compressed) {
      if (offsetBytes == 4)
        presentationAt = offsetAt;
      else
        timesKnown = false;  // too narrow to count from another start
    }
    if (presentationAt != SIZE_MAX && times.presentations < times.kMaxPresentations)
      times.presentationAt[times.presentations++] = static_cast<uint16_t>(presentationAt);
    if ((streamByte & 0x7F) == static_cast<uint32_t>(videoStream) && (streamByte & 0x80) != 0 &&
        (offset == 0 || compressed))
      info.beginsKeyFrame = true;
    if (!multiple) break;
    uint32_t length = 0;
    if (!ReadField(p, at, FieldBytes(payloadLengthType), &length) || length > p.size() - at) {
      timesKnown = false;
      break;
    }
    at += length;
  }
  if (timesKnown && p.size() <= UINT16_MAX) {
    times.known = true;
    times.sendAt = static_cast<uint16_t>(sendAt);
  } else {
    times.presentations = 0;
  }
  return info;
}

LiveAsfFeed::LiveAsfFeed(std::vector<NetworkSink*> sinks, int videoStream)
    : sinks_(std::move(sinks)), videoStream_(videoStream) {}

namespace {

// Each chunk: '$', its type, a 16-bit length of what follows the first
// four bytes (8 bytes of sequence, flags and length again, then the
// payload; 4 bytes for the end).
size_t ChunkBytes(const uint8_t* first4) {
  return 4 + (first4[2] | (static_cast<size_t>(first4[3]) << 8));
}

}  // namespace

void LiveAsfFeed::Write(const uint8_t* data, int length) {
  if (ended_ || data == nullptr || length <= 0) return;
  std::span<const uint8_t> in(data, static_cast<size_t>(length));
  if (!partial_.empty()) {
    // The rest of a chunk an earlier write began, gathered until whole.
    const auto gather = [&](size_t upTo) {
      const size_t take = std::min(upTo - partial_.size(), in.size());
      partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
      in = in.subspan(take);
    };
    if (partial_.size() < 4) gather(4);
    if (partial_.size() < 4) return;
    gather(ChunkBytes(partial_.data()));
    if (partial_.size() < ChunkBytes(partial_.data())) return;
    ReadChunk(partial_);
    HandOver();  // copied by the sinks before the bytes are let go
    partial_.clear();
  }
  size_t at = 0;
  while (!ended_ && in.size() - at >= 4) {
    const size_t whole = ChunkBytes(in.data() + at);
    if (in.size() - at < whole) break;
    ReadChunk(in.subspan(at, whole));
    at += whole;
  }
  HandOver();
  if (!ended_) partial_.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
}

void LiveAsfFeed::ReadChunk(std::span<const uint8_t> chunk) {
  const size_t extra = chunk[1] == 'E' ? 0 : 8;
  if (chunk[0] != '$' || chunk.size() < 4 + extra) return;
  const std::span<const uint8_t> payload = chunk.subspan(4 + extra);
  switch (chunk[1]) {
    case 'H':
      // What came before belongs to the stream before.
      HandOver();
      Publish();
      for (NetworkSink* sink : sinks_) sink->BeginStream(payload);
      break;
    case 'D': {
      const AsfPacketInfo info = ReadAsfPacket(payload, videoStream_);
      batch_.push_back({payload, info.beginsKeyFrame, info.times});
      break;
    }
    case 'E': End(); break;
    default: break;
  }
}

void LiveAsfFeed::HandOver() {
  if (!batch_.empty()) {
    for (NetworkSink* sink : sinks_) sink->TakePackets(batch_);
  }
  batch_.clear();
}

void LiveAsfFeed::Publish() {
  for (NetworkSink* sink : sinks_) sink->PublishPackets();
}

void LiveAsfFeed::Flush() {
  HandOver();
  Publish();
}

void LiveAsfFeed::End() {
  if (ended_) return;
  HandOver();
  Publish();
  ended_ = true;
  partial_.clear();
  for (NetworkSink* sink : sinks_) sink->EndStream();
}

}  // namespace kp::media
