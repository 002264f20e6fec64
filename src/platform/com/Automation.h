// The platform's own automation helpers over the C calls of
// kestrova/Automation.h: UTF-8 and UTF-16 conversions, BSTRs made from
// either, and GUID text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../../../include/kestrova/Automation.h"
#include "../../../include/kestrova/Types.h"

namespace kp {

// UTF-8 <-> UTF-16, the conversions that stand in for the 8-bit code pages.
// Ill-formed input is replaced by U+FFFD, never rejected.
KP_API std::u16string Utf8ToUtf16(std::string_view text);
KP_API std::string Utf16ToUtf8(std::u16string_view text);
// UTF-16 to UTF-8 refusing what is not well formed (a lone surrogate):
// for text whose meaning a replaced character would change, such as a path.
KP_API std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text);
// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
KP_API void AppendUtf8(std::string& out, char32_t codePoint);

// A new BSTR holding the text; null only when memory runs out.
KP_API BSTR AllocBstr(std::u16string_view text);
KP_API BSTR AllocBstrFromUtf8(std::string_view text);
// The text of a BSTR (a null BSTR is empty).
KP_API std::u16string_view BstrView(BSTR bstr);

// Upper-case braced form, as StringFromGUID2 writes it.
KP_API std::string FormatGuid(const GUID& guid);
// The braced form, upper or lower case hex digits; nothing else.
KP_API std::optional<GUID> ParseGuid(std::string_view text);

}  // namespace kp
