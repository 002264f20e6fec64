/*
 * Answers HTTP requests from two strings held in memory and from image files on disk.
 * libmicrohttpd calls Reply on its own thread, which passes to Handle; Handle checks the method,
 * lets Respond choose an Answer and turns that into a queued response. Publish replaces the
 * strings from another thread, so both sides take the mutex. The data folder has no lock and must
 * be set before the daemon starts.
 */
#include "ServeStatus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrova::host {

// Starts out as the 404 reply, so Respond can refuse a request by returning it untouched. A
// descriptor of 0 or more takes precedence over the body.
struct StatusServer::Answer {
  unsigned status = MHD_HTTP_NOT_FOUND;
  std::string type = "text/plain; charset=utf-8";
  std::string body = "not found\n";
  int fd = -1;  // a file to send instead of the body
  uint64_t size = 0;
};

namespace {

// A file name of a camera's folder as the server writes them: no folder
// part, no dot first, an image.
bool StillName(const std::string& name) {
  // Five characters is the shortest name that fits, as in "a.jpg"; the check also keeps the
  // subtraction of 4 below from wrapping round.
  if (name.empty() || name[0] == '.' || name.size() < 5) return false;
  for (const char c : name) {
    const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (!good) return false;
  }
  // The comparison is case-sensitive, so "a.JPG" is refused.
  return name.compare(name.size() - 4, 4, ".jpg") == 0;
}

MHD_Result Reply(void* cls, MHD_Connection* connection, const char* url, const char* method,
                 const char*, const char*, size_t*, void**) {
  return StatusServer::Handle(cls, connection, url, method) == MHD_YES ? MHD_YES : MHD_NO;
}

}  // namespace

StatusServer::~StatusServer() { Stop(); }

bool StatusServer::Start(const std::string& address, int32_t port, const std::string& dataDir,
                         std::string& error) {
  // Stored before the daemon's thread exists, because Respond reads it without the lock.
  dataDir_ = dataDir;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    error = "the status page's address " + address + " is no IPv4 address";
    return false;
  }
  // The daemon keeps `this` for its callbacks, so the object must stay in place until Stop has
  // run; the destructor sees to that.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
                             static_cast<uint16_t>(port), nullptr, nullptr, &Reply, this,
                             MHD_OPTION_SOCK_ADDR, &where, MHD_OPTION_CONNECTION_LIMIT, 64u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "the status page cannot listen on " + address + ":" + std::to_string(port) +
            " (is the port in use?)";
    return false;
  }
  return true;
}

// MHD_stop_daemon ends the polling thread before it returns, so no request uses the object
// afterwards. Clearing the pointer makes a second call do nothing.
void StatusServer::Stop() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void StatusServer::Publish(std::string json, std::string html) {
  // Both strings change under one lock, so a request never sees a half-replaced one.
  kp::MutexLock lock(mutex_);
  json_ = std::move(json);
  html_ = std::move(html);
}

StatusServer::Answer StatusServer::Respond(const std::string& url) const {
  Answer answer;
  if (url == "/" || url == "/index.html") {
    kp::MutexLock lock(mutex_);
    answer.status = MHD_HTTP_OK;
    answer.type = "text/html; charset=utf-8";
    answer.body = html_;
    return answer;
  }
  if (url == "/api/events") {
    kp::MutexLock lock(mutex_);
    answer.status = MHD_HTTP_OK;
    answer.type = "application/json";
    answer.body = json_;
    return answer;
  }
  constexpr std::string_view kStills = "/stills/";
  if (url.rfind(kStills, 0) == 0) {
    // "/stills/yard/a.jpg" leaves "yard/a.jpg", split into camera "yard" and name "a.jpg". Only
    // the first slash splits, so a deeper path keeps a slash in the name, which StillName refuses.
    const std::string rest = url.substr(kStills.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return answer;
    const std::string camera = rest.substr(0, slash);
    const std::string name = rest.substr(slash + 1);
    if (camera.empty() || camera[0] == '.' || camera.find('.') != std::string::npos ||
        !StillName(name)) {
      return answer;
    }
    const std::string path = dataDir_ + "/" + camera + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The type and size are read from the open descriptor, not from the path, so they describe the
    // very file that is sent even if its name is removed or replaced meanwhile.
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      if (fd >= 0) close(fd);
      return answer;
    }
    answer.status = MHD_HTTP_OK;
    answer.type = "image/jpeg";
    answer.fd = fd;
    answer.size = static_cast<uint64_t>(status.st_size);
  }
  return answer;
}

int StatusServer::Handle(void* self, void* connectionPointer, const char* url, const char* method) {
  auto* server = static_cast<StatusServer*>(self);
  auto* connection = static_cast<MHD_Connection*>(connectionPointer);
  Answer answer;
  // HEAD takes the same path as GET; libmicrohttpd leaves the body out itself.
  const bool head = std::strcmp(method, "HEAD") == 0;
  if (!head && std::strcmp(method, "GET") != 0) {
    answer.status = MHD_HTTP_METHOD_NOT_ALLOWED;
    answer.body = "only GET\n";
  } else {
    answer = server->Respond(url != nullptr ? url : "");
  }
  MHD_Response* response = nullptr;
  if (answer.fd >= 0) {
    response = MHD_create_response_from_fd(answer.size, answer.fd);  // takes the descriptor
  } else {
    // The body dies with this function while the library may send it later, hence the copy.
    response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  // This drops only the reference held here; a queued response lives on until it has been sent.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace kestrova::host
