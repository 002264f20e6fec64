// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". Data1..Data3 are
// written as numbers (most significant digit first); Data4 is written byte by
// byte, its first two bytes forming the fourth group and the other six the
// fifth.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/Automation.h"

namespace {

constexpr size_t kGuidChars = 38;  // without the NUL
constexpr char kHexDigits[] = "0123456789ABCDEF";
// Offsets of the dashes within the braced form.
constexpr std::array<size_t, 4> kDashes = {9, 14, 19, 24};

std::array<char, kGuidChars> Format(const GUID& guid) {
  std::array<char, kGuidChars> out{};
  size_t at = 0;
  auto put = [&](uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out[at++] = kHexDigits[(value >> shift) & 0xF];
    }
  };
  out[at++] = '{';
  put(guid.Data1, 8);
  out[at++] = '-';
  put(guid.Data2, 4);
  out[at++] = '-';
  put(guid.Data3, 4);
  out[at++] = '-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  out[at++] = '-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  out[at++] = '}';
  return out;
}

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Parses the braced form from any character type, so that the UTF-16 entry
// points need no conversion (and a non-ASCII unit simply fails to be a digit).
template <class Char>
std::optional<GUID> Parse(std::basic_string_view<Char> text) {
  if (text.size() != kGuidChars) return std::nullopt;
  if (text.front() != Char('{') || text.back() != Char('}')) return std::nullopt;
  for (size_t dash : kDashes) {
    if (text[dash] != Char('-')) return std::nullopt;
  }
  // The 32 hex digits, in text order, from every position that is neither a
  // brace nor a dash.
  std::array<uint8_t, 32> nibbles{};
  size_t count = 0;
  for (size_t at = 1; at + 1 < text.size(); ++at) {
    if (at == kDashes[0] || at == kDashes[1] || at == kDashes[2] || at == kDashes[3]) continue;
    const int digit = HexValue(static_cast<char32_t>(text[at]));
    if (digit < 0) return std::nullopt;
    nibbles[count++] = static_cast<uint8_t>(digit);
  }
  size_t next = 0;
  auto take = [&](int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) value = (value << 4) | nibbles[next++];
    return value;
  };
  GUID guid{};
  guid.Data1 = take(8);
  guid.Data2 = static_cast<uint16_t>(take(4));
  guid.Data3 = static_cast<uint16_t>(take(4));
  for (auto& byte : guid.Data4) byte = static_cast<uint8_t>(take(2));
  return guid;
}

HRESULT ParseInto(LPCOLESTR lpsz, GUID* out) {
  if (lpsz == nullptr || out == nullptr) return E_INVALIDARG;
  // Bounded scan: anything longer than the braced form is rejected without
  // walking the rest of a possibly huge string.
  size_t length = 0;
  while (length <= kGuidChars && lpsz[length] != 0) ++length;
  const std::optional<GUID> guid = Parse(std::u16string_view(lpsz, length));
  // On failure *out is left as it was, so a caller's default survives.
  if (!guid) return E_INVALIDARG;
  *out = *guid;
  return S_OK;
}

}  // namespace

extern "C" {

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  constexpr int kNeeded = static_cast<int>(kGuidChars) + 1;
  if (lpsz == nullptr || cchMax < kNeeded) return 0;
  const auto text = Format(rguid);
  for (size_t i = 0; i < kGuidChars; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  lpsz[kGuidChars] = 0;
  return kNeeded;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) { return ParseInto(lpsz, pclsid); }

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) { return ParseInto(lpsz, lpiid); }

}  // extern "C"

namespace kp {

std::string FormatGuid(const GUID& guid) {
  const auto text = Format(guid);
  return std::string(text.begin(), text.end());
}

std::optional<GUID> ParseGuid(std::string_view text) { return Parse(text); }

}  // namespace kp
