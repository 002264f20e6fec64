// Variants: clearing, deep copies and type conversion.
//
// Every operation that produces a value builds it in a temporary first and
// only then clears and overwrites the destination. That keeps the destination
// unchanged on failure and makes aliasing harmless: the source may be the
// destination, or a VT_BYREF source may point into it.

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/com/Automation.h"
#include "platform/com/Interfaces.h"
#include "platform/com/ValueSize.h"

namespace {

// The types a VARIANT may hold by value.
bool IsValueType(VARTYPE base) {
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT: return true;
    default: return false;
  }
}

// The types a safe array of this platform may hold.
bool IsArrayElementType(VARTYPE base) {
  return base != VT_EMPTY && base != VT_NULL && (IsValueType(base) || base == VT_VARIANT);
}

bool IsValidVartype(VARTYPE vt) {
  if (vt & ~(VT_ARRAY | VT_BYREF | VT_TYPEMASK)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (vt & VT_ARRAY) return IsArrayElementType(base);
  if (vt & VT_BYREF)
    return base == VT_VARIANT || (base != VT_EMPTY && base != VT_NULL && IsValueType(base));
  return IsValueType(base);
}

VARIANT Empty() {
  VARIANT v;
  std::memset(&v, 0, sizeof(v));
  return v;
}

BSTR CopyBstr(BSTR from) {
  // By bytes, so that odd lengths and embedded NULs survive the copy.
  return SysAllocStringByteLen(reinterpret_cast<const char*>(from), SysStringByteLen(from));
}

// Fills *out, which owns nothing, with an independent copy of src.
HRESULT DeepCopy(const VARIANT& src, VARIANT* out) {
  *out = src;
  if (src.vt & VT_BYREF) return S_OK;
  if (src.vt & VT_ARRAY) {
    const HRESULT hr = SafeArrayCopy(src.parray, &out->parray);
    if (FAILED(hr)) *out = Empty();
    return hr;
  }
  switch (src.vt) {
    case VT_BSTR:
      if (src.bstrVal != nullptr) {
        out->bstrVal = CopyBstr(src.bstrVal);
        if (out->bstrVal == nullptr) {
          *out = Empty();
          return E_OUTOFMEMORY;
        }
      }
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (src.punkVal != nullptr) src.punkVal->AddRef();
      break;
    default: break;
  }
  return S_OK;
}

// Clears dest and moves value into it; if dest cannot be cleared, value is
// released instead and dest stays as it was.
HRESULT Commit(VARIANT* dest, VARIANT* value) {
  const HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(value);
    return hr;
  }
  *dest = *value;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Numbers.

// A numeric source value, kept in the widest form of its kind so that range
// checks against the target are exact.
struct Number {
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  bool fromBool = false;  // TRUE's -1 fills unsigned targets with ones
  // An integer written out in full that needs more than 64 bits: its double
  // approximation may land back inside a target's range, the text does not.
  bool tooWide = false;
};

Number Signed(int64_t value) {
  Number n;
  n.s = value;
  return n;
}
Number Unsigned(uint64_t value) {
  Number n;
  n.kind = Number::kUnsigned;
  n.u = value;
  return n;
}
Number Real(double value) {
  Number n;
  n.kind = Number::kReal;
  n.d = value;
  return n;
}

bool IsSpace(char16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses decimal text, the invariant way: an optional sign, digits with an
// optional fraction, an optional exponent; surrounding white space allowed.
// Integers that fit 64 bits stay exact; everything else becomes a double.
HRESULT ParseNumber(BSTR bstr, Number* out) {
  const std::u16string_view text = Trim(kp::BstrView(bstr));
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0 || c > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii.push_back(static_cast<char>(c));
  }
  std::string_view body = ascii;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars would take "inf", "nan" or a second sign; none is a number here.
  if (body.empty() || !(IsDigit(body.front()) || body.front() == '.')) {
    return DISP_E_TYPEMISMATCH;
  }
  const char* const first = body.data();
  const char* const last = body.data() + body.size();

  uint64_t magnitude = 0;
  const auto integer = std::from_chars(first, last, magnitude);
  if (integer.ec == std::errc() && integer.ptr == last) {
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
    if (!negative) {
      *out = Unsigned(magnitude);
      return S_OK;
    }
    if (magnitude <= kMinMagnitude) {
      *out = Signed(magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                               : -static_cast<int64_t>(magnitude));
      return S_OK;
    }
  }
  // An integer beyond 64 bits: a double still represents it approximately.
  const bool tooWide = integer.ptr == last && (integer.ec == std::errc::result_out_of_range ||
                                               (integer.ec == std::errc() && negative));

  double value = 0;
  const auto real = std::from_chars(first, last, value, std::chars_format::general);
  if (real.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (real.ec != std::errc() || real.ptr != last) return DISP_E_TYPEMISMATCH;
  *out = Real(negative ? -value : value);
  out->tooWide = tooWide;
  return S_OK;
}

bool EqualsIgnoringCase(std::u16string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

// Reads a scalar source as a number; the types that are not numbers answer
// DISP_E_TYPEMISMATCH.
HRESULT ReadNumber(const VARIANT& v, Number* out) {
  switch (v.vt) {
    case VT_EMPTY: *out = Signed(0); return S_OK;
    case VT_I1: *out = Signed(static_cast<signed char>(v.cVal)); return S_OK;
    case VT_I2: *out = Signed(v.iVal); return S_OK;
    case VT_I4: *out = Signed(v.lVal); return S_OK;
    case VT_INT: *out = Signed(v.intVal); return S_OK;
    case VT_I8: *out = Signed(v.llVal); return S_OK;
    case VT_UI1: *out = Unsigned(v.bVal); return S_OK;
    case VT_UI2: *out = Unsigned(v.uiVal); return S_OK;
    case VT_UI4: *out = Unsigned(v.ulVal); return S_OK;
    case VT_UINT: *out = Unsigned(v.uintVal); return S_OK;
    case VT_UI8: *out = Unsigned(v.ullVal); return S_OK;
    case VT_R4: *out = Real(v.fltVal); return S_OK;
    case VT_R8: *out = Real(v.dblVal); return S_OK;
    case VT_BOOL:
      *out = Signed(v.boolVal != 0 ? -1 : 0);
      out->fromBool = true;
      return S_OK;
    case VT_BSTR: return ParseNumber(v.bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Rounds to the nearest integer, halves to the even neighbour, independent
// of the current floating-point rounding mode.
double RoundHalfEven(double x) {
  const double floor = std::floor(x);
  const double fraction = x - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

template <class T>
HRESULT ToInteger(const Number& n, T* out) {
  if (n.fromBool) {
    // TRUE is -1; in an unsigned target that is all ones, as automation
    // reinterprets it, rather than an overflow.
    *out = static_cast<T>(n.s);
    return S_OK;
  }
  switch (n.kind) {
    case Number::kSigned:
      if (!std::in_range<T>(n.s)) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.s);
      return S_OK;
    case Number::kUnsigned:
      if (!std::in_range<T>(n.u)) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.u);
      return S_OK;
    case Number::kReal: {
      if (n.tooWide || std::isnan(n.d)) return DISP_E_OVERFLOW;
      const double rounded = RoundHalfEven(n.d);
      // Both limits are exact in a double: the minimum is 0 or a negative
      // power of two, and the exclusive maximum is 2^digits.
      const auto lowest = static_cast<double>(std::numeric_limits<T>::min());
      const double beyond = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (!(rounded >= lowest && rounded < beyond)) return DISP_E_OVERFLOW;
      *out = static_cast<T>(rounded);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

double AsDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: return static_cast<double>(n.s);
    case Number::kUnsigned: return static_cast<double>(n.u);
    case Number::kReal: return n.d;
  }
  return 0;
}

HRESULT ToFloat(const Number& n, float* out) {
  const double value = AsDouble(n);
  // Converting a finite double beyond float's range is undefined, and it
  // would not be the caller's value anyway.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    return DISP_E_OVERFLOW;
  }
  *out = static_cast<float>(value);
  return S_OK;
}

bool IsNonZero(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: return n.s != 0;
    case Number::kUnsigned: return n.u != 0;
    case Number::kReal: return n.d != 0;  // NaN counts as true: it is not zero
  }
  return false;
}

// ---------------------------------------------------------------------------
// Text.

BSTR BstrFromAscii(std::string_view text) {
  std::u16string wide(text.begin(), text.end());
  return kp::AllocBstr(wide);
}

template <class T>
std::string FormatInteger(T value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// The shortest text that reads back as the same value. Positional notation
// is used for decimal exponents from -4 to 14, as %g does for 15 significant
// digits; beyond that the exponent form "1.5E+20" / "1E-05".
template <class T>
std::string FormatReal(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";  // also for -0, which would print a sign

  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  // scientific is "[-]d[.ddd]e±XX": split it into sign, digits and exponent.
  const size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  std::string out = negative ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - count), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exponent + 1));
    }
  } else {
    out += digits.front();
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "E-" : "E+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += FormatInteger(magnitude);
  }
  return out;
}

HRESULT ToBstr(const VARIANT& v, BSTR* out) {
  std::string text;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_BOOL: text = v.boolVal != 0 ? "True" : "False"; break;
    case VT_R4: text = FormatReal(v.fltVal); break;
    case VT_R8: text = FormatReal(v.dblVal); break;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: {
      Number n;
      ReadNumber(v, &n);
      text = n.kind == Number::kSigned ? FormatInteger(n.s) : FormatInteger(n.u);
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  *out = BstrFromAscii(text);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT ToBool(const VARIANT& v, VARIANT_BOOL* out) {
  if (v.vt == VT_BSTR) {
    const std::u16string_view text = Trim(kp::BstrView(v.bstrVal));
    if (EqualsIgnoringCase(text, "true")) {
      *out = VARIANT_TRUE;
      return S_OK;
    }
    if (EqualsIgnoringCase(text, "false")) {
      *out = VARIANT_FALSE;
      return S_OK;
    }
  }
  Number n;
  const HRESULT hr = ReadNumber(v, &n);
  if (FAILED(hr)) return hr;
  *out = IsNonZero(n) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Interfaces and error codes.

HRESULT ToInterface(const VARIANT& v, VARTYPE vt, IUnknown** out) {
  if (v.vt == VT_EMPTY) {
    // A missing argument becomes a null object, which callers already handle.
    *out = nullptr;
    return S_OK;
  }
  if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  if (v.punkVal == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  void* found = nullptr;
  const HRESULT hr =
      v.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &found);
  if (FAILED(hr)) return hr;
  if (found == nullptr) return E_NOINTERFACE;
  *out = static_cast<IUnknown*>(found);
  return S_OK;
}

HRESULT ToError(const VARIANT& v, SCODE* out) {
  switch (v.vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: break;
    default: return DISP_E_TYPEMISMATCH;
  }
  Number n;
  ReadNumber(v, &n);
  // Error codes are often written as unsigned hex (0x80004005), so an
  // unsigned value that fits 32 bits keeps its bits.
  if (n.kind == Number::kUnsigned) {
    if (n.u > std::numeric_limits<uint32_t>::max()) return DISP_E_OVERFLOW;
    *out = static_cast<SCODE>(static_cast<uint32_t>(n.u));
    return S_OK;
  }
  return ToInteger(n, out);
}

// ---------------------------------------------------------------------------
// Conversion.

// The value a source stands for, with one level of VT_BYREF removed (two for
// a reference to a variant that itself holds a reference). The result is a
// shallow view that owns nothing.
HRESULT Dereference(const VARIANT& src, VARIANT* out) {
  if (!IsValidVartype(src.vt)) return DISP_E_BADVARTYPE;
  if (!(src.vt & VT_BYREF)) {
    *out = src;
    return S_OK;
  }
  if (src.byref == nullptr) return E_INVALIDARG;
  const VARTYPE base = src.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    const VARIANT& inner = *src.pvarVal;
    // A reference to a reference to a variant is not a value any more.
    if (inner.vt == (VT_BYREF | VT_VARIANT)) return DISP_E_BADVARTYPE;
    return Dereference(inner, out);
  }
  *out = Empty();
  out->vt = base;
  if (base & VT_ARRAY) {
    out->parray = *src.pparray;
  } else {
    std::memcpy(&out->llVal, src.byref, kp::detail::ValueSize(base));
  }
  return S_OK;
}

// Converts the (dereferenced) value v to type vt into *out, which owns
// nothing beforehand.
HRESULT Convert(const VARIANT& v, VARTYPE vt, VARIANT* out) {
  if (v.vt == vt) return DeepCopy(v, out);
  if (v.vt == VT_NULL || (v.vt & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  VARIANT result = Empty();
  result.vt = vt;
  HRESULT hr = DISP_E_TYPEMISMATCH;
  if (vt == VT_EMPTY) {
    hr = S_OK;
  } else if (vt == VT_BSTR) {
    hr = ToBstr(v, &result.bstrVal);
  } else if (vt == VT_BOOL) {
    hr = ToBool(v, &result.boolVal);
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    hr = ToInterface(v, vt, &result.punkVal);
  } else if (vt == VT_ERROR) {
    hr = ToError(v, &result.scode);
  } else {
    Number n;
    switch (vt) {
      case VT_I1:
      case VT_I2:
      case VT_I4:
      case VT_INT:
      case VT_I8:
      case VT_UI1:
      case VT_UI2:
      case VT_UI4:
      case VT_UINT:
      case VT_UI8:
      case VT_R4:
      case VT_R8: hr = ReadNumber(v, &n); break;
      default:
        // VT_NULL, VT_CY and VT_DATE are not conversion targets here.
        return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    switch (vt) {
      case VT_I1: {
        signed char value = 0;
        hr = ToInteger(n, &value);
        result.cVal = static_cast<CHAR>(value);
        break;
      }
      case VT_I2: hr = ToInteger(n, &result.iVal); break;
      case VT_I4: hr = ToInteger(n, &result.lVal); break;
      case VT_INT: hr = ToInteger(n, &result.intVal); break;
      case VT_I8: hr = ToInteger(n, &result.llVal); break;
      case VT_UI1: hr = ToInteger(n, &result.bVal); break;
      case VT_UI2: hr = ToInteger(n, &result.uiVal); break;
      case VT_UI4: hr = ToInteger(n, &result.ulVal); break;
      case VT_UINT: hr = ToInteger(n, &result.uintVal); break;
      case VT_UI8: hr = ToInteger(n, &result.ullVal); break;
      case VT_R4: hr = ToFloat(n, &result.fltVal); break;
      case VT_R8:
        result.dblVal = AsDouble(n);
        hr = S_OK;
        break;
      default: break;
    }
  }
  if (FAILED(hr)) return hr;
  *out = result;
  return S_OK;
}

}  // namespace

extern "C" {

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  if (!IsValidVartype(pvarg->vt)) return DISP_E_BADVARTYPE;
  if (!(pvarg->vt & VT_BYREF)) {
    if (pvarg->vt & VT_ARRAY) {
      if (pvarg->parray != nullptr) {
        // A locked array stays, and so does the variant that holds it.
        const HRESULT hr = SafeArrayDestroy(pvarg->parray);
        if (FAILED(hr)) return hr;
      }
    } else if (pvarg->vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) {
      if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
    }
  }
  *pvarg = Empty();
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsValidVartype(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy;
  const HRESULT hr = DeepCopy(*pvargSrc, &copy);
  if (FAILED(hr)) return hr;
  return Commit(pvargDest, &copy);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
  if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
  if ((vt & VT_BYREF) || !IsValidVartype(vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  HRESULT hr = Dereference(*pvarSrc, &value);
  if (FAILED(hr)) return hr;
  VARIANT converted;
  hr = Convert(value, vt, &converted);
  if (FAILED(hr)) return hr;
  return Commit(pvargDest, &converted);
}

}  // extern "C"
