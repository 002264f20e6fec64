/*
 * Turns a profile's XML text into a ProfileDescription, or into nothing when any part is refused.
 * ReadProfileText parses the text, checks the root element and visits each stream configuration;
 * ReadStream fills a ProfileInput from one of them, taking the kind from CodecKind and the figures
 * through Number. A single bad stream refuses the whole profile, so callers never get a partial
 * description.
 */
#include "platform/media/ProfileDescription.h"

#include <charconv>
#include <cstring>

#include <pugixml.hpp>

#include "platform/com/Automation.h"
#include "platform/media/XmlWalk.h"

namespace kp::media {
namespace {

// A whole decimal number within [low, high]; nothing else.
std::optional<int64_t> Number(const pugi::xml_node& node, const char* name, int64_t low,
                              int64_t high) {
  const pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) return std::nullopt;
  const char* text = attribute.value();
  const char* end = text + std::strlen(text);
  int64_t value = 0;
  // from_chars takes no leading space or plus sign and reports overflow as an error. Comparing
  // stop with end refuses trailing text: "44100" passes, while "44100Hz" stops at the H and is
  // refused.
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || text == end) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<InputKind> CodecKind(std::string_view codec) {
  if (codec == "wmav2") return InputKind::Sound;
  if (codec == "wmv2" || codec == "wmv1") return InputKind::Video;
  return std::nullopt;
}

// Reads one stream configuration into `input` (all but the name).
bool ReadStream(const pugi::xml_node& stream, ProfileInput& input) {
  // pugixml gives empty text for a missing attribute, so a stream without a codec matches none and
  // is refused here.
  const std::optional<InputKind> kind = CodecKind(stream.attribute("codec").value());
  if (!kind) return false;
  const auto bitRate = Number(stream, "bitrate", 1, 100'000'000);
  if (!bitRate) return false;
  input.kind = *kind;
  input.codec = stream.attribute("codec").value();
  input.bitRate = *bitRate;
  if (*kind == InputKind::Sound) {
    const pugi::xml_node sound = stream.child("sound");
    // The child element must agree with the codec's kind, and a stream carrying both kinds is
    // refused rather than one being picked.
    if (!sound || stream.child("video")) return false;
    const auto channels = Number(sound, "channels", 1, 8);
    const auto rate = Number(sound, "samplespersecond", 8000, 192000);
    if (!channels || !rate) return false;
    // The ranges checked above make these narrowing casts lossless.
    input.channels = static_cast<uint16_t>(*channels);
    input.samplesPerSecond = static_cast<uint32_t>(*rate);
  } else {
    const pugi::xml_node video = stream.child("video");
    if (!video || stream.child("sound")) return false;
    const auto width = Number(video, "width", 2, 4096);
    const auto height = Number(video, "height", 2, 4096);
    const auto duration = Number(video, "frameduration", 1, 10'000'000);
    if (!width || !height || !duration) return false;
    input.width = static_cast<int32_t>(*width);
    input.height = static_cast<int32_t>(*height);
    input.frameDuration = *duration;
  }
  return true;
}

}  // namespace

std::optional<ProfileDescription> ReadProfileText(std::u16string_view text) {
  const std::string utf8 = Utf16ToUtf8(text);
  pugi::xml_document document;
  // The encoding is passed outright, so one named in the text's own XML declaration has no effect
  // on the parse.
  if (!document.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8))
    return std::nullopt;
  // pugixml accepts several top-level elements, so they are counted here; document_element alone
  // would silently take the first.
  int roots = 0;
  for (pugi::xml_node child : document.children())
    if (child.type() == pugi::node_element) ++roots;
  if (roots != 1) return std::nullopt;
  const pugi::xml_node profile = document.document_element();
  if (std::strcmp(profile.name(), "profile") != 0) return std::nullopt;
  const pugi::xml_attribute name = profile.attribute("name");
  if (!name) return std::nullopt;

  ProfileDescription description;
  description.name = Utf8ToUtf16(name.value());
  bool anyStream = false;
  bool refused = false;
  ForEachDescendant(profile, "streamconfig", [&](const pugi::xml_node& stream) {
    // The callback cannot end the walk, so after a refusal the remaining calls do nothing.
    if (refused) return;
    const pugi::xml_attribute inputName = stream.attribute("inputname");
    ProfileInput input;
    if (!inputName || *inputName.value() == '\0' || !ReadStream(stream, input)) {
      refused = true;
      return;
    }
    input.name = Utf8ToUtf16(inputName.value());
    anyStream = true;
    // Stream configurations of one input name are alternatives of one
    // input, so they must be of one kind.
    for (const ProfileInput& existing : description.inputs) {
      // A repeated name adds no input, and the first stream's figures stay: two video streams
      // named alike at 1,000,000 and 500,000 bits a second give one input at 1,000,000. The later
      // stream has still passed every check in ReadStream.
      if (existing.name != input.name) continue;
      if (existing.kind != input.kind) refused = true;
      return;
    }
    description.inputs.push_back(std::move(input));
  });
  if (refused) return std::nullopt;
  if (!anyStream) return std::nullopt;
  return description;
}

}  // namespace kp::media
