// The type-library objects share one reference count: every ITypeInfo of a
// library lives inside the library object and counts on it, so a host that
// keeps only an ITypeInfo keeps its library, a type info asked for twice is
// the same pointer, and nothing forms a cycle.

#include "platform/com/TypeLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/com/Activation.h"
#include "platform/com/Automation.h"
#include "platform/com/CaughtException.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Resources.h"

namespace kp {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'T', 'L'};
constexpr uint16_t kFormatVersion = 1;
constexpr size_t kHeaderBytes = 12;
// Serves both as the slot size for vtable offsets and as the instance size and alignment reported
// in TYPEATTR, so offsets in a description are tied to the pointer width of this build.
constexpr WORD kPointerBytes = sizeof(void*);
// The largest counts the TYPEATTR and FUNCDESC fields can carry.
constexpr size_t kMaxTypes = 0xFFFF;
constexpr size_t kMaxFunctions = 0x7FFF;
constexpr size_t kMaxImplemented = 0x7FFF;
constexpr size_t kMaxParams = 0x7FFF;

// ValidateTypeLib and ValidFunction refuse a description with a bit outside these masks, so a flag
// has to be added here before it can be described or loaded.
constexpr uint16_t kKnownTypeFlags = 0x7FFF;
constexpr uint16_t kKnownLibFlags = 0x000F;
constexpr uint16_t kKnownFuncFlags = 0x1FFF;
// Default values and custom data are not described here.
constexpr uint16_t kKnownParamFlags =
    PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FLCID | PARAMFLAG_FRETVAL | PARAMFLAG_FOPT;
constexpr int32_t kKnownImplFlags = 0xF;

// Folds A to Z and leaves other characters alone, so names that differ in the case of a non-ASCII
// letter count as different, whatever the locale.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// The comparison behind the name lookups. Equal length is part of the match, and IsName and
// FindName rely on that when they write the library's spelling over the caller's text.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// Lets GetIDsOfNames take a null entry in the host's array as an empty name instead of reading
// through it.
std::u16string_view NameView(const OLECHAR* name) {
  return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

// Lookup names from hosts end at their first NUL, so a described name with a NUL inside could not
// be matched. Validation refuses such names and help strings.
bool HasNul(std::u16string_view text) { return text.find(u'\0') != std::u16string_view::npos; }

// A scalar a parameter, a return value or an array element may have.
bool IsScalarType(VARTYPE vt) {
  // The whole value is compared, so any modifier bit such as VT_BYREF or VT_ARRAY makes it fail.
  // Callers strip the modifiers they accept first.
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT: return true;
    default: return false;
  }
}

// Accepts a scalar, an array of scalars, or one pointer to either. VT_BYREF | VT_ARRAY | VT_I4
// loses VT_BYREF first and then passes as an array of VT_I4. VT_VOID passes only behind VT_BYREF,
// as an untyped pointer.
bool IsParameterType(VARTYPE vt) {
  bool pointer = false;
  if (vt & VT_BYREF) {
    pointer = true;
    vt &= ~VT_BYREF;
  }
  if (vt & VT_ARRAY) return IsScalarType(vt & ~VT_ARRAY) && (vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0;
  if (vt & ~VT_TYPEMASK) return false;
  return IsScalarType(vt) || (pointer && vt == VT_VOID);
}

// Pointers and arrays are refused as return types, which is why NewFuncDesc can store the return
// type without an extra TYPEDESC.
bool IsReturnType(VARTYPE vt) { return vt == VT_VOID || vt == VT_HRESULT || IsScalarType(vt); }

bool IsInterfaceKind(TYPEKIND kind) { return kind == TKIND_INTERFACE || kind == TKIND_DISPATCH; }

bool ValidFunction(const TypeDescription& type, const FunctionDescription& f) {
  if (HasNul(f.name) || HasNul(f.helpString)) return false;
  // MEMBERID_NIL names no member: GetDocumentation answers the type itself
  // for it and GetIDsOfNames answers it for a name it does not know, so a
  // member with that id could be neither documented nor looked up.
  if (f.memid == MEMBERID_NIL) return false;
  if (f.invkind != INVOKE_FUNC && f.invkind != INVOKE_PROPERTYGET &&
      f.invkind != INVOKE_PROPERTYPUT && f.invkind != INVOKE_PROPERTYPUTREF)
    return false;
  // Members of a dispinterface are reached through IDispatch::Invoke and have no slot of their
  // own, so their offset must be 0.
  if (type.kind == TKIND_DISPATCH) {
    if (f.funckind != FUNC_DISPATCH || f.vtableOffset != 0) return false;
  } else {
    if (f.funckind != FUNC_PUREVIRTUAL && f.funckind != FUNC_VIRTUAL) return false;
    // The offset must land on the start of a slot: with 8-byte pointers 24 is slot 3, and 20 is
    // refused. InvokeVtable divides the offset by the pointer size without checking it again.
    if (f.vtableOffset < 0 || f.vtableOffset % kPointerBytes != 0) return false;
  }
  if ((f.funcFlags & ~kKnownFuncFlags) != 0 || !IsReturnType(f.returnType)) return false;
  if (f.params.size() > kMaxParams) return false;
  for (size_t i = 0; i < f.params.size(); ++i) {
    const ParameterDescription& p = f.params[i];
    if (HasNul(p.name) || !IsParameterType(p.vt) || (p.flags & ~kKnownParamFlags) != 0)
      return false;
    // A retval is the last parameter, an out pointer.
    if ((p.flags & PARAMFLAG_FRETVAL) &&
        (i + 1 != f.params.size() || !(p.flags & PARAMFLAG_FOUT) || !(p.vt & VT_BYREF)))
      return false;
  }
  return true;
}

// A reference is either an index into lib.types or one of the two built-in constants. With
// wantInterface an index must also name an interface or a dispinterface; the built-ins pass either
// way.
bool ValidReference(const TypeLibDescription& lib, HREFTYPE ref, bool wantInterface) {
  if (ref == kHrefIUnknown || ref == kHrefIDispatch) return true;
  if (ref >= lib.types.size()) return false;
  return !wantInterface || IsInterfaceKind(lib.types[ref].kind);
}

// An interface's chain of bases ends within the library's size.
bool BaseChainEnds(const TypeLibDescription& lib, size_t start) {
  size_t index = start;
  // A chain without a cycle visits a type at most once, so it ends within types.size() steps. Two
  // types that name each other as base use up steps 0, 1 and 2 and fall out of the loop as a
  // cycle.
  for (size_t steps = 0; steps <= lib.types.size(); ++steps) {
    const TypeDescription& type = lib.types[index];
    if (type.implemented.empty()) return true;
    const HREFTYPE base = type.implemented[0].type;
    if (base >= lib.types.size()) return true;  // a built-in base
    index = base;
  }
  return false;
}

// Vtable bytes of a type: its base's, extended by its own slots.
WORD VtableBytes(const TypeLibDescription& lib, size_t index, int depth = 0) {
  const TypeDescription& type = lib.types[index];
  if (type.kind == TKIND_COCLASS) return 0;
  // The slots of IDispatch itself: three from IUnknown and four of its own. Described members add
  // nothing, since their offsets are 0.
  if (type.kind == TKIND_DISPATCH) return 7 * kPointerBytes;
  uint32_t bytes = 0;
  // The depth limit stops the recursion even on a cyclic chain, though ValidateTypeLib has already
  // refused those for a library object.
  if (!type.implemented.empty() && depth <= static_cast<int>(lib.types.size())) {
    const HREFTYPE base = type.implemented[0].type;
    if (base == kHrefIUnknown)
      bytes = 3 * kPointerBytes;
    else if (base == kHrefIDispatch)
      bytes = 7 * kPointerBytes;
    else if (base < lib.types.size())
      bytes = VtableBytes(lib, base, depth + 1);
  }
  // Takes the highest slot end, so functions may be listed in any order and gaps count. With
  // 8-byte pointers a base of IDispatch gives 56, and a function at offset 56 raises it to 64.
  for (const FunctionDescription& f : type.functions)
    bytes = std::max<uint32_t>(bytes, static_cast<uint32_t>(f.vtableOffset) + kPointerBytes);
  return static_cast<WORD>(std::min<uint32_t>(bytes, 0xFFFF));
}

// ---- The binary form ----

class Writer {
 public:
  void U16(uint16_t v) { Bytes(v, 2); }
  void U32(uint32_t v) { Bytes(v, 4); }
  // Data1 to Data3 go through the integer writers for a fixed byte order; Data4 is a plain byte
  // array and is copied as it stands.
  void Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    out_.insert(out_.end(), g.Data4, g.Data4 + 8);
  }
  // The length counts UTF-16 units, not bytes, and no terminator is written: a three-letter name
  // takes 4 + 6 bytes.
  void String(std::u16string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    for (const char16_t c : s) U16(c);
  }
  std::vector<uint8_t>& Out() { return out_; }

 private:
  // Least significant byte first whatever the host's own order: 0x0102 as two bytes becomes 02 01.
  // Reader::Bytes undoes exactly this.
  void Bytes(uint64_t v, int count) {
    for (int i = 0; i < count; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> out_;
};

// Reads what Writer wrote, from bytes it borrows, so they must outlive it. A read returns false
// instead of passing the end. After a failure the output and position may be partly advanced, so
// callers abandon the whole parse.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool U16(uint16_t& v) {
    uint64_t x;
    if (!Bytes(x, 2)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  bool U32(uint32_t& v) {
    uint64_t x;
    if (!Bytes(x, 4)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool I32(int32_t& v) {
    uint32_t x;
    if (!U32(x)) return false;
    v = static_cast<int32_t>(x);
    return true;
  }
  // Left() is checked before the memcpy because Data4 is taken straight from the buffer, past the
  // check in Bytes.
  bool Guid(GUID& g) {
    if (!U32(g.Data1) || !U16(g.Data2) || !U16(g.Data3) || Left() < 8) return false;
    std::memcpy(g.Data4, bytes_.data() + pos_, 8);
    pos_ += 8;
    return true;
  }
  bool String(std::u16string& s) {
    uint32_t length;
    // The length is compared with the bytes left before the string is allocated, so a false length
    // cannot ask for a huge buffer. With 9 bytes left at most 4 units fit, and a length of 5 is
    // refused. Dividing also avoids the overflow that doubling the length could bring.
    if (!U32(length) || length > Left() / 2) return false;
    std::u16string text(length, u'\0');
    for (char16_t& c : text) {
      uint16_t unit;
      if (!U16(unit)) return false;
      c = unit;
    }
    s = std::move(text);
    return true;
  }
  // A count of records, each at least minBytes long, that fit what is left
  // and the field it ends up in.
  bool Count(uint32_t& count, size_t minBytes, size_t maxCount) {
    // With 20 bytes left and records of at least 8, a count of 3 is refused because 20 / 8 is 2.
    // Callers can then resize a vector to the count before reading the records.
    return U32(count) && count <= maxCount && count <= Left() / minBytes;
  }
  // Cannot wrap below zero, because pos_ moves forward only after a check that the bytes are
  // there.
  size_t Left() const { return bytes_.size() - pos_; }

 private:
  bool Bytes(uint64_t& v, size_t count) {
    if (Left() < count) return false;
    v = 0;
    for (size_t i = 0; i < count; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += count;
    return true;
  }
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The smallest encodings, which bound every count by the bytes left.
constexpr size_t kMinTypeBytes = 4 + 16 + 4 + 4 + 2 + 4 + 4;
constexpr size_t kMinImplementedBytes = 8;
// In the order ReadFunction reads them, with both strings and the parameter list empty: 30 bytes.
// A field added to the format must be added here too; a sum above the true minimum would refuse
// valid files.
constexpr size_t kMinFunctionBytes = 4 + 4 + 4 + 4 + 4 + 2 + 2 + 2 + 4;
constexpr size_t kMinParamBytes = 4 + 2 + 2;

// The read order must match the write order in SerializeTypeLib field by field, since the format
// carries no tags. Kinds, flags and types are taken as found; ParseTypeLib has ValidateTypeLib
// judge them once everything is read.
bool ReadFunction(Reader& r, FunctionDescription& f) {
  uint32_t invkind, funckind, count;
  uint16_t offset;
  if (!r.I32(f.memid) || !r.String(f.name) || !r.String(f.helpString) || !r.U32(invkind) ||
      !r.U32(funckind) || !r.U16(offset) || !r.U16(f.funcFlags) || !r.U16(f.returnType) ||
      !r.Count(count, kMinParamBytes, kMaxParams))
    return false;
  f.invkind = static_cast<INVOKEKIND>(invkind);
  f.funckind = static_cast<FUNCKIND>(funckind);
  // Written as an unsigned 16-bit pattern, so the cast restores the sign: 0xFFF8 becomes -8, which
  // ValidFunction then refuses.
  f.vtableOffset = static_cast<int16_t>(offset);
  f.params.resize(count);
  for (ParameterDescription& p : f.params)
    if (!r.String(p.name) || !r.U16(p.vt) || !r.U16(p.flags)) return false;
  return true;
}

// Reads one type with its references and functions nested inside it. References may point to types
// further on in the file, so they are checked only after the last type has been read.
bool ReadType(Reader& r, TypeDescription& t) {
  uint32_t kind, count;
  if (!r.U32(kind) || !r.Guid(t.guid) || !r.String(t.name) || !r.String(t.helpString) ||
      !r.U16(t.typeFlags) || !r.Count(count, kMinImplementedBytes, kMaxImplemented))
    return false;
  t.kind = static_cast<TYPEKIND>(kind);
  t.implemented.resize(count);
  for (ImplementedType& impl : t.implemented)
    if (!r.U32(impl.type) || !r.I32(impl.flags)) return false;
  if (!r.Count(count, kMinFunctionBytes, kMaxFunctions)) return false;
  t.functions.resize(count);
  for (FunctionDescription& f : t.functions)
    if (!ReadFunction(r, f)) return false;
  return true;
}

// ---- Structures handed to hosts ----

// The TYPEDESCs a VT_ value becomes: VT_BYREF | X is VT_PTR to X,
// VT_ARRAY | X is VT_SAFEARRAY of X.
size_t ExtraTypeDescs(VARTYPE vt) {
  // Must count exactly the entries FillTypeDesc takes from its spare pointer, as NewFuncDesc sizes
  // its block from this number.
  size_t count = 0;
  if (vt & VT_BYREF) ++count;
  if (vt & VT_ARRAY) ++count;
  return count;
}

// Peels one modifier per call, pointer before array. VT_BYREF | VT_ARRAY | VT_BSTR gives VT_PTR in
// out, VT_SAFEARRAY in the first spare entry and VT_BSTR in the second. spare is a reference, so
// the next parameter continues where this one stopped.
void FillTypeDesc(VARTYPE vt, TYPEDESC& out, TYPEDESC*& spare) {
  out.lptdesc = nullptr;
  if (vt & VT_BYREF) {
    out.vt = VT_PTR;
    out.lptdesc = spare++;
    FillTypeDesc(vt & ~VT_BYREF, *out.lptdesc, spare);
  } else if (vt & VT_ARRAY) {
    out.vt = VT_SAFEARRAY;
    out.lptdesc = spare++;
    FillTypeDesc(vt & ~VT_ARRAY, *out.lptdesc, spare);
  } else {
    out.vt = vt;
  }
}

// One block: the FUNCDESC, its parameters' ELEMDESCs, then the TYPEDESCs
// they point to. ReleaseFuncDesc frees it with one delete.
FUNCDESC* NewFuncDesc(const FunctionDescription& f) {
  size_t extra = 0;
  for (const ParameterDescription& p : f.params) extra += ExtraTypeDescs(p.vt);
  // For parameters of VT_I4 and VT_BYREF | VT_BSTR the block holds one FUNCDESC, two ELEMDESCs and
  // one TYPEDESC, the last being what the pointer points to.
  const size_t bytes =
      sizeof(FUNCDESC) + f.params.size() * sizeof(ELEMDESC) + extra * sizeof(TYPEDESC);
  // The three arrays follow each other without padding. These checks make sure each begins at an
  // address aligned for its type, and stop the build on a platform where it would not.
  static_assert(alignof(FUNCDESC) >= alignof(ELEMDESC) && alignof(ELEMDESC) >= alignof(TYPEDESC));
  static_assert(sizeof(FUNCDESC) % alignof(ELEMDESC) == 0 &&
                sizeof(ELEMDESC) % alignof(TYPEDESC) == 0);
  auto* block = static_cast<uint8_t*>(::operator new(bytes));
  std::memset(block, 0, bytes);
  auto* desc = new (block) FUNCDESC{};
  auto* params = reinterpret_cast<ELEMDESC*>(block + sizeof(FUNCDESC));
  auto* spare =
      reinterpret_cast<TYPEDESC*>(block + sizeof(FUNCDESC) + f.params.size() * sizeof(ELEMDESC));
  SHORT optional = 0;
  for (size_t i = 0; i < f.params.size(); ++i) {
    ELEMDESC* e = new (&params[i]) ELEMDESC{};
    FillTypeDesc(f.params[i].vt, e->tdesc, spare);
    e->paramdesc.wParamFlags = f.params[i].flags;
    if (f.params[i].flags & PARAMFLAG_FOPT) ++optional;
  }
  desc->memid = f.memid;
  // Without parameters the params pointer would lie at the very end of the block, so null is
  // handed out instead.
  desc->lprgelemdescParam = f.params.empty() ? nullptr : params;
  desc->funckind = f.funckind;
  desc->invkind = f.invkind;
  desc->callconv = CC_STDCALL;
  // The cast keeps the value because validation limits the parameters to kMaxParams, the largest
  // SHORT.
  desc->cParams = static_cast<SHORT>(f.params.size());
  desc->cParamsOpt = optional;
  desc->oVft = f.vtableOffset;
  desc->elemdescFunc.tdesc.vt = f.returnType;
  desc->wFuncFlags = f.funcFlags;
  return desc;
}

// Pairs with the ::operator new in NewFuncDesc. A delete expression on the FUNCDESC would name the
// wrong size, since the block extends beyond that structure.
void FreeFuncDesc(FUNCDESC* desc) { ::operator delete(static_cast<void*>(desc)); }

// Sets each non-null out string; on a failed allocation none is left set.
HRESULT SetStrings(std::initializer_list<std::pair<BSTR*, std::u16string_view>> outs) {
  // All outputs are cleared before the first allocation, so the cleanup below meets either a
  // string made here or null, which SysFreeString ignores.
  for (const auto& [out, text] : outs)
    if (out != nullptr) *out = nullptr;
  for (const auto& [out, text] : outs) {
    if (out == nullptr) continue;
    *out = AllocBstr(text);
    if (*out == nullptr) {
      for (const auto& [o, t] : outs)
        if (o != nullptr) {
          SysFreeString(*o);
          *o = nullptr;
        }
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// TypeInfoObject and TypeLibraryObject refer to each other, so the TypeInfoObject methods that
// need the library's definition are defined after both classes.
class TypeLibraryObject;

// A view of one type in a library's description, found by index. It holds no data of its own:
// attributes and names are built from the description when asked for, and the host gives them back
// through the matching Release method or SysFreeString.
class TypeInfoObject final : public ITypeInfo, public ITypeComp {
 public:
  // The pointer is stored without AddRef. The library owns this object, so counting it here would
  // keep the library alive forever.
  TypeInfoObject(TypeLibraryObject* library, UINT index) : library_(library), index_(index) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown, so the object has two IUnknown subobjects. Answering
    // IID_IUnknown through ITypeInfo in both cases gives a host one identity to compare, whichever
    // interface it asks.
    if (iid == IID_IUnknown || iid == IID_ITypeInfo)
      *ppv = static_cast<ITypeInfo*>(this);
    else if (iid == IID_ITypeComp)
      *ppv = static_cast<ITypeComp*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp == nullptr) return E_POINTER;
    *ppTComp = static_cast<ITypeComp*>(this);
    AddRef();
    return S_OK;
  }
  // index is a position in the description, not a member id, so a property's get and put are
  // separate entries. The result belongs to the caller until ReleaseFuncDesc.
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
    try {
      if (ppFuncDesc == nullptr) return E_INVALIDARG;
      *ppFuncDesc = nullptr;
      if (index >= Type().functions.size()) return TYPE_E_ELEMENTNOTFOUND;
      *ppFuncDesc = NewFuncDesc(Type().functions[index]);
      return S_OK;
    } catch (...) {
      return HResultFromCaughtException();
    }
  }
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC** ppVarDesc) override {
    if (ppVarDesc == nullptr) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;  // no type here has variables
  }
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames,
                                     UINT* pcNames) override;
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override {
    if (pRefType == nullptr) return E_INVALIDARG;
    *pRefType = 0;
    const TypeDescription& type = Type();
    // -1 asks a dual interface for its vtable side, which is the type itself.
    if (index == static_cast<UINT>(-1) && type.kind == TKIND_INTERFACE &&
        (type.typeFlags & TYPEFLAG_FDUAL)) {
      *pRefType = index_;
      return S_OK;
    }
    // The value handed out is an index or a built-in reference, and means something only to
    // GetRefTypeInfo of a type info from the same library.
    if (index >= type.implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = type.implemented[index].type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override {
    if (pImplTypeFlags == nullptr) return E_INVALIDARG;
    *pImplTypeFlags = 0;
    if (index >= Type().implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = Type().implemented[index].flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames,
                                          MEMBERID* pMemId) override;
  HRESULT STDMETHODCALLTYPE Invoke(void* pvInstance, MEMBERID memid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    try {
      return InvokeWithDescription(Type(), pvInstance, memid, wFlags, pDispParams, pVarResult,
                                   pExcepInfo, puArgErr);
    } catch (...) {
      return HResultFromCaughtException();
    }
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
    // No help context or help file is recorded, so these two outputs are cleared on every path,
    // including the failing one.
    if (pdwHelpContext != nullptr) *pdwHelpContext = 0;
    if (pBstrHelpFile != nullptr) *pBstrHelpFile = nullptr;
    const TypeDescription& type = Type();
    if (memid == MEMBERID_NIL)
      return SetStrings({{pBstrName, type.name}, {pBstrDocString, type.helpString}});
    // Accessors that share a member id are documented by whichever comes first in the description.
    const FunctionDescription* f = FindByMemid(memid);
    if (f == nullptr) {
      if (pBstrName != nullptr) *pBstrName = nullptr;
      if (pBstrDocString != nullptr) *pBstrDocString = nullptr;
      return TYPE_E_ELEMENTNOTFOUND;
    }
    return SetStrings({{pBstrName, f->name}, {pBstrDocString, f->helpString}});
  }
  HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pBstrDllName, BSTR* pBstrName,
                                        WORD* pwOrdinal) override {
    if (pBstrDllName != nullptr) *pBstrDllName = nullptr;
    if (pBstrName != nullptr) *pBstrName = nullptr;
    if (pwOrdinal != nullptr) *pwOrdinal = 0;
    return TYPE_E_BADMODULEKIND;  // only module types have entry points
  }
  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, void** ppv) override {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    return TYPE_E_BADMODULEKIND;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                           void** ppvObj) override {
    if (ppvObj == nullptr) return E_INVALIDARG;
    *ppvObj = nullptr;
    if (Type().kind != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
    // The class as the registry knows it.
    return CoCreateInstance(Type().guid, pUnkOuter, CLSCTX_INPROC_SERVER, riid, ppvObj);
  }
  HRESULT STDMETHODCALLTYPE GetMops(MEMBERID memid, BSTR* pBstrMops) override {
    if (pBstrMops == nullptr) return E_INVALIDARG;
    *pBstrMops = nullptr;  // no marshalling opcodes are recorded
    // The result is null for any known member, but an unknown id is still reported as an error.
    // MEMBERID_NIL stands for the type itself and passes.
    if (memid != MEMBERID_NIL && FindByMemid(memid) == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) override {
    if (pFuncDesc != nullptr) FreeFuncDesc(pFuncDesc);
  }
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) override { delete pVarDesc; }

  // ITypeComp: the type's members by name.
  HRESULT STDMETHODCALLTYPE Bind(LPOLESTR szName, ULONG, WORD wFlags, ITypeInfo** ppTInfo,
                                 DESCKIND* pDescKind, BINDPTR* pBindPtr) override {
    try {
      if (szName == nullptr || ppTInfo == nullptr || pDescKind == nullptr || pBindPtr == nullptr)
        return E_INVALIDARG;
      *ppTInfo = nullptr;
      *pDescKind = DESCKIND_NONE;
      pBindPtr->lpfuncdesc = nullptr;
      // Separates a name that does not exist, which succeeds with DESCKIND_NONE, from one that
      // exists but not for the requested kind of call, which is a type mismatch.
      bool nameSeen = false;
      for (const FunctionDescription& f : Type().functions) {
        if (!SameName(f.name, szName)) continue;
        nameSeen = true;
        // INVOKEKIND values and the DISPATCH_ flags use the same bits. A request for
        // DISPATCH_PROPERTYPUT (4) skips a get (2) of that name and goes on to the put (4). Flags
        // of 0 accept the first function with the name.
        if (wFlags != 0 && (f.invkind & wFlags) == 0) continue;
        // Built before the other outputs are set and the reference is taken, so a failed
        // allocation leaves *ppTInfo null and the count unchanged.
        pBindPtr->lpfuncdesc = NewFuncDesc(f);
        *pDescKind = DESCKIND_FUNCDESC;
        *ppTInfo = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
      }
      return nameSeen ? TYPE_E_TYPEMISMATCH : S_OK;
    } catch (...) {
      return HResultFromCaughtException();
    }
  }
  HRESULT STDMETHODCALLTYPE BindType(LPOLESTR szName, ULONG, ITypeInfo** ppTInfo,
                                     ITypeComp** ppTComp) override {
    if (szName == nullptr || ppTInfo == nullptr || ppTComp == nullptr) return E_INVALIDARG;
    // Types declare no nested types.
    *ppTInfo = nullptr;
    *ppTComp = nullptr;
    return S_OK;
  }

 private:
  const TypeDescription& Type() const;
  const TypeLibDescription& Library() const;
  // Returns the first function with the id, or null. The pointer leads into the library's
  // description and lasts as long as the library does.
  const FunctionDescription* FindByMemid(MEMBERID memid) const {
    for (const FunctionDescription& f : Type().functions)
      if (f.memid == memid) return &f;
    return nullptr;
  }

  TypeLibraryObject* library_;
  UINT index_;
};

// Owns the description and one TypeInfoObject for each type in it. The description does not change
// after construction, so the pointers and string views that methods take from it need no lock or
// copy.
class TypeLibraryObject final : public ComObject<TypeLibraryObject, ITypeLib, ITypeComp> {
 public:
  static std::span<const InterfaceEntry> InterfaceTable() {
    static constexpr InterfaceEntry table[] = {
        InterfaceEntryFor<TypeLibraryObject, ITypeLib>(IID_ITypeLib),
        InterfaceEntryFor<TypeLibraryObject, ITypeComp>(IID_ITypeComp),
    };
    return table;
  }

  // The type infos are created up front and in order, so infos_[i] describes types[i] and a bounds
  // check on either vector serves for both.
  explicit TypeLibraryObject(TypeLibDescription description)
      : description_(std::move(description)) {
    infos_.reserve(description_.types.size());
    for (size_t i = 0; i < description_.types.size(); ++i)
      infos_.push_back(std::make_unique<TypeInfoObject>(this, static_cast<UINT>(i)));
  }

  const TypeLibDescription& Description() const { return description_; }
  // Neither checks the index nor adds a reference; callers do both before a pointer goes out to a
  // host.
  ITypeInfo* Info(size_t index) const { return infos_[index].get(); }

  UINT STDMETHODCALLTYPE GetTypeInfoCount() override {
    return static_cast<UINT>(description_.types.size());
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = Info(index);
    (*ppTInfo)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (pTKind == nullptr) return E_INVALIDARG;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = description_.types[index].kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (ppTinfo == nullptr) return E_INVALIDARG;
    *ppTinfo = nullptr;
    for (size_t i = 0; i < description_.types.size(); ++i) {
      // Goes through GetTypeInfo so that the reference is added in one place. If two types carry
      // the same GUID, the first one answers.
      if (description_.types[i].guid == guid) return GetTypeInfo(static_cast<UINT>(i), ppTinfo);
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
    // Uses the non-throwing new, so the method can report E_OUTOFMEMORY without a try block.
    // ReleaseTLibAttr deletes the structure.
    if (ppTLibAttr == nullptr) return E_INVALIDARG;
    *ppTLibAttr = new (std::nothrow) TLIBATTR{};
    if (*ppTLibAttr == nullptr) return E_OUTOFMEMORY;
    (*ppTLibAttr)->guid = description_.libid;
    (*ppTLibAttr)->lcid = description_.lcid;
    (*ppTLibAttr)->syskind = description_.syskind;
    (*ppTLibAttr)->wMajorVerNum = description_.major;
    (*ppTLibAttr)->wMinorVerNum = description_.minor;
    (*ppTLibAttr)->wLibFlags = description_.libFlags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp == nullptr) return E_INVALIDARG;
    *ppTComp = static_cast<ITypeComp*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
    if (pdwHelpContext != nullptr) *pdwHelpContext = 0;
    if (pBstrHelpFile != nullptr) *pBstrHelpFile = nullptr;
    // Index -1 asks for the library itself; other indices name a type, as in GetTypeInfo.
    if (index == -1)
      return SetStrings(
          {{pBstrName, description_.name}, {pBstrDocString, description_.helpString}});
    if (index < 0 || static_cast<size_t>(index) >= description_.types.size()) {
      if (pBstrName != nullptr) *pBstrName = nullptr;
      if (pBstrDocString != nullptr) *pBstrDocString = nullptr;
      return TYPE_E_ELEMENTNOTFOUND;
    }
    const TypeDescription& type = description_.types[static_cast<size_t>(index)];
    return SetStrings({{pBstrName, type.name}, {pBstrDocString, type.helpString}});
  }
  // The hash is not needed: names are compared directly. A found name is
  // written back into the buffer in the library's spelling.
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
    if (szNameBuf == nullptr || pfName == nullptr) return E_INVALIDARG;
    *pfName = FALSE;
    const std::u16string_view name(szNameBuf);
    auto found = [&](std::u16string_view spelled) {
      if (!SameName(spelled, name)) return false;
      // SameName demanded equal lengths, so the copy covers exactly the caller's characters and
      // leaves the terminator in place: "iunknown" becomes "IUnknown".
      std::copy(spelled.begin(), spelled.end(), szNameBuf);
      *pfName = TRUE;
      return true;
    };
    // Types come first, then each type's functions and their parameters. The first match decides
    // the spelling written back.
    for (const TypeDescription& type : description_.types) {
      if (found(type.name)) return S_OK;
      for (const FunctionDescription& f : type.functions) {
        if (found(f.name)) return S_OK;
        for (const ParameterDescription& p : f.params)
          if (!p.name.empty() && found(p.name)) return S_OK;
      }
    }
    return S_OK;
  }
  // Up to *pcFound (type, member) pairs named szNameBuf; a type's own name
  // answers MEMBERID_NIL. *pcFound becomes the number found.
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo,
                                     MEMBERID* rgMemId, USHORT* pcFound) override {
    if (szNameBuf == nullptr || ppTInfo == nullptr || rgMemId == nullptr || pcFound == nullptr)
      return E_INVALIDARG;
    // *pcFound carries the capacity of both arrays in and the result out, so the capacity is saved
    // before it is overwritten.
    const USHORT room = *pcFound;
    USHORT count = 0;
    const std::u16string_view name(szNameBuf);
    std::u16string_view spelling;
    auto add = [&](size_t typeIndex, MEMBERID memid, std::u16string_view spelled) {
      // A property's get and put share name and id, and would otherwise fill two places with the
      // same pair. The duplicate returns before AddRef, so each stored pointer carries one
      // reference.
      for (USHORT i = 0; i < count; ++i)
        if (ppTInfo[i] == Info(typeIndex) && rgMemId[i] == memid) return;
      ppTInfo[count] = Info(typeIndex);
      ppTInfo[count]->AddRef();
      rgMemId[count] = memid;
      spelling = spelled;
      ++count;
    };
    for (size_t t = 0; t < description_.types.size() && count < room; ++t) {
      const TypeDescription& type = description_.types[t];
      if (SameName(type.name, name)) add(t, MEMBERID_NIL, type.name);
      // Room is tested again for each function, because the type's own name or an earlier function
      // may have filled the last place.
      for (const FunctionDescription& f : type.functions)
        if (count < room && SameName(f.name, name)) add(t, f.memid, f.name);
    }
    *pcFound = count;
    // With several matches the spelling of the last one added is used. It has the length of the
    // caller's name, so it fits.
    if (count > 0) std::copy(spelling.begin(), spelling.end(), szNameBuf);
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

  // ITypeComp: the library declares no global members (no modules, no
  // enumerations, no application object), so Bind finds nothing; BindType
  // finds the library's types by name.
  HRESULT STDMETHODCALLTYPE Bind(LPOLESTR szName, ULONG, WORD, ITypeInfo** ppTInfo,
                                 DESCKIND* pDescKind, BINDPTR* pBindPtr) override {
    if (szName == nullptr || ppTInfo == nullptr || pDescKind == nullptr || pBindPtr == nullptr)
      return E_INVALIDARG;
    *ppTInfo = nullptr;
    *pDescKind = DESCKIND_NONE;
    pBindPtr->lptcomp = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BindType(LPOLESTR szName, ULONG, ITypeInfo** ppTInfo,
                                     ITypeComp** ppTComp) override {
    if (szName == nullptr || ppTInfo == nullptr || ppTComp == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    *ppTComp = nullptr;
    // The first type with the name is returned, referenced. *ppTComp stays null even then, and an
    // unknown name still succeeds with both outputs null.
    for (size_t t = 0; t < description_.types.size(); ++t) {
      if (SameName(description_.types[t].name, szName)) {
        *ppTInfo = Info(t);
        (*ppTInfo)->AddRef();
        return S_OK;
      }
    }
    return S_OK;
  }

 private:
  TypeLibDescription description_;
  // Held by pointer so that a TypeInfoObject keeps its address, which hosts hold and FindName
  // compares.
  std::vector<std::unique_ptr<TypeInfoObject>> infos_;
};

// Supplies the type infos behind kHrefIUnknown and kHrefIDispatch, which a library may refer to
// without describing those interfaces itself.
ITypeLib* StdOleLibrary() {
  // Created once and kept for the life of the process, so a type info of
  // IDispatch handed out anywhere stays valid through static destruction.
  static ITypeLib* const library = [] {
    ITypeLib* created = nullptr;
    return SUCCEEDED(CreateTypeLibFromDescription(StdOleTypeLibDescription(), &created)) ? created
                                                                                         : nullptr;
  }();
  return library;
}

ULONG TypeInfoObject::AddRef() { return library_->AddRef(); }
// When this drops the last reference, the library is destroyed and this object with it, so no
// member may be touched after the call.
ULONG TypeInfoObject::Release() { return library_->Release(); }
const TypeDescription& TypeInfoObject::Type() const { return Library().types[index_]; }
const TypeLibDescription& TypeInfoObject::Library() const { return library_->Description(); }

HRESULT TypeInfoObject::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  if (ppTypeAttr == nullptr) return E_INVALIDARG;
  *ppTypeAttr = new (std::nothrow) TYPEATTR{};
  if (*ppTypeAttr == nullptr) return E_OUTOFMEMORY;
  TYPEATTR& a = **ppTypeAttr;
  const TypeDescription& type = Type();
  a.guid = type.guid;
  a.lcid = Library().lcid;
  a.memidConstructor = MEMBERID_NIL;
  a.memidDestructor = MEMBERID_NIL;
  a.cbSizeInstance = kPointerBytes;
  a.typekind = type.kind;
  // The casts keep their values because ValidateTypeLib limited both counts to 0x7FFF when the
  // library was created.
  a.cFuncs = static_cast<WORD>(type.functions.size());
  a.cImplTypes = static_cast<WORD>(type.implemented.size());
  a.cbSizeVft = VtableBytes(Library(), index_);
  a.cbAlignment = kPointerBytes;
  a.wTypeFlags = type.typeFlags;
  a.wMajorVerNum = Library().major;
  a.wMinorVerNum = Library().minor;
  a.tdescAlias.vt = VT_EMPTY;
  return S_OK;
}

HRESULT TypeInfoObject::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  // A null array is accepted with cMaxNames 0; the call then succeeds with a count of 0 if the
  // member exists.
  if (pcNames == nullptr || (rgBstrNames == nullptr && cMaxNames > 0)) return E_INVALIDARG;
  *pcNames = 0;
  const FunctionDescription* f = FindByMemid(memid);
  if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  // The member's name goes first and its parameters follow in order. For stdole's QueryInterface
  // with room for two, the host gets "QueryInterface" and "riid", and *pcNames is 2.
  std::vector<std::u16string_view> names;
  names.push_back(f->name);
  for (const ParameterDescription& p : f->params) names.push_back(p.name);
  const UINT count = std::min<UINT>(cMaxNames, static_cast<UINT>(names.size()));
  for (UINT i = 0; i < count; ++i) {
    rgBstrNames[i] = AllocBstr(names[i]);
    if (rgBstrNames[i] == nullptr) {
      // Frees the strings already made, so a failed call leaves the host nothing to release;
      // *pcNames is still 0 from above.
      for (UINT j = 0; j < i; ++j) {
        SysFreeString(rgBstrNames[j]);
        rgBstrNames[j] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
  }
  *pcNames = count;
  return S_OK;
}

HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if (rgszNames == nullptr || pMemId == nullptr || cNames == 0) return E_INVALIDARG;
  // Entries are set to unknown before any lookup. That value later marks which parameter names are
  // still unresolved, and it is what a host reads for a name that was not found.
  for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
  const std::u16string_view member = NameView(rgszNames[0]);
  const FunctionDescription* named = nullptr;
  for (const FunctionDescription& f : Type().functions) {
    // The first function with the name fixes the member id; others of that id are searched for
    // parameters below.
    if (SameName(f.name, member)) {
      named = &f;
      break;
    }
  }
  if (named == nullptr) return DISP_E_UNKNOWNNAME;
  pMemId[0] = named->memid;
  // The other names are parameters of that member, answered by position.
  bool allFound = true;
  for (UINT i = 1; i < cNames; ++i) {
    const std::u16string_view param = NameView(rgszNames[i]);
    // Every function sharing the member id is tried, since a put may name a parameter the get does
    // not have. The first match wins: for stdole's IUnknown, {"QueryInterface", "ppvobj"} gives
    // 0x60000000 and 1.
    for (const FunctionDescription& f : Type().functions) {
      if (f.memid != named->memid) continue;
      for (size_t p = 0; p < f.params.size() && pMemId[i] == DISPID_UNKNOWN; ++p)
        if (!param.empty() && SameName(f.params[p].name, param))
          pMemId[i] = static_cast<MEMBERID>(p);
    }
    // The search goes on after a miss, so the names that are known still get their ids although
    // the call returns DISP_E_UNKNOWNNAME.
    if (pMemId[i] == DISPID_UNKNOWN) allFound = false;
  }
  return allFound ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_INVALIDARG;
  *ppTInfo = nullptr;
  // A plain index refers to a sibling type in this library. Only the two built-in references lead
  // to another library object.
  if (hRefType < Library().types.size()) return library_->GetTypeInfo(hRefType, ppTInfo);
  if (hRefType == kHrefIUnknown || hRefType == kHrefIDispatch) {
    ITypeLib* stdole = StdOleLibrary();
    if (stdole == nullptr) return E_OUTOFMEMORY;
    // Turns the reference into an index: 0 for IUnknown and 1 for IDispatch. This depends on the
    // constants being consecutive and on the order of lib.types in StdOleTypeLibDescription.
    return stdole->GetTypeInfo(hRefType - kHrefIUnknown, ppTInfo);
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  // Either output may be left null when the host wants just the other, but not both.
  if (ppTLib == nullptr && pIndex == nullptr) return E_INVALIDARG;
  if (pIndex != nullptr) *pIndex = index_;
  if (ppTLib != nullptr) {
    *ppTLib = static_cast<ITypeLib*>(library_);
    (*ppTLib)->AddRef();
  }
  return S_OK;
}

// Reads a regular file and reports through ok whether the bytes can be used. A missing file, a
// directory or a short read gives ok false, while an empty file is a success with no bytes.
std::vector<uint8_t> ReadWholeFile(const std::string& path, bool& ok) {
  ok = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<uint8_t> bytes;
  struct stat info {};
  // A serialized library is small; anything far larger is some other file,
  // read only as far as its first bytes.
  constexpr off_t kMaxLibraryBytes = off_t{64} << 20;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxLibraryBytes) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // read may return fewer bytes than asked, so it is repeated. If the file shrinks meanwhile,
    // read returns 0, the loop ends and ok stays false.
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ok = done == bytes.size();
  } else if (S_ISREG(info.st_mode)) {
    // Four bytes let LoadFromPath recognize a large ELF module, whose resource is then read by
    // path and not from this buffer.
    bytes.resize(4);
    ok = ::read(fd, bytes.data(), 4) == 4;
  }
  ::close(fd);
  return bytes;
}

// Loads the library embedded in a module as its TYPELIB resource with the given id. A missing
// resource gives TYPE_E_CANTLOADLIBRARY, while a damaged one keeps the parser's own error.
HRESULT LoadFromResource(const std::string& module, uint32_t id, ITypeLib** library) {
  std::vector<uint8_t> blob;
  if (FAILED(KpReadModuleResource(module.c_str(), "TYPELIB", id, blob)))
    return TYPE_E_CANTLOADLIBRARY;
  TypeLibDescription description;
  const HRESULT hr = ParseTypeLib(blob, description);
  if (FAILED(hr)) return hr;
  return CreateTypeLibFromDescription(description, library);
}

// The content decides, not the file's extension: an ELF module is searched for resource 1 and a
// serialized library is parsed directly. The whole path is tried as a file first, so the
// "module\N" form is considered only when that cannot be read.
HRESULT LoadFromPath(const std::string& path, ITypeLib** library) {
  bool ok = false;
  const std::vector<uint8_t> bytes = ReadWholeFile(path, ok);
  if (ok) {
    static constexpr uint8_t kElf[4] = {0x7F, 'E', 'L', 'F'};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kElf, 4) == 0)
      return LoadFromResource(path, 1, library);
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0) {
      TypeLibDescription description;
      const HRESULT hr = ParseTypeLib(bytes, description);
      if (FAILED(hr)) return hr;
      return CreateTypeLibFromDescription(description, library);
    }
    return TYPE_E_CANTLOADLIBRARY;
  }
  // "module\N": resource N of the module.
  const size_t slash = path.rfind('\\');
  // Requires one to nine digits after the last backslash. For "a.so\12" the backslash is at 4 and
  // the size is 7; 7 - 4 is 3, within the limit, and the loop below gives id 12.
  if (slash == std::string::npos || slash + 1 == path.size() || path.size() - slash > 10)
    return TYPE_E_CANTLOADLIBRARY;
  uint64_t id = 0;
  for (size_t i = slash + 1; i < path.size(); ++i) {
    // A single character that is no digit rejects the path, so an ordinary name with a backslash
    // in it is not taken for a resource number.
    if (path[i] < '0' || path[i] > '9') return TYPE_E_CANTLOADLIBRARY;
    id = id * 10 + static_cast<uint64_t>(path[i] - '0');
  }
  if (id > 0xFFFFFFFFu) return TYPE_E_CANTLOADLIBRARY;
  return LoadFromResource(path.substr(0, slash), static_cast<uint32_t>(id), library);
}

}  // namespace

// The rules the rest of the code depends on for indices, offsets and counts. Both ParseTypeLib and
// CreateTypeLibFromDescription pass through here, so a library object is not built from a
// description that breaks them.
HRESULT ValidateTypeLib(const TypeLibDescription& lib) {
  if (HasNul(lib.name) || HasNul(lib.helpString)) return E_INVALIDARG;
  if (lib.syskind < SYS_WIN16 || lib.syskind > SYS_WIN64) return E_INVALIDARG;
  if ((lib.libFlags & ~kKnownLibFlags) != 0 || lib.types.size() > kMaxTypes) return E_INVALIDARG;
  for (size_t t = 0; t < lib.types.size(); ++t) {
    const TypeDescription& type = lib.types[t];
    if (type.kind != TKIND_INTERFACE && type.kind != TKIND_DISPATCH && type.kind != TKIND_COCLASS)
      return E_INVALIDARG;
    if (HasNul(type.name) || HasNul(type.helpString)) return E_INVALIDARG;
    if ((type.typeFlags & ~kKnownTypeFlags) != 0) return E_INVALIDARG;
    if (type.functions.size() > kMaxFunctions || type.implemented.size() > kMaxImplemented)
      return E_INVALIDARG;
    if (type.kind == TKIND_COCLASS) {
      // A coclass has no members of its own; it lists the interfaces it implements, which must be
      // types of this same library.
      if (!type.functions.empty()) return E_INVALIDARG;
      for (const ImplementedType& impl : type.implemented) {
        if ((impl.flags & ~kKnownImplFlags) != 0) return E_INVALIDARG;
        if (impl.type >= lib.types.size() || !IsInterfaceKind(lib.types[impl.type].kind))
          return E_INVALIDARG;
      }
    } else {
      // An interface or dispinterface has at most one base, which is why BaseChainEnds and
      // VtableBytes look at implemented[0] alone.
      if (type.implemented.size() > 1) return E_INVALIDARG;
      if (!type.implemented.empty()) {
        const ImplementedType& base = type.implemented[0];
        if (base.flags != 0 || base.type == t || !ValidReference(lib, base.type, true))
          return E_INVALIDARG;
        // ValidReference lets a dispinterface pass, but it has no vtable of its own to extend, so
        // as a base it is refused here.
        if (base.type < lib.types.size() && lib.types[base.type].kind != TKIND_INTERFACE)
          return E_INVALIDARG;
      }
      // Must hold for every type, not just the first: a cycle may be reached from a type outside
      // it.
      if (!BaseChainEnds(lib, t)) return E_INVALIDARG;
      for (const FunctionDescription& f : type.functions)
        if (!ValidFunction(type, f)) return E_INVALIDARG;
    }
  }
  return S_OK;
}

// Writes the fixed header and then the fields in the exact order ParseTypeLib, ReadType and
// ReadFunction take them. A change to the order or width of a field has to be made on both sides,
// with kFormatVersion raised.
std::vector<uint8_t> SerializeTypeLib(const TypeLibDescription& lib) {
  Writer w;
  w.Out().insert(w.Out().end(), kMagic, kMagic + 4);
  w.U16(kFormatVersion);
  // A reserved field: ParseTypeLib refuses any value other than 0.
  w.U16(0);
  w.U32(0);  // the payload size, patched below
  w.Guid(lib.libid);
  w.String(lib.name);
  w.String(lib.helpString);
  w.U16(lib.major);
  w.U16(lib.minor);
  w.U32(lib.lcid);
  w.U32(static_cast<uint32_t>(lib.syskind));
  w.U16(lib.libFlags);
  w.U32(static_cast<uint32_t>(lib.types.size()));
  for (const TypeDescription& t : lib.types) {
    w.U32(static_cast<uint32_t>(t.kind));
    w.Guid(t.guid);
    w.String(t.name);
    w.String(t.helpString);
    w.U16(t.typeFlags);
    w.U32(static_cast<uint32_t>(t.implemented.size()));
    for (const ImplementedType& impl : t.implemented) {
      w.U32(impl.type);
      w.U32(static_cast<uint32_t>(impl.flags));
    }
    w.U32(static_cast<uint32_t>(t.functions.size()));
    for (const FunctionDescription& f : t.functions) {
      w.U32(static_cast<uint32_t>(f.memid));
      w.String(f.name);
      w.String(f.helpString);
      w.U32(static_cast<uint32_t>(f.invkind));
      w.U32(static_cast<uint32_t>(f.funckind));
      w.U16(static_cast<uint16_t>(f.vtableOffset));
      w.U16(f.funcFlags);
      w.U16(f.returnType);
      w.U32(static_cast<uint32_t>(f.params.size()));
      for (const ParameterDescription& p : f.params) {
        w.String(p.name);
        w.U16(p.vt);
        w.U16(p.flags);
      }
    }
  }
  std::vector<uint8_t>& out = w.Out();
  // The size counts what follows the 12 header bytes, and is known only now that everything has
  // been written.
  const uint32_t payload = static_cast<uint32_t>(out.size() - kHeaderBytes);
  // Stored low byte first at offsets 8 to 11, as U32 would: a payload of 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(payload >> (8 * i));
  // out is a reference into the writer, so without the move the return would copy the whole
  // buffer.
  return std::move(out);
}

// A wrong magic or version gives TYPE_E_UNSUPFORMAT; damage beyond that gives TYPE_E_INVDATAREAD.
// The caller's description is assigned only after every check has passed, so a failure leaves it
// as it was.
HRESULT ParseTypeLib(std::span<const uint8_t> bytes, TypeLibDescription& description) {
  try {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) return TYPE_E_UNSUPFORMAT;
    Reader header(bytes.subspan(4));
    uint16_t version, reserved;
    uint32_t payload;
    if (!header.U16(version)) return TYPE_E_INVDATAREAD;
    if (version != kFormatVersion) return TYPE_E_UNSUPFORMAT;
    // The recorded size must equal the bytes that remain, so a truncated file and one with extra
    // data at the end are both refused before the contents are read.
    if (!header.U16(reserved) || !header.U32(payload) || reserved != 0 || payload != header.Left())
      return TYPE_E_INVDATAREAD;
    Reader r(bytes.subspan(kHeaderBytes));
    TypeLibDescription lib;
    uint32_t syskind, count;
    if (!r.Guid(lib.libid) || !r.String(lib.name) || !r.String(lib.helpString) ||
        !r.U16(lib.major) || !r.U16(lib.minor) || !r.U32(lib.lcid) || !r.U32(syskind) ||
        !r.U16(lib.libFlags) || !r.Count(count, kMinTypeBytes, kMaxTypes))
      return TYPE_E_INVDATAREAD;
    lib.syskind = static_cast<SYSKIND>(syskind);
    lib.types.resize(count);
    for (TypeDescription& t : lib.types)
      if (!ReadType(r, t)) return TYPE_E_INVDATAREAD;
    // Bytes left over mean that the counts and the payload disagree. A rule broken in a file is
    // reported as bad data, where the same description passed in directly gives E_INVALIDARG.
    if (r.Left() != 0 || FAILED(ValidateTypeLib(lib))) return TYPE_E_INVDATAREAD;
    description = std::move(lib);
    return S_OK;
  } catch (...) {
    return HResultFromCaughtException();
  }
}

// Builds the object from a copy, so the caller may change or drop its description afterwards.
// Validation comes first, since the object's methods index and cast without repeating the checks.
HRESULT CreateTypeLibFromDescription(const TypeLibDescription& description, ITypeLib** library) {
  try {
    if (library == nullptr) return E_POINTER;
    *library = nullptr;
    const HRESULT hr = ValidateTypeLib(description);
    if (FAILED(hr)) return hr;
    *library = new TypeLibraryObject(description);
    return S_OK;
  } catch (...) {
    return HResultFromCaughtException();
  }
}

// Describes IUnknown and IDispatch by hand, once, on first use. StdOleLibrary turns the result
// into the library that built-in references resolve to.
const TypeLibDescription& StdOleTypeLibDescription() {
  static const TypeLibDescription description = [] {
    // Stands for pointers whose target has no VARTYPE of its own here, such as a GUID or an
    // interface pointer's address.
    constexpr VARTYPE kPointer = VT_BYREF | VT_VOID;
    constexpr uint16_t kOut = PARAMFLAG_FOUT;
    // Takes a slot number and turns it into a byte offset: with 8-byte pointers slot 3, the first
    // after IUnknown's own, becomes 24.
    auto method = [](MEMBERID memid, std::u16string name, int slot, VARTYPE result,
                     std::vector<ParameterDescription> params) {
      FunctionDescription f;
      f.memid = memid;
      f.name = std::move(name);
      f.funckind = FUNC_PUREVIRTUAL;
      f.vtableOffset = static_cast<int16_t>(slot * sizeof(void*));
      f.funcFlags = FUNCFLAG_FRESTRICTED;
      f.returnType = result;
      f.params = std::move(params);
      return f;
    };
    TypeLibDescription lib;
    // The standard library's identity, as hosts know it.
    lib.libid = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    lib.name = u"stdole";
    lib.helpString = u"OLE Automation";
    lib.major = 2;
    lib.minor = 0;
    lib.syskind = SYS_WIN32;
    TypeDescription unknown;
    unknown.kind = TKIND_INTERFACE;
    unknown.guid = IID_IUnknown;
    unknown.name = u"IUnknown";
    unknown.typeFlags = TYPEFLAG_FHIDDEN;
    unknown.functions = {
        method(0x60000000, u"QueryInterface", 0, VT_HRESULT,
               {{u"riid", kPointer, PARAMFLAG_FIN}, {u"ppvObj", kPointer, kOut}}),
        method(0x60000001, u"AddRef", 1, VT_UI4, {}),
        method(0x60000002, u"Release", 2, VT_UI4, {}),
    };
    TypeDescription dispatch;
    dispatch.kind = TKIND_INTERFACE;
    dispatch.guid = IID_IDispatch;
    dispatch.name = u"IDispatch";
    dispatch.typeFlags = 0;
    // The base is type 0 of this same library, the IUnknown above, and not the built-in reference,
    // which would lead back to this library by a detour.
    dispatch.implemented = {{0, 0}};
    dispatch.functions = {
        method(0x60010000, u"GetTypeInfoCount", 3, VT_HRESULT,
               {{u"pctinfo", VT_BYREF | VT_UINT, kOut}}),
        method(0x60010001, u"GetTypeInfo", 4, VT_HRESULT,
               {{u"itinfo", VT_UINT, PARAMFLAG_FIN},
                {u"lcid", VT_UI4, PARAMFLAG_FIN},
                {u"pptinfo", kPointer, kOut}}),
        method(0x60010002, u"GetIDsOfNames", 5, VT_HRESULT,
               {{u"riid", kPointer, PARAMFLAG_FIN},
                {u"rgszNames", kPointer, PARAMFLAG_FIN},
                {u"cNames", VT_UINT, PARAMFLAG_FIN},
                {u"lcid", VT_UI4, PARAMFLAG_FIN},
                {u"rgdispid", VT_BYREF | VT_I4, kOut}}),
        method(0x60010003, u"Invoke", 6, VT_HRESULT,
               {{u"dispidMember", VT_I4, PARAMFLAG_FIN},
                {u"riid", kPointer, PARAMFLAG_FIN},
                {u"lcid", VT_UI4, PARAMFLAG_FIN},
                {u"wFlags", VT_UI2, PARAMFLAG_FIN},
                {u"pdispparams", kPointer, PARAMFLAG_FIN},
                {u"pvarResult", VT_BYREF | VT_VARIANT, kOut},
                {u"pexcepinfo", kPointer, kOut},
                {u"puArgErr", VT_BYREF | VT_UINT, kOut}}),
    };
    // The order is fixed: IDispatch names its base as index 0, and GetRefTypeInfo counts on
    // IUnknown being first and IDispatch second.
    lib.types = {std::move(unknown), std::move(dispatch)};
    return lib;
  }();
  return description;
}

// Lists the IID and name of each interface and dispinterface, for the keys written at
// registration. It uses just the public ITypeLib methods, so it does not depend on the library
// being a TypeLibraryObject.
HRESULT KpTypeLibInterfaces(ITypeLib* library,
                            std::vector<std::pair<IID, std::u16string>>& interfaces) {
  try {
    if (library == nullptr) return E_INVALIDARG;
    // Results gather here and replace the caller's vector only at the end, so an error part of the
    // way through leaves that vector untouched.
    std::vector<std::pair<IID, std::u16string>> found;
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
      TYPEKIND kind;
      HRESULT hr = library->GetTypeInfoType(i, &kind);
      if (FAILED(hr)) return hr;
      if (!IsInterfaceKind(kind)) continue;
      ComPtr<ITypeInfo> info;
      hr = library->GetTypeInfo(i, info.GetAddressOf());
      if (FAILED(hr)) return hr;
      TYPEATTR* attr = nullptr;
      hr = info->GetTypeAttr(&attr);
      if (FAILED(hr)) return hr;
      const IID iid = attr->guid;
      // The IID is copied out first, because the attributes are gone after this call.
      info->ReleaseTypeAttr(attr);
      BSTR name = nullptr;
      hr = library->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr);
      if (FAILED(hr)) return hr;
      std::u16string text(BstrView(name));
      SysFreeString(name);
      found.emplace_back(iid, std::move(text));
    }
    interfaces = std::move(found);
    return S_OK;
  } catch (...) {
    return HResultFromCaughtException();
  }
}

}  // namespace kp

// The entry point for loading by path. *pptlib is cleared before the path is examined, so a failed
// load does not leave an old pointer behind, and exceptions from the conversion or the loading
// become an HRESULT.
extern "C" HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  try {
    if (pptlib == nullptr) return E_POINTER;
    *pptlib = nullptr;
    if (szFile == nullptr || szFile[0] == u'\0') return E_INVALIDARG;
    return kp::LoadFromPath(kp::Utf16ToUtf8(szFile), pptlib);
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}
