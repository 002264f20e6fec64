// BSTR allocation. A BSTR is one malloc block: 4 bytes of padding, a 32-bit
// byte count, the text, then a NUL character. The pointer handed out points 8
// bytes into the block so that the text is 8-byte aligned and a host that
// frees with the .NET runtime's Marshal.FreeBSTR releases the same block.

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com/Automation.h"

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr size_t kTerminatorBytes = sizeof(OLECHAR);

// The block size must fit the 32-bit count's range as a whole, not just the
// text: hosts that recompute the block size in 32 bits would otherwise wrap.
constexpr size_t kMaxTextBytes =
    std::numeric_limits<uint32_t>::max() - kHeaderBytes - kTerminatorBytes;

// Allocates a BSTR of byteCount bytes whose text is copied from source, or
// zero-filled when source is null. The terminator is always two zero bytes
// right after the text, also for odd byte counts.
BSTR AllocateBytes(const void* source, size_t byteCount) {
  if (byteCount > kMaxTextBytes) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kHeaderBytes + byteCount + kTerminatorBytes));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, 4);
  const auto count = static_cast<uint32_t>(byteCount);
  std::memcpy(block + 4, &count, sizeof(count));
  char* text = block + kHeaderBytes;
  if (source != nullptr) {
    std::memcpy(text, source, byteCount);
  } else {
    std::memset(text, 0, byteCount);
  }
  std::memset(text + byteCount, 0, kTerminatorBytes);
  return reinterpret_cast<BSTR>(text);
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  return AllocateBytes(psz, std::char_traits<OLECHAR>::length(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return AllocateBytes(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocateBytes(psz, len); }

void SysFreeString(BSTR bstrString) {
  if (bstrString == nullptr) return;
  std::free(reinterpret_cast<char*>(bstrString) - kHeaderBytes);
}

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<const char*>(bstr) - 4, sizeof(count));
  return count;
}

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) return FALSE;
  // A null source stands for the empty string, which is the null BSTR; that
  // is a success even though no memory is allocated.
  BSTR fresh = nullptr;
  if (psz != nullptr) {
    // Allocating before freeing keeps psz valid when it points into *pbstr.
    fresh = SysAllocString(psz);
    if (fresh == nullptr) return FALSE;
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

}  // extern "C"

namespace kp {

BSTR AllocBstr(std::u16string_view text) {
  if (text.size() > kMaxTextBytes / sizeof(OLECHAR)) return nullptr;
  // An empty view may carry a null data pointer; the result must still be a
  // real (empty) BSTR, so the zero-filling path is the right one for it.
  return AllocateBytes(text.empty() ? nullptr : text.data(), text.size() * sizeof(OLECHAR));
}

BSTR AllocBstrFromUtf8(std::string_view text) { return AllocBstr(Utf8ToUtf16(text)); }

std::u16string_view BstrView(BSTR bstr) {
  if (bstr == nullptr) return {};
  return {bstr, SysStringLen(bstr)};
}

}  // namespace kp
