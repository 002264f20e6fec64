/*
 * Builds the type library from two tables, the events here and the members from
 * VideoCaptureMembers(), and hands it out as a shared object. EventsType, ClassType and
 * InterfaceType each describe one type, and KestrovaLibDescription joins them in an order that
 * their references to each other rely on. KestrovaTypeLib turns that description into an ITypeLib
 * on first use, and KestrovaTypeInfo looks types up in it by GUID.
 */
#include "control/KestrovaLib.h"

#include <string>

#include "control/VideoCaptureMembers.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"

namespace kestrova {
namespace {

// EventsType adds one function per row, in this order. A row whose type is VT_EMPTY has no
// parameter, and its null name is then not read.
constexpr EventInfo kEvents[] = {
    {"OnMotionDetected", DISPID_OnMotionDetected, VT_BOOL, "Motion",
     "Occurs when MotionDetectionEnable is equal to true."},
    {"OnCaptureDeviceIsDetected", DISPID_OnCaptureDeviceIsDetected, VT_EMPTY, nullptr,
     "Occurs when user inserts USB-compatible capture device."},
    {"OnEnableControls", DISPID_OnEnableControls, VT_BOOL, "Enable",
     "Occurs when capture control is changing video settings."},
    {"OnStartUp", DISPID_OnStartUp, VT_I4, "Percent",
     "Occurs when capture driver index is changed."},
    {"OnChangeClientCount", DISPID_OnChangeClientCount, VT_EMPTY, nullptr,
     "Occurs when client had connected (or disconnected) to (from) broadcast service."},
    {"OnChangeEventCount", DISPID_OnChangeEventCount, VT_I4, "Count",
     "Occurs when event count is changed."},
};

// A null text becomes an empty string, so table rows may leave one out.
std::u16string Text(const char* text) { return kp::Utf8ToUtf16(text != nullptr ? text : ""); }

// A property's get and put share a DISPID, so the invoke kind is what tells their two functions
// apart in the library.
INVOKEKIND InvokeKindOf(MemberKind kind) {
  switch (kind) {
    case MemberKind::PropertyGet: return INVOKE_PROPERTYGET;
    case MemberKind::PropertyPut: return INVOKE_PROPERTYPUT;
    case MemberKind::Method: break;
  }
  return INVOKE_FUNC;
}

kp::TypeDescription EventsType() {
  kp::TypeDescription type;
  type.kind = TKIND_DISPATCH;
  type.guid = DIID__IVideoCaptureEvents;
  type.name = u"_IVideoCaptureEvents";
  type.helpString = u"_IVideoCaptureEvents Interface";
  type.typeFlags = TYPEFLAG_FDISPATCHABLE;
  // Names IDispatch as the base through a reserved reference, not an index into this library's
  // types.
  type.implemented.push_back({kp::kHrefIDispatch, 0});
  for (const EventInfo& event : kEvents) {
    kp::FunctionDescription function;
    function.memid = event.dispid;
    function.name = Text(event.name);
    function.helpString = Text(event.help);
    function.invkind = INVOKE_FUNC;
    function.funckind = FUNC_DISPATCH;
    function.returnType = VT_HRESULT;
    if (event.param != VT_EMPTY)
      function.params.push_back({Text(event.paramName), event.param, PARAMFLAG_FIN});
    type.functions.push_back(std::move(function));
  }
  return type;
}

// Both arguments are positions in the library's list of types, so they must follow any change to
// the order in KestrovaLibDescription.
kp::TypeDescription ClassType(HREFTYPE interfaceIndex, HREFTYPE eventsIndex) {
  kp::TypeDescription type;
  type.kind = TKIND_COCLASS;
  type.guid = CLSID_VideoCapture;
  type.name = u"VideoCapture";
  type.helpString = u"VideoCapture Class";
  type.typeFlags = TYPEFLAG_FCANCREATE;
  type.implemented.push_back({interfaceIndex, IMPLTYPEFLAG_FDEFAULT});
  // FSOURCE marks the interface as one the class calls rather than implements; with FDEFAULT it is
  // the default event set that hosts connect to.
  type.implemented.push_back({eventsIndex, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE});
  return type;
}

kp::TypeDescription InterfaceType() {
  kp::TypeDescription type;
  type.kind = TKIND_INTERFACE;
  type.guid = IID_IVideoCapture;
  type.name = u"IVideoCapture";
  type.helpString = u"IVideoCapture Interface";
  type.typeFlags =
      TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  type.implemented.push_back({kp::kHrefIDispatch, 0});
  for (const MemberInfo& member : VideoCaptureMembers()) {
    kp::FunctionDescription function;
    function.memid = member.dispid;
    function.name = Text(member.name);
    function.helpString = Text(member.help);
    function.invkind = InvokeKindOf(member.kind);
    function.funckind = FUNC_PUREVIRTUAL;
    // The offset is in bytes: slot 7 with 8-byte pointers gives 56. The int16_t holds it up to
    // slot 4095 at that pointer size (32760).
    function.vtableOffset = static_cast<int16_t>(member.slot() * sizeof(void*));
    function.returnType = VT_HRESULT;
    // Names, types and flags as the member table declares them; the out
    // value is a pointer to its type.
    for (size_t i = 0; i < member.paramCount; ++i) {
      const MemberParam& param = member.params[i];
      function.params.push_back({Text(param.name), param.type, param.flags});
    }
    // Comes after the inputs, so its position equals paramCount, the DISPID that
    // DispatchGetIDsOfNames answers for its name. A VT_I4 result is listed as VT_BYREF | VT_I4,
    // 0x4003; a member without a result adds nothing.
    if (member.retval.type != VT_EMPTY)
      function.params.push_back({Text(member.retval.name),
                                 static_cast<VARTYPE>(VT_BYREF | member.retval.type),
                                 member.retval.flags});
    type.functions.push_back(std::move(function));
  }
  return type;
}

}  // namespace

std::span<const EventInfo> VideoCaptureEvents() { return kEvents; }

kp::TypeLibDescription KestrovaLibDescription() {
  kp::TypeLibDescription library;
  // RunSteps in ModuleRegistration.cc passes this id, version, lcid and syskind to
  // UnRegisterTypeLib as literals; a change here has to be made there too, or unregistering looks
  // for another library.
  library.libid = LIBID_KestrovaLib;
  library.name = u"KestrovaLib";
  library.helpString = u"Kestrova 1.0 Type Library";
  library.major = 1;
  library.minor = 0;
  library.lcid = 0x409;
  library.syskind = SYS_WIN32;
  library.types.push_back(EventsType());
  // 2 is the interface and 0 the events, by the order of these push_back calls. The class may
  // refer to the interface before it is added because only its index is stored.
  library.types.push_back(ClassType(2, 0));
  library.types.push_back(InterfaceType());
  return library;
}

HRESULT KestrovaTypeLib(ITypeLib** library) {
  if (library == nullptr) return E_POINTER;
  *library = nullptr;
  // Made by the first caller of any thread and held by this copy of the
  // module until it is unloaded; hosts' references keep it beyond.
  static const kp::ComPtr<ITypeLib> shared = []() {
    kp::ComPtr<ITypeLib> made;
    // A failure is kept as a null pointer, which the check below turns into E_OUTOFMEMORY whatever
    // the HRESULT was. The static is initialised once even when several threads arrive together;
    // the others wait for the result.
    if (FAILED(kp::CreateTypeLibFromDescription(KestrovaLibDescription(), made.GetAddressOf())))
      made.Reset();
    return made;
  }();
  if (!shared) return E_OUTOFMEMORY;
  // This reference is the caller's to release; the static keeps its own, so the library outlives
  // any caller's Release.
  shared->AddRef();
  *library = shared.Get();
  return S_OK;
}

HRESULT KestrovaTypeInfo(const GUID& guid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  kp::ComPtr<ITypeLib> library;
  // The local pointer gives back the reference KestrovaTypeLib added, on the failing path as well
  // as after the lookup.
  if (const HRESULT hr = KestrovaTypeLib(library.GetAddressOf()); FAILED(hr)) return hr;
  return library->GetTypeInfoOfGuid(guid, info);
}

}  // namespace kestrova
