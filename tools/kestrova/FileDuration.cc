#include "FileDuration.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace kestrova::host {
namespace {

// The headers of either format come first and are small; a file whose
// header claims more than this is not one the control wrote.
constexpr size_t kMostHeaderBytes = 1 << 20;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

bool Is(const uint8_t* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }

// The bytes of a chunk, or of a list's contents, within what was read.
struct Span {
  const uint8_t* data;
  size_t size;
};

// The length in seconds that the stream list `strl` declares: its stream
// header's length in units of scale / rate; its kind in `video`.
std::optional<double> StreamSeconds(Span strl, bool& video) {
  for (size_t at = 0; at + 8 <= strl.size;) {
    const uint8_t* chunk = strl.data + at;
    const size_t size = Le32(chunk + 4);
    if (size > strl.size - at - 8) return std::nullopt;
    if (Is(chunk, "strh") && size >= 36) {
      const uint8_t* h = chunk + 8;
      video = Is(h, "vids");
      const uint32_t scale = Le32(h + 20);
      const uint32_t rate = Le32(h + 24);
      const uint32_t length = Le32(h + 32);
      if (rate == 0) return std::nullopt;
      return static_cast<double>(length) * scale / rate;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<double> AviDuration(const std::vector<uint8_t>& bytes) {
  // RIFF AVI, then LIST hdrl with a LIST strl for each stream.
  if (bytes.size() < 24 || !Is(bytes.data() + 12, "LIST") || !Is(bytes.data() + 20, "hdrl"))
    return std::nullopt;
  const size_t size = Le32(bytes.data() + 16);
  if (size < 4 || size > bytes.size() - 20) return std::nullopt;
  const Span hdrl{bytes.data() + 24, size - 4};
  std::optional<double> videoSeconds;
  std::optional<double> soundSeconds;
  for (size_t at = 0; at + 8 <= hdrl.size;) {
    const uint8_t* item = hdrl.data + at;
    const size_t itemSize = Le32(item + 4);
    if (itemSize > hdrl.size - at - 8) return std::nullopt;
    if (Is(item, "LIST") && itemSize >= 4 && Is(item + 8, "strl")) {
      bool video = false;
      const std::optional<double> seconds = StreamSeconds({item + 12, itemSize - 4}, video);
      if (video && !videoSeconds) videoSeconds = seconds;
      if (!video && seconds && (!soundSeconds || *seconds > *soundSeconds)) soundSeconds = seconds;
    }
    at += 8 + itemSize + (itemSize & 1);
  }
  return videoSeconds ? videoSeconds : soundSeconds;
}

// The ASF objects are named by GUIDs, stored as their little-endian bytes.
constexpr uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kAsfFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                            0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

std::optional<double> AsfDuration(const std::vector<uint8_t>& bytes) {
  // The header object: its GUID, size, object count and two reserved bytes,
  // then its objects, each a GUID and a size before its contents.
  const uint64_t headerSize = Le64(bytes.data() + 16);
  const size_t end = headerSize < bytes.size() ? static_cast<size_t>(headerSize) : bytes.size();
  for (size_t at = 30; at + 24 <= end;) {
    const uint8_t* object = bytes.data() + at;
    const uint64_t size = Le64(object + 16);
    if (size < 24 || size > end - at) return std::nullopt;
    if (std::memcmp(object, kAsfFileProperties, 16) == 0) {
      // File id, file size, creation date and packet count come first.
      if (size < 24 + 80) return std::nullopt;
      const uint64_t play = Le64(object + 24 + 40);     // in 100 ns
      const uint64_t preroll = Le64(object + 24 + 56);  // in ms
      const uint32_t flags = Le32(object + 24 + 64);
      // A broadcast's header says nothing of its length.
      if ((flags & 1) != 0) return std::nullopt;
      const double seconds = static_cast<double>(play) / 1e7 - static_cast<double>(preroll) / 1e3;
      return seconds > 0 ? seconds : 0;
    }
    at += static_cast<size_t>(size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> FileDuration(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes(kMostHeaderBytes);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() >= 12 && Is(bytes.data(), "RIFF") && Is(bytes.data() + 8, "AVI "))
    return AviDuration(bytes);
  if (bytes.size() >= 30 && std::memcmp(bytes.data(), kAsfHeader, 16) == 0)
    return AsfDuration(bytes);
  return std::nullopt;
}

}  // namespace kestrova::host
