#include "platform/media/LiveAsfFeed.h"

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
      if (offsetBytes == 4) presentationAt = offsetAt;
      else timesKnown = false;  // too narrow to count from another start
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

void LiveAsfFeed::Write(const uint8_t* data, int length) {
  if (ended_ || length <= 0) return;
  pending_.insert(pending_.end(), data, data + length);
  // Each chunk: '$', its type, a 16-bit length of what follows the first
  // four bytes (8 bytes of sequence, flags and length again, then the
  // payload; 4 bytes for the end).
  while (pending_.size() - parsed_ >= 4 && !ended_) {
    const uint8_t* chunk = pending_.data() + parsed_;
    const size_t length16 = chunk[2] | (static_cast<size_t>(chunk[3]) << 8);
    if (pending_.size() - parsed_ < 4 + length16) break;
    const size_t extra = chunk[1] == 'E' ? 0 : 8;
    const size_t at = parsed_;
    parsed_ += 4 + length16;
    if (chunk[0] == '$' && length16 >= extra) Chunk(chunk[1], at + 4 + extra, length16 - extra);
  }
}

void LiveAsfFeed::Chunk(uint8_t type, size_t at, size_t length) {
  const std::span<const uint8_t> payload(pending_.data() + at, length);
  switch (type) {
    case 'H':
      HandOver();  // what came before belongs to the stream before
      for (NetworkSink* sink : sinks_) sink->BeginStream(payload);
      break;
    case 'D':
      gathered_.push_back({at, length, ReadAsfPacket(payload, videoStream_)});
      break;
    case 'E':
      End();
      break;
    default:
      break;
  }
}

void LiveAsfFeed::Flush() {
  HandOver();
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(parsed_));
  parsed_ = 0;
}

void LiveAsfFeed::HandOver() {
  if (!gathered_.empty() && !sinks_.empty()) {
    batch_.clear();
    for (const Gathered& packet : gathered_)
      batch_.push_back({std::span<const uint8_t>(pending_.data() + packet.at, packet.length),
                        packet.info.beginsKeyFrame, packet.info.times});
    for (NetworkSink* sink : sinks_) sink->AddPackets(batch_);
  }
  gathered_.clear();
  batch_.clear();
}

void LiveAsfFeed::End() {
  if (ended_) return;
  HandOver();
  ended_ = true;
  for (NetworkSink* sink : sinks_) sink->EndStream();
}

void LiveAsfFeed::Picture(const uint8_t* frame, int width, int height, uint32_t stride) {
  if (ended_) return;
  for (NetworkSink* sink : sinks_) sink->OfferPicture(frame, width, height, stride);
}

}  // namespace kp::media
