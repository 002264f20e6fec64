/*
 * Turns the methods of a C++ interface into a constant table whose rows can be called with
 * variants. Row takes a member pointer as a template argument, and Invoker works out from its
 * signature how many inputs it has and whether it ends in an out value. A call through a row's
 * invoke reads the inputs with ArgValue, calls the virtual method on the target and lets OutValue
 * move the answer into the result variant. The arguments must be converted to the row's types
 * before that, because nothing here checks a variant's type. SlotOf ties a row to its place in the
 * interface's table.
 */
#include "control/VideoCaptureMembers.h"

#include <array>
#include <cstring>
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
// Chosen when there is at least one parameter. For <BSTR, LONG, VARIANT_BOOL*> the index is 3 - 1
// = 2, which picks VARIANT_BOOL*. Without the constraint an empty list would compute 0 - 1 and ask
// for an element that does not exist.
template <class... Args>
  requires(sizeof...(Args) > 0)
struct LastType<Args...> {
  using type = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;
};

// Only declared, so a member pointer that does not fit the form below stops the build instead of
// producing a wrong row.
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

// Builds one row. The input count comes from the signature, but the types in params and retval are
// written by hand and are not compared with it. They must agree with the C++ types: if a LONG
// input were listed as VT_R8, the row would compile, the argument would be converted to a double,
// and ArgValue would then read the wrong field. Entries left out become VT_EMPTY and null names.
template <auto Member>
constexpr MemberInfo Row(const char* name, DISPID dispid, MemberKind kind,
                         std::array<VARTYPE, kMaxMemberParams> params,
                         std::array<const char*, kMaxMemberParams> paramNames, VARTYPE retval,
                         const char* help) {
  // Keeps a member with more inputs than the row can describe out of the table. The initialiser
  // below names the three array elements one by one, so it has to change together with
  // kMaxMemberParams.
  static_assert(Invoker<Member>::kInputs <= kMaxMemberParams);
  return MemberInfo{name,
                    dispid,
                    kind,
                    {params[0], params[1], params[2]},
                    {paramNames[0], paramNames[1], paramNames[2]},
                    Invoker<Member>::kInputs,
                    retval,
                    help,
                    &Invoker<Member>::Call,
                    &SlotOf<Member>};
}

// The order is that of the interface's methods, not that of the DISPIDs, which have gaps:
// GetCurFrame is row 5 and so slot 12, while its DISPID is 7. A new member must have its row at
// the same place as its declaration, or the rows after it no longer match their slots. The get and
// put of a property are separate rows with the same name and DISPID, so a lookup has to compare
// the kind as well. Slots are kept as functions because SlotOf uses memcpy and cannot run while
// this constant table is built.
constexpr MemberInfo kMembers[] = {
    Row<&IVideoCapture::StartPreview>("StartPreview", 0x01, MemberKind::Method, {}, {}, VT_BOOL,
        "Enables preview mode."),
    Row<&IVideoCapture::StopPreview>("StopPreview", 0x02, MemberKind::Method, {}, {}, VT_EMPTY,
        "Disables preview mode."),
    Row<&IVideoCapture::StartCapture>("StartCapture", 0x03, MemberKind::Method, {VT_BSTR}, {"FileName"}, VT_BOOL,
        "Starts capturing process."),
    Row<&IVideoCapture::StopCapture>("StopCapture", 0x04, MemberKind::Method, {}, {}, VT_EMPTY,
        "Stops capturing process"),
    Row<&IVideoCapture::Copy>("Copy", 0x05, MemberKind::Method, {}, {}, VT_EMPTY,
        "Copies current video frame to the clipboard."),
    Row<&IVideoCapture::GetCurFrame>("GetCurFrame", 0x07, MemberKind::Method, {}, {}, VT_ARRAY | VT_UI1,
        "Retreives current video frame (provides compatibility with Pictavo library)."),
    Row<&IVideoCapture::SaveCurFrame>("SaveCurFrame", 0x08, MemberKind::Method, {VT_BSTR, VT_I4}, {"FileName", "Type"}, VT_BOOL,
        "Saves current video frame as image file."),
    Row<&IVideoCapture::ResetVideoSettings>("ResetVideoSettings", 0x09, MemberKind::Method, {}, {}, VT_EMPTY,
        "Sets video settings to default state."),
    Row<&IVideoCapture::GetCaptureDriverNameByIndex>("GetCaptureDriverNameByIndex", 0x0B, MemberKind::Method, {VT_I4}, {"Index"}, VT_BSTR,
        "Gets capture driver name."),
    Row<&IVideoCapture::GetCaptureDriverVersionByIndex>("GetCaptureDriverVersionByIndex", 0x0C, MemberKind::Method, {VT_I4}, {"Index"}, VT_BSTR,
        "Gets capture driver version."),
    Row<&IVideoCapture::GetVideoWidth>("GetVideoWidth", 0x0D, MemberKind::Method, {VT_I4}, {"Index"}, VT_I4,
        "Gets the current video width."),
    Row<&IVideoCapture::GetVideoHeight>("GetVideoHeight", 0x0E, MemberKind::Method, {VT_I4}, {"Index"}, VT_I4,
        "Gets the current video height."),
    Row<&IVideoCapture::StartBroadcast>("StartBroadcast", 0x0F, MemberKind::Method, {VT_I4}, {"Port"}, VT_BOOL,
        "Starts video broadcast service."),
    Row<&IVideoCapture::StopBroadcast>("StopBroadcast", 0x10, MemberKind::Method, {}, {}, VT_EMPTY,
        "Stops video broadcast service."),
    Row<&IVideoCapture::GetProfileName>("GetProfileName", 0x11, MemberKind::Method, {VT_I4}, {"Index"}, VT_BSTR,
        "Gets WMV profile name."),
    Row<&IVideoCapture::GetClientIPasString>("GetClientIPasString", 0x12, MemberKind::Method, {VT_I4}, {"Index"}, VT_BSTR,
        "method GetClientIPasString"),
    Row<&IVideoCapture::GetClientIPasLong>("GetClientIPasLong", 0x13, MemberKind::Method, {VT_I4}, {"Index"}, VT_I4,
        "method GetClientIPasLong"),
    Row<&IVideoCapture::get_CaptureDriverCount>("CaptureDriverCount", 0x15, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets the number of capture drivers."),
    Row<&IVideoCapture::get_CaptureDriverIndex>("CaptureDriverIndex", 0x16, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets or sets the current capture driver index."),
    Row<&IVideoCapture::put_CaptureDriverIndex>("CaptureDriverIndex", 0x16, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets or sets the current capture driver index."),
    Row<&IVideoCapture::get_VideoSizeIndex>("VideoSizeIndex", 0x17, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets or sets the current video size."),
    Row<&IVideoCapture::put_VideoSizeIndex>("VideoSizeIndex", 0x17, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets or sets the current video size."),
    Row<&IVideoCapture::get_VideoSizeCount>("VideoSizeCount", 0x1A, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets the number of supported video sizes."),
    Row<&IVideoCapture::get_VideoWidth>("VideoWidth", 0x1B, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets the current video width."),
    Row<&IVideoCapture::get_VideoHeight>("VideoHeight", 0x1C, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets the current video height."),
    Row<&IVideoCapture::get_CaptureDriverName>("CaptureDriverName", 0x1F, MemberKind::PropertyGet, {}, {}, VT_BSTR,
        "Gets the current capture driver name."),
    Row<&IVideoCapture::get_CaptureDriverVersion>("CaptureDriverVersion", 0x20, MemberKind::PropertyGet, {}, {}, VT_BSTR,
        "Gets the current capture driver version."),
    Row<&IVideoCapture::get_IsCapturingNow>("IsCapturingNow", 0x21, MemberKind::PropertyGet, {}, {}, VT_BOOL,
        "Gets capture status."),
    Row<&IVideoCapture::get_MotionDetectionEnable>("MotionDetectionEnable", 0x24, MemberKind::PropertyGet, {}, {}, VT_BOOL,
        "Gets or sets motion detection status."),
    Row<&IVideoCapture::put_MotionDetectionEnable>("MotionDetectionEnable", 0x24, MemberKind::PropertyPut, {VT_BOOL}, {"newVal"}, VT_EMPTY,
        "Gets or sets motion detection status."),
    Row<&IVideoCapture::get_Desaturate>("Desaturate", 0x25, MemberKind::PropertyGet, {}, {}, VT_BOOL,
        "Gets or sets desaturate flag."),
    Row<&IVideoCapture::put_Desaturate>("Desaturate", 0x25, MemberKind::PropertyPut, {VT_BOOL}, {"newVal"}, VT_EMPTY,
        "Gets or sets desaturate flag."),
    Row<&IVideoCapture::get_Brightness>("Brightness", 0x26, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets or sets brightness offset."),
    Row<&IVideoCapture::put_Brightness>("Brightness", 0x26, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets or sets brightness offset."),
    Row<&IVideoCapture::get_Contrast>("Contrast", 0x27, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets or sets contrast offset."),
    Row<&IVideoCapture::put_Contrast>("Contrast", 0x27, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets or sets contrast offset."),
    Row<&IVideoCapture::get_MotionDetectionLevel>("MotionDetectionLevel", 0x28, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets or sets motion detection level."),
    Row<&IVideoCapture::put_MotionDetectionLevel>("MotionDetectionLevel", 0x28, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets or sets motion detection level."),
    Row<&IVideoCapture::get_MotionDetectionInterval>("MotionDetectionInterval", 0x29, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets or sets motion detection interval."),
    Row<&IVideoCapture::put_MotionDetectionInterval>("MotionDetectionInterval", 0x29, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets or sets motion detection interval."),
    Row<&IVideoCapture::get_JpegQuality>("JpegQuality", 0x2B, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets or sets Jpeg quality value."),
    Row<&IVideoCapture::put_JpegQuality>("JpegQuality", 0x2B, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets or sets Jpeg quality value."),
    Row<&IVideoCapture::get_ShowDateTime>("ShowDateTime", 0x2C, MemberKind::PropertyGet, {}, {}, VT_BOOL,
        "Gets or sets Date-time flag visibility."),
    Row<&IVideoCapture::put_ShowDateTime>("ShowDateTime", 0x2C, MemberKind::PropertyPut, {VT_BOOL}, {"newVal"}, VT_EMPTY,
        "Gets or sets Date-time flag visibility."),
    Row<&IVideoCapture::get_CapWindowBackColor>("CapWindowBackColor", 0x2E, MemberKind::PropertyGet, {}, {}, VT_UI4,
        "Gets or sets capture window background color."),
    Row<&IVideoCapture::put_CapWindowBackColor>("CapWindowBackColor", 0x2E, MemberKind::PropertyPut, {VT_UI4}, {"newVal"}, VT_EMPTY,
        "Gets or sets capture window background color."),
    Row<&IVideoCapture::get_ProfileIndex>("ProfileIndex", 0x2F, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets WMV profile index."),
    Row<&IVideoCapture::put_ProfileIndex>("ProfileIndex", 0x2F, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "Gets WMV profile index."),
    Row<&IVideoCapture::get_ProfileName>("ProfileName", 0x30, MemberKind::PropertyGet, {}, {}, VT_BSTR,
        "Gets WMV profile name."),
    Row<&IVideoCapture::get_ProfileCount>("ProfileCount", 0x31, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets WMV profile count."),
    Row<&IVideoCapture::get_AverageFrameRate>("AverageFrameRate", 0x32, MemberKind::PropertyGet, {}, {}, VT_R8,
        "Gets real video frame rate."),
    Row<&IVideoCapture::get_ProfileVideoWidth>("ProfileVideoWidth", 0x33, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets WMV profile video width."),
    Row<&IVideoCapture::get_ProfileVideoHeight>("ProfileVideoHeight", 0x34, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets WMV profile video height."),
    Row<&IVideoCapture::get_ProfileVideoFrameRate>("ProfileVideoFrameRate", 0x35, MemberKind::PropertyGet, {}, {}, VT_R8,
        "Gets WMV profile video frame rate."),
    Row<&IVideoCapture::get_ProfileAudioChannels>("ProfileAudioChannels", 0x36, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets WMV profile audio channels."),
    Row<&IVideoCapture::get_ProfileAudioSamplePerSec>("ProfileAudioSamplePerSec", 0x37, MemberKind::PropertyGet, {}, {}, VT_I4,
        "Gets WMV profile audio sample per second."),
    Row<&IVideoCapture::get_BroadcastIsRun>("BroadcastIsRun", 0x38, MemberKind::PropertyGet, {}, {}, VT_BOOL,
        "Gets broadcast service status."),
    Row<&IVideoCapture::get_HostAddress>("HostAddress", 0x39, MemberKind::PropertyGet, {}, {}, VT_BSTR,
        "Gets host address."),
    Row<&IVideoCapture::get_ComputerName>("ComputerName", 0x3A, MemberKind::PropertyGet, {}, {}, VT_BSTR,
        "Gets computer name."),
    Row<&IVideoCapture::get_VideoFormat>("VideoFormat", 0x3B, MemberKind::PropertyGet, {}, {}, VT_I4,
        "property VideoFormat"),
    Row<&IVideoCapture::put_VideoFormat>("VideoFormat", 0x3B, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "property VideoFormat"),
    Row<&IVideoCapture::get_ClientCount>("ClientCount", 0x3C, MemberKind::PropertyGet, {}, {}, VT_I4,
        "property ClientCount"),
    Row<&IVideoCapture::get_EventDetectionEnable>("EventDetectionEnable", 0x3D, MemberKind::PropertyGet, {}, {}, VT_BOOL,
        "property EventDetectionEnable"),
    Row<&IVideoCapture::put_EventDetectionEnable>("EventDetectionEnable", 0x3D, MemberKind::PropertyPut, {VT_BOOL}, {"newVal"}, VT_EMPTY,
        "property EventDetectionEnable"),
    Row<&IVideoCapture::StartBackgroundDetect>("StartBackgroundDetect", 0x3E, MemberKind::Method, {}, {}, VT_EMPTY,
        "method StartBackgroundDetect"),
    Row<&IVideoCapture::StopBackgroundDetect>("StopBackgroundDetect", 0x3F, MemberKind::Method, {}, {}, VT_EMPTY,
        "method StopBackgroundDetect"),
    Row<&IVideoCapture::get_EventDetectionLevel>("EventDetectionLevel", 0x40, MemberKind::PropertyGet, {}, {}, VT_I4,
        "property EventDetectionLevel"),
    Row<&IVideoCapture::put_EventDetectionLevel>("EventDetectionLevel", 0x40, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "property EventDetectionLevel"),
    Row<&IVideoCapture::get_EventDetectionMinSquare>("EventDetectionMinSquare", 0x41, MemberKind::PropertyGet, {}, {}, VT_I4,
        "property EventDetectionMinSquare"),
    Row<&IVideoCapture::put_EventDetectionMinSquare>("EventDetectionMinSquare", 0x41, MemberKind::PropertyPut, {VT_I4}, {"newVal"}, VT_EMPTY,
        "property EventDetectionMinSquare"),
    Row<&IVideoCapture::CaptureToVBPicture>("CaptureToVBPicture", 0x42, MemberKind::Method, {}, {}, VT_DISPATCH,
        "method CaptureToVBPicture"),
    Row<&IVideoCapture::get_EventColor>("EventColor", 0x43, MemberKind::PropertyGet, {}, {}, VT_UI4,
        "property EventColor"),
    Row<&IVideoCapture::put_EventColor>("EventColor", 0x43, MemberKind::PropertyPut, {VT_UI4}, {"newVal"}, VT_EMPTY,
        "property EventColor"),
    Row<&IVideoCapture::get_Gamma>("Gamma", 0x4A, MemberKind::PropertyGet, {}, {}, VT_R8,
        "property Gamma"),
    Row<&IVideoCapture::put_Gamma>("Gamma", 0x4A, MemberKind::PropertyPut, {VT_R8}, {"newVal"}, VT_EMPTY,
        "property Gamma"),
    Row<&IVideoCapture::get_ZoomToFit>("ZoomToFit", 0x4B, MemberKind::PropertyGet, {}, {}, VT_BOOL,
        "property ZoomToFit"),
    Row<&IVideoCapture::put_ZoomToFit>("ZoomToFit", 0x4B, MemberKind::PropertyPut, {VT_BOOL}, {"newVal"}, VT_EMPTY,
        "property ZoomToFit"),
    Row<&IVideoCapture::ShowVideoSourceDlg>("ShowVideoSourceDlg", 0x4C, MemberKind::Method, {}, {}, VT_EMPTY,
        "method ShowVideoSourceDlg"),
};

}  // namespace

// The span refers to a constant with static storage, so it stays valid for as long as the module
// is loaded and callers may keep pointers to its rows.
std::span<const MemberInfo> VideoCaptureMembers() { return kMembers; }

}  // namespace kestrova
