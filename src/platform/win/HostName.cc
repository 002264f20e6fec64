/*
 * Gives the machine's host name and resolves a name to an IPv4 address, asking an installed
 * override before the system. Both lookups copy their override out under one shared mutex, let it
 * go, and then call the copy, or turn to gethostname or getaddrinfo when it is empty. A lookup
 * already past its copy therefore finishes with the earlier override even if a setter replaces it
 * meanwhile.
 */
#include "platform/win/HostName.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sync/Mutex.h"

namespace kp {
namespace {

kp::Mutex& OverrideMutex() {
  static kp::Mutex mutex{kp::kHostNameLockLevel};
  return mutex;
}
std::function<std::string()>& NameOverride() {
  static std::function<std::string()> name;
  return name;
}
std::function<bool(const char*, uint8_t[4])>& ResolveOverride() {
  static std::function<bool(const char*, uint8_t[4])> resolve;
  return resolve;
}

}  // namespace

bool GetComputerHostName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  // Emptied first, so an override that throws still leaves a terminated, empty text.
  buffer[0] = '\0';
  std::function<std::string()> name;
  {
    kp::MutexLock lock(OverrideMutex());
    name = NameOverride();
  }
  if (name) {
    try {
      const std::string text = name();
      // One byte is kept for the terminator: with size 4, "abcdef" becomes "abc". With size 1
      // nothing fits and the answer is false.
      const size_t n = std::min(text.size(), size - 1);
      std::memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
      return n > 0;
    } catch (...) {
      return false;
    }
  }
  if (gethostname(buffer, size) != 0) {
    buffer[0] = '\0';
    return false;
  }
  buffer[size - 1] = '\0';  // a name cut to the buffer may come without its end
  return buffer[0] != '\0';
}

bool ResolveHostIpv4(const char* name, uint8_t address[4]) {
  if (name == nullptr || address == nullptr || name[0] == '\0') return false;
  std::function<bool(const char*, uint8_t[4])> resolve;
  {
    kp::MutexLock lock(OverrideMutex());
    resolve = ResolveOverride();
  }
  if (resolve) {
    try {
      return resolve(name, address);
    } catch (...) {
      return false;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool answered = false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    std::memcpy(address, &in->sin_addr.s_addr, 4);  // network order
    answered = true;
    // Leaves the loop rather than the function, so that the list is still freed below.
    break;
  }
  freeaddrinfo(found);
  return answered;
}

void SetHostNameOverride(std::function<std::string()> name) {
  kp::MutexLock lock(OverrideMutex());
  NameOverride() = std::move(name);
}

void SetResolverOverride(std::function<bool(const char* name, uint8_t address[4])> resolve) {
  kp::MutexLock lock(OverrideMutex());
  ResolveOverride() = std::move(resolve);
}

}  // namespace kp
