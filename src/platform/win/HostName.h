// The computer's name and its IPv4 address as the system's resolver gives
// them, for a host that tells its clients where it can be reached. Tests
// may put answers of their own in place of the system's.
//
// Threads: any; the overrides are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/Types.h"

namespace kp {

// The host name, zero-terminated and cut to `size` bytes; false (and an
// empty text) when the system gives none.
KP_API bool GetComputerHostName(char* buffer, size_t size);
// The first IPv4 address that `name` resolves to, its four bytes in
// network order (the first octet first); false when it resolves to none.
KP_API bool ResolveHostIpv4(const char* name, uint8_t address[4]);

// Answers in place of the system's; an empty function gives the system's
// back.
KP_API void SetHostNameOverride(std::function<std::string()> name);
KP_API void SetResolverOverride(std::function<bool(const char* name, uint8_t address[4])> resolve);

}  // namespace kp
