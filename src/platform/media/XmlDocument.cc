#include "platform/media/XmlDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/media/XmlDocumentData.h"

namespace kp {
namespace {

// Larger files are refused rather than read.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

// The whole of a regular file; nothing for anything else (a folder, a
// device, a file that cannot be opened or read, or one beyond the limit).
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& why) {
  // Non-blocking, so that a FIFO does not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<std::string> text;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "is not a file";
  } else if (info.st_size > kMaxFileSize) {
    why = "is larger than 64 MiB";
  } else {
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    // A file that shrank while it was read is taken as far as it went.
    bytes.resize(done);
    text = std::move(bytes);
  }
  close(fd);
  return text;
}

}  // namespace

XmlDocument::XmlDocument(std::shared_ptr<XmlDocumentData> data) : data_(std::move(data)) {}

int XmlDocumentData::LineOf(ptrdiff_t offset) const {
  if (offset < 0 || lineStarts.empty()) return 0;
  const auto after =
      std::upper_bound(lineStarts.begin(), lineStarts.end(), static_cast<size_t>(offset));
  return static_cast<int>(after - lineStarts.begin());
}

std::optional<XmlDocument> XmlDocument::Load(const std::string& path, std::string* why) {
  std::string reason;
  std::optional<XmlDocument> document = [&]() -> std::optional<XmlDocument> {
    const std::optional<std::string> text = ReadWholeFile(path, reason);
    if (!text) return std::nullopt;
    auto data = std::make_shared<XmlDocumentData>();
    data->lineStarts.push_back(0);
    for (size_t k = 0; k < text->size(); ++k)
      if ((*text)[k] == '\n') data->lineStarts.push_back(k + 1);
    const pugi::xml_parse_result result = data->document.load_buffer(text->data(), text->size());
    if (!result) {
      reason = std::to_string(data->LineOf(result.offset)) + ": " + result.description();
      return std::nullopt;
    }
    // pugixml takes a forest of elements; a well-formed document has one root.
    int roots = 0;
    for (pugi::xml_node child : data->document.children())
      if (child.type() == pugi::node_element) ++roots;
    if (roots != 1) {
      reason = roots == 0 ? "holds no element" : "holds more than one root element";
      return std::nullopt;
    }
    return XmlDocument(std::move(data));
  }();
  if (!document && why != nullptr) *why = std::move(reason);
  return document;
}

XmlElement XmlDocument::Root() const {
  for (pugi::xml_node child : data_->document.children()) {
    if (child.type() == pugi::node_element) return XmlElement(data_, child.internal_object());
  }
  return {};
}

XmlElement XmlDocument::RootElement(std::string_view name) const {
  for (pugi::xml_node child : data_->document.children()) {
    if (child.type() == pugi::node_element && name == child.name())
      return XmlElement(data_, child.internal_object());
  }
  return {};
}

}  // namespace kp
