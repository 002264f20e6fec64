#include "control/VideoCaptureMembers.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/Automation.h"

namespace kestrova {
namespace {

// Input values, read from a variant already converted to the parameter's type.
template <class T>
T ArgValue(const VARIANT& v);
// Reads the union field without looking at vt, as the other specializations do. A variant still
// holding VT_R8 would yield part of the bits of a double here, not a rounded number. The general
// template has no body, so a member with an input type not listed here does not build.
template <>
LONG ArgValue<LONG>(const VARIANT& v) {
  return v.lVal;
}
// OLE_COLOR is unsigned and LONG is signed, so the compiler keeps them apart and a colour is read
// through VT_UI4 instead of VT_I4.
template <>
OLE_COLOR ArgValue<OLE_COLOR>(const VARIANT& v) {
  return v.ulVal;
}
template <>
DOUBLE ArgValue<DOUBLE>(const VARIANT& v) {
  return v.dblVal;
}
// The 16-bit value goes through unchanged. True is VARIANT_TRUE, which is -1 and not 1, so a
// detour through a C++ bool would change it.
template <>
VARIANT_BOOL ArgValue<VARIANT_BOOL>(const VARIANT& v) {
  return v.boolVal;
}
// Hands over the pointer without copying the string. The variant still owns it, so it must outlive
// the call and the member must not free it.
template <>
BSTR ArgValue<BSTR>(const VARIANT& v) {
  return v.bstrVal;
}

// The out value of a member: filled by the call, then moved into the result
// variant, or freed when the caller asked for no result.
template <class T>
struct OutValue;
// Store overwrites vt and the value without clearing what the variant held, here and in the other
// specializations. The caller must therefore pass a result that owns nothing, or the old string or
// object would leak.
template <>
struct OutValue<VARIANT_BOOL> {
  VARIANT_BOOL value = VARIANT_FALSE;
  void Store(VARIANT* r) {
    if (r == nullptr) return;
    r->vt = VT_BOOL;
    r->boolVal = value;
  }
};
// The starting value matters: a member that succeeds without writing its out value gives the
// caller 0 and not stack contents.
template <>
struct OutValue<LONG> {
  LONG value = 0;
  void Store(VARIANT* r) {
    if (r == nullptr) return;
    r->vt = VT_I4;
    r->lVal = value;
  }
};
// The tag has to stay VT_UI4, which is also what the rows for colour properties name as their
// retval.
template <>
struct OutValue<OLE_COLOR> {
  OLE_COLOR value = 0;
  void Store(VARIANT* r) {
    if (r == nullptr) return;
    r->vt = VT_UI4;
    r->ulVal = value;
  }
};
template <>
struct OutValue<DOUBLE> {
  DOUBLE value = 0.0;
  void Store(VARIANT* r) {
    if (r == nullptr) return;
    r->vt = VT_R8;
    r->dblVal = value;
  }
};
// Owns the string from the moment the member fills it until Store, which either passes it to the
// result variant or frees it. There is no destructor, so Store must run exactly once after a
// successful call.
template <>
struct OutValue<BSTR> {
  BSTR value = nullptr;
  void Store(VARIANT* r) {
    if (r == nullptr) {
      // SysFreeString accepts null, so a member that returned no string needs no check here.
      SysFreeString(value);
      return;
    }
    // The pointer moves without a copy, and clearing the variant later frees the string. A null
    // pointer is stored too and stands for an empty string, as usual for a BSTR.
    r->vt = VT_BSTR;
    r->bstrVal = value;
  }
};
// Follows the ownership rule of the string case, with a whole array to destroy when the result is
// not wanted.
template <>
struct OutValue<SAFEARRAY*> {
  SAFEARRAY* value = nullptr;
  void Store(VARIANT* r) {
    if (r == nullptr) {
      if (value != nullptr) SafeArrayDestroy(value);
      return;
    }
    // The element type is fixed to bytes and not read from the array, so a member that returns a
    // SAFEARRAY of other elements cannot use this specialization.
    r->vt = VT_ARRAY | VT_UI1;
    r->parray = value;
  }
};
// The member returns a picture with one reference for the caller. Store passes that reference to
// the variant without an AddRef, or releases it when there is no result, so the count stays
// balanced on both paths.
template <>
struct OutValue<IPictureDisp*> {
  IPictureDisp* value = nullptr;
  void Store(VARIANT* r) {
    if (r == nullptr) {
      if (value != nullptr) value->Release();
      return;
    }
    r->vt = VT_DISPATCH;
    // This works because IPictureDisp derives from IDispatch. A null picture is stored as
    // VT_DISPATCH with a null pointer, so a reader has to check the pointer as well as the tag.
    r->pdispVal = value;
  }
};

// The general case is left for an empty parameter list. It gives void, which is not a pointer, so
// a member such as StopPreview counts as having no out value.
template <class... Args>
struct LastType {
  using type = void;
};
// clang-format off
template <class... Args>
  requires(sizeof...(Args) > 0)
struct LastType<Args...> {
  using type = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;
};
// clang-format on

template <auto Member>
struct Invoker;

// Matches a member of IVideoCapture that returns HRESULT and takes its parameter types from the
// pointer itself. Each member thus gets its own Call, yet all of them share one plain function
// type, which is what lets them sit in the same table field.
template <class... Args, HRESULT (IVideoCapture::*Member)(Args...)>
struct Invoker<Member> {
  using Last = typename LastType<Args...>::type;
  // Every out parameter of the interface is its last one, the retval.
  static constexpr bool kHasOut = std::is_pointer_v<Last>;
  // SaveCurFrame has three parameters with the last one an out pointer, so 3 - 1 = 2 inputs;
  // put_Gamma has one plain parameter, so 1 - 0 = 1. A BSTR is a pointer as well: a member whose
  // last parameter is an input BSTR would be taken for one with an out value, so it needs a retval
  // after the string.
  static constexpr size_t kInputs = sizeof...(Args) - (kHasOut ? 1 : 0);

  // The index sequence 0 to kInputs - 1 is made here because a parameter pack can only be deduced
  // by a second function. args must hold at least kInputs valid pointers, in declaration order;
  // with no inputs it is not read and may be null.
  static HRESULT Call(IVideoCapture* target, VARIANT* const* args, VARIANT* result) {
    return CallWith(std::make_index_sequence<kInputs>{}, target, args, result);
  }

  template <size_t... I>
  static HRESULT CallWith(std::index_sequence<I...>, IVideoCapture* target, VARIANT* const* args,
                          VARIANT* result) {
    using Params = std::tuple<Args...>;
    // The choice is made at compile time, since the two calls pass different numbers of arguments
    // and only the matching one would compile for a given member.
    if constexpr (kHasOut) {
      OutValue<std::remove_pointer_t<Last>> out;
      // The pack expands to one ArgValue per input. For SaveCurFrame this becomes
      // ArgValue<BSTR>(*args[0]), ArgValue<LONG>(*args[1]), &out.value.
      const HRESULT hr =
          (target->*Member)(ArgValue<std::tuple_element_t<I, Params>>(*args[I])..., &out.value);
      // Tests for success and not for S_OK, so an out value that comes with S_FALSE is stored too.
      // After a failure the result variant is left as the caller passed it.
      if (SUCCEEDED(hr)) out.Store(result);
      return hr;
    } else {
      (void)result;
      (void)args;
      // Nothing is written to result for such a member, so a caller that hands the variant on must
      // have initialised it beforehand.
      return (target->*Member)(ArgValue<std::tuple_element_t<I, Params>>(*args[I])...);
    }
  }
};

// Under the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its slot in the table.
template <auto Member>
size_t SlotOf() {
  // The pointer is two words: the slot information and an adjustment of this. An ABI that stores
  // member pointers in another size is caught here, before the copy below could read past the
  // object.
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t));
  // A template argument of this kind has no address, so memcpy needs a named copy to read from.
  const auto member = Member;
  uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // Only the first word is used. With 8-byte pointers, slot 7 lies at byte offset 56 and is held
  // as 57, so (57 - 1) / 8 = 7; with 4-byte pointers it is (29 - 1) / 4 = 7.
  return (raw[0] - 1) / sizeof(void*);
}

// The variant type of each C++ type a parameter of the interface has.
template <class T>
constexpr VARTYPE kVarTypeOf = VT_EMPTY;
template <>
constexpr VARTYPE kVarTypeOf<LONG> = VT_I4;
template <>
constexpr VARTYPE kVarTypeOf<OLE_COLOR> = VT_UI4;
template <>
constexpr VARTYPE kVarTypeOf<DOUBLE> = VT_R8;
template <>
constexpr VARTYPE kVarTypeOf<VARIANT_BOOL> = VT_BOOL;
template <>
constexpr VARTYPE kVarTypeOf<BSTR> = VT_BSTR;
template <>
constexpr VARTYPE kVarTypeOf<SAFEARRAY*> = VT_ARRAY | VT_UI1;
template <>
constexpr VARTYPE kVarTypeOf<IPictureDisp*> = VT_DISPATCH;

// Whether a row's parameters are those of the member's C++ signature: as
// many inputs, each of the type it is declared with, and an out value
// exactly when the signature ends in a pointer.
template <auto Member>
struct Signature;
template <class... Args, HRESULT (IVideoCapture::*Member)(Args...)>
struct Signature<Member> {
  template <size_t... I>
  static consteval bool InputsMatch(const MemberParam* inputs, std::index_sequence<I...>) {
    using Params = std::tuple<Args...>;
    // clang-format off
    return ((inputs[I].type == kVarTypeOf<std::tuple_element_t<I, Params>>) && ...);
    // clang-format on
  }
  static consteval bool Matches(std::initializer_list<MemberParam> inputs, MemberParam out) {
    using Call = Invoker<Member>;
    if (inputs.size() != Call::kInputs) return false;
    if (!InputsMatch(inputs.begin(), std::make_index_sequence<Call::kInputs>{})) return false;
    if constexpr (Call::kHasOut)
      return out.type == kVarTypeOf<std::remove_pointer_t<typename Call::Last>>;
    else
      return out.type == VT_EMPTY;
  }
};

// Not constexpr: a row that reaches it does not compile, so the table
// cannot describe a member other than the interface declares it, nor leave
// a parameter without the name callers and browsers know it by.
void RowDisagreesWithTheInterface() {}

consteval bool Named(const MemberParam& param) {
  return param.name != nullptr && param.name[0] != '\0';
}

constexpr USHORT kNoDirection = PARAMFLAG_NONE;
constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kOutRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
constexpr MemberParam kNoOut{nullptr, VT_EMPTY, PARAMFLAG_NONE};

template <auto Member>
consteval MemberInfo Row(const char* name, DISPID dispid, MemberKind kind,
                         std::initializer_list<MemberParam> inputs, MemberParam out,
                         const char* help) {
  if (!Signature<Member>::Matches(inputs, out)) RowDisagreesWithTheInterface();
  for (const MemberParam& input : inputs)
    if (!Named(input)) RowDisagreesWithTheInterface();
  if (out.type != VT_EMPTY && !Named(out)) RowDisagreesWithTheInterface();
  MemberInfo row{name,           dispid, kind, {}, inputs.size(), out, help, &Invoker<Member>::Call,
                 &SlotOf<Member>};
  size_t i = 0;
  for (const MemberParam& input : inputs) row.params[i++] = input;
  return row;
}

// A property's value goes by the names hosts expect of any property: the
// get hands it out as pVal, the put takes it as newVal.
template <auto Member>
consteval MemberInfo GetRow(const char* name, DISPID dispid, VARTYPE type, const char* help) {
  return Row<Member>(name, dispid, MemberKind::PropertyGet, {}, {"pVal", type, kOutRetval}, help);
}
template <auto Member>
consteval MemberInfo PutRow(const char* name, DISPID dispid, VARTYPE type, const char* help) {
  return Row<Member>(name, dispid, MemberKind::PropertyPut, {{"newVal", type, kIn}}, kNoOut, help);
}

// clang-format off
constexpr MemberInfo kMembers[] = {
    Row<&IVideoCapture::StartPreview>("StartPreview", 0x01, MemberKind::Method,
        {}, {"pVal", VT_BOOL, kOutRetval},
        "Enables preview mode."),
    Row<&IVideoCapture::StopPreview>("StopPreview", 0x02, MemberKind::Method,
        {}, kNoOut,
        "Disables preview mode."),
    Row<&IVideoCapture::StartCapture>("StartCapture", 0x03, MemberKind::Method,
        {{"FileName", VT_BSTR, kNoDirection}}, {"pVal", VT_BOOL, kOutRetval},
        "Starts capturing process."),
    Row<&IVideoCapture::StopCapture>("StopCapture", 0x04, MemberKind::Method,
        {}, kNoOut,
        "Stops capturing process"),
    Row<&IVideoCapture::Copy>("Copy", 0x05, MemberKind::Method,
        {}, kNoOut,
        "Copies current video frame to the clipboard."),
    Row<&IVideoCapture::GetCurFrame>("GetCurFrame", 0x07, MemberKind::Method,
        {}, {"pArray", VT_ARRAY | VT_UI1, kOutRetval},
        "Retreives current video frame (provides compatibility with Pictavo library)."),
    Row<&IVideoCapture::SaveCurFrame>("SaveCurFrame", 0x08, MemberKind::Method,
        {{"FileName", VT_BSTR, kNoDirection}, {"Type", VT_I4, kNoDirection}}, {"pVal", VT_BOOL, kOutRetval},
        "Saves current video frame as image file."),
    Row<&IVideoCapture::ResetVideoSettings>("ResetVideoSettings", 0x09, MemberKind::Method,
        {}, kNoOut,
        "Sets video settings to default state."),
    Row<&IVideoCapture::GetCaptureDriverNameByIndex>("GetCaptureDriverNameByIndex", 0x0B, MemberKind::Method,
        {{"Index", VT_I4, kNoDirection}}, {"Name", VT_BSTR, kOutRetval},
        "Gets capture driver name."),
    Row<&IVideoCapture::GetCaptureDriverVersionByIndex>("GetCaptureDriverVersionByIndex", 0x0C, MemberKind::Method,
        {{"Index", VT_I4, kNoDirection}}, {"Version", VT_BSTR, kOutRetval},
        "Gets capture driver version."),
    Row<&IVideoCapture::GetVideoWidth>("GetVideoWidth", 0x0D, MemberKind::Method,
        {{"Index", VT_I4, kNoDirection}}, {"Width", VT_I4, kOutRetval},
        "Gets the current video width."),
    Row<&IVideoCapture::GetVideoHeight>("GetVideoHeight", 0x0E, MemberKind::Method,
        {{"Index", VT_I4, kNoDirection}}, {"Height", VT_I4, kOutRetval},
        "Gets the current video height."),
    Row<&IVideoCapture::StartBroadcast>("StartBroadcast", 0x0F, MemberKind::Method,
        {{"Port", VT_I4, kNoDirection}}, {"pVal", VT_BOOL, kOutRetval},
        "Starts video broadcast service."),
    Row<&IVideoCapture::StopBroadcast>("StopBroadcast", 0x10, MemberKind::Method,
        {}, kNoOut,
        "Stops video broadcast service."),
    Row<&IVideoCapture::GetProfileName>("GetProfileName", 0x11, MemberKind::Method,
        {{"Index", VT_I4, kIn}}, {"ProfileName", VT_BSTR, kOutRetval},
        "Gets WMV profile name."),
    Row<&IVideoCapture::GetClientIPasString>("GetClientIPasString", 0x12, MemberKind::Method,
        {{"Index", VT_I4, kNoDirection}}, {"str", VT_BSTR, kOutRetval},
        "method GetClientIPasString"),
    Row<&IVideoCapture::GetClientIPasLong>("GetClientIPasLong", 0x13, MemberKind::Method,
        {{"Index", VT_I4, kNoDirection}}, {"ip", VT_I4, kOutRetval},
        "method GetClientIPasLong"),
    GetRow<&IVideoCapture::get_CaptureDriverCount>("CaptureDriverCount", 0x15, VT_I4,
        "Gets the number of capture drivers."),
    GetRow<&IVideoCapture::get_CaptureDriverIndex>("CaptureDriverIndex", 0x16, VT_I4,
        "Gets or sets the current capture driver index."),
    PutRow<&IVideoCapture::put_CaptureDriverIndex>("CaptureDriverIndex", 0x16, VT_I4,
        "Gets or sets the current capture driver index."),
    GetRow<&IVideoCapture::get_VideoSizeIndex>("VideoSizeIndex", 0x17, VT_I4,
        "Gets or sets the current video size."),
    PutRow<&IVideoCapture::put_VideoSizeIndex>("VideoSizeIndex", 0x17, VT_I4,
        "Gets or sets the current video size."),
    GetRow<&IVideoCapture::get_VideoSizeCount>("VideoSizeCount", 0x1A, VT_I4,
        "Gets the number of supported video sizes."),
    GetRow<&IVideoCapture::get_VideoWidth>("VideoWidth", 0x1B, VT_I4,
        "Gets the current video width."),
    GetRow<&IVideoCapture::get_VideoHeight>("VideoHeight", 0x1C, VT_I4,
        "Gets the current video height."),
    GetRow<&IVideoCapture::get_CaptureDriverName>("CaptureDriverName", 0x1F, VT_BSTR,
        "Gets the current capture driver name."),
    GetRow<&IVideoCapture::get_CaptureDriverVersion>("CaptureDriverVersion", 0x20, VT_BSTR,
        "Gets the current capture driver version."),
    GetRow<&IVideoCapture::get_IsCapturingNow>("IsCapturingNow", 0x21, VT_BOOL,
        "Gets capture status."),
    GetRow<&IVideoCapture::get_MotionDetectionEnable>("MotionDetectionEnable", 0x24, VT_BOOL,
        "Gets or sets motion detection status."),
    PutRow<&IVideoCapture::put_MotionDetectionEnable>("MotionDetectionEnable", 0x24, VT_BOOL,
        "Gets or sets motion detection status."),
    GetRow<&IVideoCapture::get_Desaturate>("Desaturate", 0x25, VT_BOOL,
        "Gets or sets desaturate flag."),
    PutRow<&IVideoCapture::put_Desaturate>("Desaturate", 0x25, VT_BOOL,
        "Gets or sets desaturate flag."),
    GetRow<&IVideoCapture::get_Brightness>("Brightness", 0x26, VT_I4,
        "Gets or sets brightness offset."),
    PutRow<&IVideoCapture::put_Brightness>("Brightness", 0x26, VT_I4,
        "Gets or sets brightness offset."),
    GetRow<&IVideoCapture::get_Contrast>("Contrast", 0x27, VT_I4,
        "Gets or sets contrast offset."),
    PutRow<&IVideoCapture::put_Contrast>("Contrast", 0x27, VT_I4,
        "Gets or sets contrast offset."),
    GetRow<&IVideoCapture::get_MotionDetectionLevel>("MotionDetectionLevel", 0x28, VT_I4,
        "Gets or sets motion detection level."),
    PutRow<&IVideoCapture::put_MotionDetectionLevel>("MotionDetectionLevel", 0x28, VT_I4,
        "Gets or sets motion detection level."),
    GetRow<&IVideoCapture::get_MotionDetectionInterval>("MotionDetectionInterval", 0x29, VT_I4,
        "Gets or sets motion detection interval."),
    PutRow<&IVideoCapture::put_MotionDetectionInterval>("MotionDetectionInterval", 0x29, VT_I4,
        "Gets or sets motion detection interval."),
    GetRow<&IVideoCapture::get_JpegQuality>("JpegQuality", 0x2B, VT_I4,
        "Gets or sets Jpeg quality value."),
    PutRow<&IVideoCapture::put_JpegQuality>("JpegQuality", 0x2B, VT_I4,
        "Gets or sets Jpeg quality value."),
    GetRow<&IVideoCapture::get_ShowDateTime>("ShowDateTime", 0x2C, VT_BOOL,
        "Gets or sets Date-time flag visibility."),
    PutRow<&IVideoCapture::put_ShowDateTime>("ShowDateTime", 0x2C, VT_BOOL,
        "Gets or sets Date-time flag visibility."),
    GetRow<&IVideoCapture::get_CapWindowBackColor>("CapWindowBackColor", 0x2E, VT_UI4,
        "Gets or sets capture window background color."),
    PutRow<&IVideoCapture::put_CapWindowBackColor>("CapWindowBackColor", 0x2E, VT_UI4,
        "Gets or sets capture window background color."),
    GetRow<&IVideoCapture::get_ProfileIndex>("ProfileIndex", 0x2F, VT_I4,
        "Gets WMV profile index."),
    PutRow<&IVideoCapture::put_ProfileIndex>("ProfileIndex", 0x2F, VT_I4,
        "Gets WMV profile index."),
    GetRow<&IVideoCapture::get_ProfileName>("ProfileName", 0x30, VT_BSTR,
        "Gets WMV profile name."),
    GetRow<&IVideoCapture::get_ProfileCount>("ProfileCount", 0x31, VT_I4,
        "Gets WMV profile count."),
    GetRow<&IVideoCapture::get_AverageFrameRate>("AverageFrameRate", 0x32, VT_R8,
        "Gets real video frame rate."),
    GetRow<&IVideoCapture::get_ProfileVideoWidth>("ProfileVideoWidth", 0x33, VT_I4,
        "Gets WMV profile video width."),
    GetRow<&IVideoCapture::get_ProfileVideoHeight>("ProfileVideoHeight", 0x34, VT_I4,
        "Gets WMV profile video height."),
    GetRow<&IVideoCapture::get_ProfileVideoFrameRate>("ProfileVideoFrameRate", 0x35, VT_R8,
        "Gets WMV profile video frame rate."),
    GetRow<&IVideoCapture::get_ProfileAudioChannels>("ProfileAudioChannels", 0x36, VT_I4,
        "Gets WMV profile audio channels."),
    GetRow<&IVideoCapture::get_ProfileAudioSamplePerSec>("ProfileAudioSamplePerSec", 0x37, VT_I4,
        "Gets WMV profile audio sample per second."),
    GetRow<&IVideoCapture::get_BroadcastIsRun>("BroadcastIsRun", 0x38, VT_BOOL,
        "Gets broadcast service status."),
    GetRow<&IVideoCapture::get_HostAddress>("HostAddress", 0x39, VT_BSTR,
        "Gets host address."),
    GetRow<&IVideoCapture::get_ComputerName>("ComputerName", 0x3A, VT_BSTR,
        "Gets computer name."),
    GetRow<&IVideoCapture::get_VideoFormat>("VideoFormat", 0x3B, VT_I4,
        "property VideoFormat"),
    PutRow<&IVideoCapture::put_VideoFormat>("VideoFormat", 0x3B, VT_I4,
        "property VideoFormat"),
    GetRow<&IVideoCapture::get_ClientCount>("ClientCount", 0x3C, VT_I4,
        "property ClientCount"),
    GetRow<&IVideoCapture::get_EventDetectionEnable>("EventDetectionEnable", 0x3D, VT_BOOL,
        "property EventDetectionEnable"),
    PutRow<&IVideoCapture::put_EventDetectionEnable>("EventDetectionEnable", 0x3D, VT_BOOL,
        "property EventDetectionEnable"),
    Row<&IVideoCapture::StartBackgroundDetect>("StartBackgroundDetect", 0x3E, MemberKind::Method,
        {}, kNoOut,
        "method StartBackgroundDetect"),
    Row<&IVideoCapture::StopBackgroundDetect>("StopBackgroundDetect", 0x3F, MemberKind::Method,
        {}, kNoOut,
        "method StopBackgroundDetect"),
    GetRow<&IVideoCapture::get_EventDetectionLevel>("EventDetectionLevel", 0x40, VT_I4,
        "property EventDetectionLevel"),
    PutRow<&IVideoCapture::put_EventDetectionLevel>("EventDetectionLevel", 0x40, VT_I4,
        "property EventDetectionLevel"),
    GetRow<&IVideoCapture::get_EventDetectionMinSquare>("EventDetectionMinSquare", 0x41, VT_I4,
        "property EventDetectionMinSquare"),
    PutRow<&IVideoCapture::put_EventDetectionMinSquare>("EventDetectionMinSquare", 0x41, VT_I4,
        "property EventDetectionMinSquare"),
    Row<&IVideoCapture::CaptureToVBPicture>("CaptureToVBPicture", 0x42, MemberKind::Method,
        {}, {"pVal", VT_DISPATCH, kOutRetval},
        "method CaptureToVBPicture"),
    GetRow<&IVideoCapture::get_EventColor>("EventColor", 0x43, VT_UI4,
        "property EventColor"),
    PutRow<&IVideoCapture::put_EventColor>("EventColor", 0x43, VT_UI4,
        "property EventColor"),
    GetRow<&IVideoCapture::get_Gamma>("Gamma", 0x4A, VT_R8,
        "property Gamma"),
    PutRow<&IVideoCapture::put_Gamma>("Gamma", 0x4A, VT_R8,
        "property Gamma"),
    GetRow<&IVideoCapture::get_ZoomToFit>("ZoomToFit", 0x4B, VT_BOOL,
        "property ZoomToFit"),
    PutRow<&IVideoCapture::put_ZoomToFit>("ZoomToFit", 0x4B, VT_BOOL,
        "property ZoomToFit"),
    Row<&IVideoCapture::ShowVideoSourceDlg>("ShowVideoSourceDlg", 0x4C, MemberKind::Method,
        {}, kNoOut,
        "method ShowVideoSourceDlg"),
};
// clang-format on

}  // namespace

// The span refers to a constant with static storage, so it stays valid for as long as the module
// is loaded and callers may keep pointers to its rows.
std::span<const MemberInfo> VideoCaptureMembers() { return kMembers; }

}  // namespace kestrova
