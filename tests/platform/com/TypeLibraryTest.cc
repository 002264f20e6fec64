/*
 * Exercises the type library support of platform/com against one small description that is built
 * in code. FixtureLibrary supplies that description. The format tests turn it into bytes and back,
 * damaging the bytes on the way, and the validation tests change the description and expect a
 * refusal. The object tests build an ITypeLib from it through MakeLibrary, reach its types through
 * InfoAt and compare the answers with the numbers written in FixtureLibrary. The last test loads
 * the same library by path, from this executable's resources and from files. Type indices, member
 * ids and vtable slots are repeated as literals in the tests, so a change to the fixture has to be
 * carried through them and into the stored FixtureLib.tlb.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TypeLibrary.h"
#include "platform/com/UniqueBstr.h"

namespace {

using kp::ComPtr;
using kp::UniqueBstr;

// The library of fixtures/FixtureLib.tlb: an event dispinterface, a class
// and a dual interface, the shape of a control's library.
kp::TypeLibDescription FixtureLibrary() {
  using kp::FunctionDescription;
  // Each call returns a fresh value, so a test may damage its copy without disturbing others.
  // Tests also call it again just to obtain the expected GUIDs.
  kp::TypeLibDescription lib;
  lib.libid = {0x8F0C4B1E, 0x2D6A, 0x4C1B, {0x9E, 0x0F, 0x3A, 0x5B, 0x7C, 0x9D, 0x1E, 0x2F}};
  lib.name = u"FixtureLib";
  lib.helpString = u"Fixture 1.0 Type Library";
  lib.major = 1;
  lib.minor = 0;
  lib.lcid = 0x409;
  lib.syskind = SYS_WIN32;

  kp::TypeDescription events;
  events.kind = TKIND_DISPATCH;
  events.guid = {0x1D2C3B4A, 0x5F6E, 0x4A7B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};
  events.name = u"_IFixtureEvents";
  events.helpString = u"_IFixtureEvents Interface";
  events.typeFlags = TYPEFLAG_FDISPATCHABLE;
  // The first value of an entry refers to a type and the second holds its IMPLTYPEFLAG bits. The
  // reference is either an index into lib.types or one of the built-in constants such as
  // kHrefIDispatch.
  events.implemented = {{kp::kHrefIDispatch, 0}};
  FunctionDescription tick;
  tick.memid = 1;
  tick.name = u"OnTick";
  tick.helpString = u"method OnTick";
  tick.funckind = FUNC_DISPATCH;
  tick.returnType = VT_VOID;
  tick.params = {{u"Count", VT_I4, PARAMFLAG_FIN}};
  events.functions = {tick};

  kp::TypeDescription coclass;
  coclass.kind = TKIND_COCLASS;
  coclass.guid = {0x2A3B4C5D, 0x6E7F, 0x4081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
  coclass.name = u"Fixture";
  coclass.helpString = u"Fixture Class";
  coclass.typeFlags = TYPEFLAG_FCANCREATE;
  // 2 and 0 are positions in lib.types as assigned at the end of this function: the dual interface
  // is the default incoming interface and the dispinterface is the default event source.
  // Reordering lib.types without changing these numbers would make the coclass name the wrong
  // types.
  coclass.implemented = {{2, IMPLTYPEFLAG_FDEFAULT},
                         {0, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};

  kp::TypeDescription dual;
  dual.kind = TKIND_INTERFACE;
  dual.guid = {0x3B4C5D6E, 0x7F80, 0x4192, {0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09, 0x1A}};
  dual.name = u"IFixture";
  dual.helpString = u"IFixture Interface";
  dual.typeFlags =
      TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  dual.implemented = {{kp::kHrefIDispatch, 0}};
  // Builds one vtable member. The kind of function and the return type are left at the defaults of
  // FunctionDescription, which FuncDescsCarrySlotsKindsAndParameterTypes expects to come out as
  // FUNC_PUREVIRTUAL and VT_HRESULT.
  auto member = [](MEMBERID memid, std::u16string name, INVOKEKIND kind, int slot,
                   std::vector<kp::ParameterDescription> params) {
    FunctionDescription f;
    f.memid = memid;
    f.name = std::move(name);
    // Reads f.name rather than name, because name was moved from on the line before.
    f.helpString = u"member " + f.name;
    f.invkind = kind;
    // Offsets are in bytes with eight to a slot. IDispatch fills slots 0 to 6, so Start in slot 7
    // lies at 56 and GetFrame in slot 10 at 80, which gives the whole table 11 * 8 = 88 bytes.
    f.vtableOffset = static_cast<int16_t>(slot * 8);
    f.params = std::move(params);
    return f;
  };
  constexpr uint16_t kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  // Level appears twice under member id 2, once as a get and once as a put. Lookups by name or id
  // therefore see one member, while function indices and cFuncs count two.
  dual.functions = {
      member(1, u"Start", INVOKE_FUNC, 7,
             {{u"FileName", VT_BSTR, PARAMFLAG_FIN}, {u"pVal", VT_BYREF | VT_BOOL, kRetval}}),
      member(2, u"Level", INVOKE_PROPERTYGET, 8, {{u"pVal", VT_BYREF | VT_I4, kRetval}}),
      member(2, u"Level", INVOKE_PROPERTYPUT, 9, {{u"newVal", VT_I4, PARAMFLAG_FIN}}),
      member(3, u"GetFrame", INVOKE_FUNC, 10, {{u"pArray", VT_BYREF | VT_ARRAY | VT_UI1, kRetval}}),
  };

  // The order is part of the fixture: events is type 0, coclass type 1 and dual type 2, and the
  // tests use these indices directly.
  lib.types = {events, coclass, dual};
  return lib;
}

// A file that can't be opened reads as an empty vector, so a missing fixture shows up as a failed
// comparison in the caller.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kFixtureFile = std::string(KP_COM_FIXTURES) + "/FixtureLib.tlb";

// Resolves the Linux link to the running executable, since LoadTypeLib is given a real path to
// append resource numbers to. Returns an empty string if the link can't be resolved.
std::string SelfPath() {
  char buffer[PATH_MAX];
  const char* resolved = ::realpath("/proc/self/exe", buffer);
  return resolved != nullptr ? std::string(resolved) : std::string();
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A failure is
// recorded but execution goes on, so callers that depend on the library check the returned pointer
// themselves.
ComPtr<ITypeLib> MakeLibrary(const kp::TypeLibDescription& description) {
  ITypeLib* raw = nullptr;
  EXPECT_EQ(kp::CreateTypeLibFromDescription(description, &raw), S_OK);
  return ComPtr<ITypeLib>::Adopt(raw);
}

// Fetches a type by its index in the library and hands the reference that came with it to a
// ComPtr. A failure here is recorded without stopping the calling test.
ComPtr<ITypeInfo> InfoAt(ITypeLib* library, UINT index) {
  ITypeInfo* raw = nullptr;
  EXPECT_EQ(library->GetTypeInfo(index, &raw), S_OK);
  return ComPtr<ITypeInfo>::Adopt(raw);
}

// With the default MEMBERID_NIL this asks for the name of the type itself; any other id asks for
// that member's name. The text is copied into a u16string because the BSTR is owned by the local
// UniqueBstr and goes away on return.
std::u16string Name(ITypeInfo* info, MEMBERID memid = MEMBERID_NIL) {
  UniqueBstr name;
  EXPECT_EQ(info->GetDocumentation(memid, name.ReleaseAndGetAddressOf(), nullptr, nullptr, nullptr),
            S_OK);
  return std::u16string(name.View());
}

// ---- The binary form ----

TEST(TypeLibFormat, ADescriptionRoundTripsAndTheStoredFixtureStillReads) {
  const kp::TypeLibDescription lib = FixtureLibrary();
  const std::vector<uint8_t> bytes = kp::SerializeTypeLib(lib);
  kp::TypeLibDescription back;
  ASSERT_EQ(kp::ParseTypeLib(bytes, back), S_OK);
  EXPECT_TRUE(back == lib);
  // The fixture was written by format version 1; reading it back pins the
  // format, so a change to it shows here rather than in a host's module.
  EXPECT_EQ(ReadFile(kFixtureFile), bytes);
}

TEST(TypeLibFormat, EveryTruncationAndEveryByteFlipIsRefusedOrReadsCanonically) {
  const std::vector<uint8_t> valid = kp::SerializeTypeLib(FixtureLibrary());
  // Tries each proper prefix of a valid blob, from zero bytes to one byte short. Either error will
  // do, since a cut inside the header and a cut inside the payload may be told apart.
  for (size_t size = 0; size < valid.size(); ++size) {
    kp::TypeLibDescription out;
    const HRESULT hr = kp::ParseTypeLib(std::span(valid.data(), size), out);
    ASSERT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT) << size << " " << hr;
  }
  // Counts the damaged blobs that still parse, so that the checks in the S_OK branch can't be
  // skipped entirely without the test failing at the end.
  size_t accepted = 0;
  for (size_t at = 0; at < valid.size(); ++at) {
    // The masks flip the lowest bit, the highest bit and all eight bits. The copy is made anew for
    // each mask, so exactly one byte differs from the valid blob at a time.
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> flipped = valid;
      flipped[at] ^= mask;
      kp::TypeLibDescription out;
      const HRESULT hr = kp::ParseTypeLib(flipped, out);
      if (hr == S_OK) {
        ++accepted;
        // Whatever reads is a library the objects serve, stored canonically.
        ASSERT_EQ(kp::SerializeTypeLib(out), flipped) << at;
        // A blob that the parser accepts must also pass the checks made when the objects are
        // created; otherwise a file could parse and then fail to become a library.
        ComPtr<ITypeLib> library = MakeLibrary(out);
        ASSERT_TRUE(library);
      } else {
        ASSERT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT) << at << " " << hr;
      }
    }
  }
  // Flips inside names, GUIDs and ids are still libraries.
  EXPECT_GT(accepted, 0u);
}

// Offsets into the fixture's blob.
constexpr size_t kPayloadSizeAt = 8;
// The name length follows the 12-byte header and the 16-byte library GUID, so it sits at offset
// 28.
constexpr size_t kLibraryNameLengthAt = 12 + 16;

// Writes the value with its low byte first: 0x7FFFFFFF at offset 28 becomes FF FF FF 7F in bytes
// 28 to 31. The indexing is unchecked, so at + 4 must not exceed the size of the vector.
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(TypeLibFormat, MalformedBlobsAnswerTheirError) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    HRESULT expected;
  };
  // Offsets 0, 4, 6 and 8 hold the magic, version, reserved field and payload size. Trouble with
  // the first two is an unsupported format; later damage is invalid data. In the last case the
  // name claims as many units as the blob has bytes, while at most size - 32 bytes remain after
  // the length field at 28.
  const std::vector<Case> cases = {
      {"empty", [](auto& b) { b.clear(); }, TYPE_E_UNSUPFORMAT},
      {"other magic", [](auto& b) { b[0] = 'M'; }, TYPE_E_UNSUPFORMAT},
      {"newer version", [](auto& b) { b[4] = 2; }, TYPE_E_UNSUPFORMAT},
      {"reserved field set", [](auto& b) { b[6] = 1; }, TYPE_E_INVDATAREAD},
      {"payload size too large", [](auto& b) { PutU32(b, kPayloadSizeAt, 0xFFFFFFFF); },
       TYPE_E_INVDATAREAD},
      {"a byte left over",
       [](auto& b) {
         // The size field is corrected after the byte is added, so that header and blob agree.
         // What remains wrong is a payload byte that no field accounts for, and that has to be
         // refused by itself.
         b.push_back(0);
         PutU32(b, kPayloadSizeAt, static_cast<uint32_t>(b.size() - 12));
       },
       TYPE_E_INVDATAREAD},
      {"string longer than the blob", [](auto& b) { PutU32(b, kLibraryNameLengthAt, 0x7FFFFFFF); },
       TYPE_E_INVDATAREAD},
      {"string length odd bytes over",
       [](auto& b) { PutU32(b, kLibraryNameLengthAt, static_cast<uint32_t>(b.size())); },
       TYPE_E_INVDATAREAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = kp::SerializeTypeLib(FixtureLibrary());
    c.damage(bytes);
    // The output starts as a filled description with a marked name, which shows that a failing
    // parse leaves the caller's object alone instead of half overwriting it.
    kp::TypeLibDescription out = FixtureLibrary();
    out.name = u"untouched";
    EXPECT_EQ(kp::ParseTypeLib(bytes, out), c.expected);
    EXPECT_EQ(out.name, u"untouched");
  }
}

TEST(TypeLibFormat, HugeCountsAreRefusedBeforeAnythingIsAllocated) {
  // A library of no types whose count field claims four billion of them.
  kp::TypeLibDescription lib = FixtureLibrary();
  lib.types.clear();
  std::vector<uint8_t> bytes = kp::SerializeTypeLib(lib);
  // With no types left, the type count is the last field of the blob, so size - 4 is where it
  // starts.
  PutU32(bytes, bytes.size() - 4, 0xFFFFFFFF);
  kp::TypeLibDescription out;
  EXPECT_EQ(kp::ParseTypeLib(bytes, out), TYPE_E_INVDATAREAD);
}

// ---- What a library may describe ----

TEST(TypeLibValidation, DescriptionsTheObjectsCannotServeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(kp::TypeLibDescription&)> change;
  };
  // Returns a reference into l.types, which is valid only until that vector grows. Cases that add
  // a type call it again afterwards.
  auto dual = [](kp::TypeLibDescription& l) -> kp::TypeDescription& { return l.types[2]; };
  // Each case takes the valid fixture and breaks one rule. Type 3 is one past the last index, 2;
  // offset 60 falls between the slots at 56 and 64; and invoke kind 3 combines two flags where a
  // member must have one. The name with a NUL is built with an explicit length of 6, because
  // without it the string would end at "St".
  const std::vector<Case> cases = {
      {"unknown system kind", [](auto& l) { l.syskind = static_cast<SYSKIND>(7); }},
      {"an enumeration", [](auto& l) { l.types[0].kind = TKIND_ENUM; }},
      {"a NUL inside a name",
       [&](auto& l) { dual(l).functions[0].name = std::u16string(u"St\0art", 6); }},
      {"a coclass with functions", [&](auto& l) { l.types[1].functions = dual(l).functions; }},
      {"a coclass naming itself", [](auto& l) { l.types[1].implemented[0].type = 1; }},
      {"a coclass naming no type", [](auto& l) { l.types[1].implemented[0].type = 3; }},
      {"a coclass naming a built-in",
       [](auto& l) { l.types[1].implemented[0].type = kp::kHrefIDispatch; }},
      {"a base that is a dispinterface", [&](auto& l) { dual(l).implemented[0].type = 0; }},
      {"two bases",
       [&](auto& l) {
         dual(l).implemented.push_back({kp::kHrefIUnknown, 0});
       }},
      {"a base of itself", [&](auto& l) { dual(l).implemented[0].type = 2; }},
      {"a cycle of bases",
       [&](auto& l) {
         // Copies the dual interface to become type 3 with type 2 as its base, then makes type 3
         // the base of type 2. The chain runs 2, 3, 2 and never reaches a built-in, so a check
         // that only looks for a type naming itself would miss it.
         kp::TypeDescription other = dual(l);
         other.implemented = {{2, 0}};
         l.types.push_back(other);
         dual(l).implemented = {{3, 0}};
       }},
      {"a slot between two", [&](auto& l) { dual(l).functions[0].vtableOffset = 60; }},
      {"a negative slot", [&](auto& l) { dual(l).functions[0].vtableOffset = -8; }},
      {"a dispatch member on an interface",
       [&](auto& l) { dual(l).functions[0].funckind = FUNC_DISPATCH; }},
      {"a vtable member on a dispinterface",
       [](auto& l) { l.types[0].functions[0].funckind = FUNC_PUREVIRTUAL; }},
      {"an unknown invoke kind",
       [&](auto& l) { dual(l).functions[0].invkind = static_cast<INVOKEKIND>(3); }},
      {"a member with the id of no member",
       [&](auto& l) { dual(l).functions[0].memid = MEMBERID_NIL; }},
      {"a retval that is not last",
       [&](auto& l) { std::swap(dual(l).functions[0].params[0], dual(l).functions[0].params[1]); }},
      {"a retval that is not a pointer",
       [&](auto& l) { dual(l).functions[0].params[1].vt = VT_BOOL; }},
      {"a parameter of no known type", [&](auto& l) { dual(l).functions[0].params[0].vt = 0x7F; }},
      {"a pointer to a pointer",
       [&](auto& l) { dual(l).functions[0].params[0].vt = VT_BYREF | VT_BYREF | VT_I4 | 0x8000; }},
      {"a parameter of type void", [&](auto& l) { dual(l).functions[0].params[0].vt = VT_VOID; }},
      {"a default value",
       [&](auto& l) { dual(l).functions[0].params[0].flags |= PARAMFLAG_FHASDEFAULT; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kp::TypeLibDescription lib = FixtureLibrary();
    c.change(lib);
    EXPECT_EQ(kp::ValidateTypeLib(lib), E_INVALIDARG);
    // Starts as a non-null marker that is never dereferenced. The check for null below then shows
    // that the failing call cleared the output, which an initial null could not show.
    ITypeLib* library = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(kp::CreateTypeLibFromDescription(lib, &library), E_INVALIDARG);
    EXPECT_EQ(library, nullptr);
    // The same library read from a blob is damaged data.
    kp::TypeLibDescription out;
    EXPECT_EQ(kp::ParseTypeLib(kp::SerializeTypeLib(lib), out), TYPE_E_INVDATAREAD);
  }
  // The description is valid here, so the error can come only from the missing output pointer.
  EXPECT_EQ(kp::CreateTypeLibFromDescription(FixtureLibrary(), nullptr), E_POINTER);
}

// ---- The library object ----

TEST(TypeLibObject, AnswersItsAttributesDocumentationAndTypes) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ASSERT_TRUE(library);
  EXPECT_EQ(library->GetTypeInfoCount(), 3u);

  // The attribute block is obtained from the library and has to go back to the same library
  // through ReleaseTLibAttr.
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, FixtureLibrary().libid);
  EXPECT_EQ(attr->lcid, 0x409u);
  EXPECT_EQ(attr->syskind, SYS_WIN32);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  library->ReleaseTLibAttr(attr);

  UniqueBstr name, help;
  // 99 and the marker pointer are values the call must overwrite: the fixture has no help context
  // and no help file, which are reported as 0 and null.
  DWORD context = 99;
  BSTR file = reinterpret_cast<BSTR>(1);
  // Index -1 stands for the library itself and 0 to 2 for its types. The calls below check both
  // edges of that range, 3 and -2.
  ASSERT_EQ(library->GetDocumentation(-1, name.ReleaseAndGetAddressOf(),
                                      help.ReleaseAndGetAddressOf(), &context, &file),
            S_OK);
  EXPECT_EQ(name.View(), u"FixtureLib");
  EXPECT_EQ(help.View(), u"Fixture 1.0 Type Library");
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(library->GetDocumentation(2, name.ReleaseAndGetAddressOf(),
                                      help.ReleaseAndGetAddressOf(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(name.View(), u"IFixture");
  EXPECT_EQ(help.View(), u"IFixture Interface");
  EXPECT_EQ(library->GetDocumentation(3, name.ReleaseAndGetAddressOf(), nullptr, nullptr, nullptr),
            TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(library->GetDocumentation(-2, nullptr, nullptr, nullptr, nullptr),
            TYPE_E_ELEMENTNOTFOUND);

  const TYPEKIND kinds[] = {TKIND_DISPATCH, TKIND_COCLASS, TKIND_INTERFACE};
  for (UINT i = 0; i < 3; ++i) {
    TYPEKIND kind = TKIND_MAX;
    EXPECT_EQ(library->GetTypeInfoType(i, &kind), S_OK);
    EXPECT_EQ(kind, kinds[i]);
  }
  TYPEKIND kind;
  EXPECT_EQ(library->GetTypeInfoType(3, &kind), TYPE_E_ELEMENTNOTFOUND);
  ITypeInfo* none = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(library->GetTypeInfo(3, &none), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(none, nullptr);

  // Asked twice, or by GUID, a type is the same object.
  ComPtr<ITypeInfo> first = InfoAt(library.Get(), 2);
  ComPtr<ITypeInfo> byGuid;
  ASSERT_EQ(library->GetTypeInfoOfGuid(FixtureLibrary().types[2].guid, byGuid.GetAddressOf()),
            S_OK);
  EXPECT_EQ(first.Get(), byGuid.Get());
  ComPtr<ITypeInfo> unknown;
  // IDispatch is the base of two fixture types but is not itself among the library's types, so a
  // search by its GUID finds nothing.
  EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IDispatch, unknown.GetAddressOf()),
            TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeLibObject, ATypeInfoKeepsItsLibraryAlive) {
  ComPtr<ITypeInfo> info;
  {
    // The inner scope drops the test's own reference to the library. From then on the type info is
    // what keeps it usable, and the calls below would touch freed memory if it held no reference.
    ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
    info = InfoAt(library.Get(), 1);
  }
  EXPECT_EQ(Name(info.Get()), u"Fixture");
  ITypeLib* containing = nullptr;
  UINT index = 99;
  ASSERT_EQ(info->GetContainingTypeLib(&containing, &index), S_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(containing->GetTypeInfoCount(), 3u);
  // GetContainingTypeLib hands out a reference, and containing is a raw pointer, so it is released
  // by hand.
  containing->Release();

  // And both answer their interfaces, with one identity each.
  ComPtr<ITypeComp> comp;
  ASSERT_EQ(info.As(&comp, IID_ITypeComp), S_OK);
  // COM identity is judged by the IUnknown pointer: asking the ITypeInfo and the ITypeComp side
  // for IUnknown must give the same address if they belong to one object.
  ComPtr<IUnknown> a, b;
  ASSERT_EQ(info.As(&a, IID_IUnknown), S_OK);
  ASSERT_EQ(comp.As(&b, IID_IUnknown), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
  ComPtr<ITypeLib> wrong;
  EXPECT_EQ(info.As(&wrong, IID_ITypeLib), E_NOINTERFACE);
}

TEST(TypeLibObject, IsNameAndFindNameIgnoreCaseAndRestoreTheSpelling) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  struct Case {
    std::u16string asked;
    BOOL found;
    std::u16string spelled;
  };
  // The search covers types, members and parameters, and matches whole names. The library's own
  // name is not found, nor is the prefix "Lev", and in both cases the buffer keeps the spelling
  // that was passed in.
  const std::vector<Case> cases = {
      {u"ifixture", TRUE, u"IFixture"},  // a type
      {u"LEVEL", TRUE, u"Level"},        // a member
      {u"filename", TRUE, u"FileName"},  // a parameter
      {u"Fixturelib", FALSE, u"Fixturelib"},
      {u"Lev", FALSE, u"Lev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kp::Utf16ToUtf8(c.asked));
    // IsName writes the declared spelling back into the caller's buffer, so it needs a writable
    // copy. The spelling differs only in case and thus fits the same length.
    std::u16string buffer = c.asked;
    // Neither TRUE nor FALSE, so a call that forgets to set the result fails both kinds of case.
    BOOL found = -1;
    ASSERT_EQ(library->IsName(buffer.data(), 0, &found), S_OK);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(buffer, c.spelled);
  }

  std::u16string buffer = u"level";
  ITypeInfo* infos[4] = {};
  MEMBERID ids[4] = {};
  // Holds the capacity of the arrays on entry and the number of matches on return. It is set to 4
  // again before each search, as the previous call has reduced it.
  USHORT count = 4;
  ASSERT_EQ(library->FindName(buffer.data(), 0, infos, ids, &count), S_OK);
  ASSERT_EQ(count, 1) << "the get and the put are one member";
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(Name(infos[0]), u"IFixture");
  EXPECT_EQ(buffer, u"Level");
  // Each match carries a reference to its type info, which the caller releases.
  infos[0]->Release();

  buffer = u"FIXTURE";
  count = 4;
  ASSERT_EQ(library->FindName(buffer.data(), 0, infos, ids, &count), S_OK);
  ASSERT_EQ(count, 1);
  // The name belongs to a type rather than a member, so there is no member id to report.
  // "IFixture" contains the word but is not counted as a match.
  EXPECT_EQ(ids[0], MEMBERID_NIL);
  infos[0]->Release();

  buffer = u"nothing";
  count = 4;
  ASSERT_EQ(library->FindName(buffer.data(), 0, infos, ids, &count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST(TypeLibObject, BindTypeFindsTypesAndBindFindsNoGlobals) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeComp> comp;
  ASSERT_EQ(library->GetTypeComp(comp.GetAddressOf()), S_OK);
  std::u16string name = u"ifixture";
  ITypeInfo* info = nullptr;
  // The type comp output is expected to come back null even on success, so it starts as a marker.
  ITypeComp* typeComp = reinterpret_cast<ITypeComp*>(1);
  ASSERT_EQ(comp->BindType(name.data(), 0, &info, &typeComp), S_OK);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Name(info), u"IFixture");
  EXPECT_EQ(typeComp, nullptr);
  info->Release();

  DESCKIND kind = DESCKIND_MAX;
  BINDPTR bound;
  // The same name that BindType has just resolved yields no binding here: the call succeeds with
  // DESCKIND_NONE. info still holds the released pointer from above, so the null check also shows
  // that Bind resets it.
  ASSERT_EQ(comp->Bind(name.data(), 0, 0, &info, &kind, &bound), S_OK);
  EXPECT_EQ(kind, DESCKIND_NONE);
  EXPECT_EQ(info, nullptr);
}

// ---- Type infos ----

TEST(TypeInfoObject, TypeAttributesDescribeEachKind) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  struct Case {
    UINT index;
    TYPEKIND kind;
    WORD functions;
    WORD implemented;
    WORD vtableBytes;
    WORD flags;
  };
  // The function count covers a type's own functions without inherited ones, and counts the get
  // and put of Level separately, hence 4. The vtable size does include the base: 7 * 8 = 56 for
  // the dispinterface and 88 for the dual interface. A coclass has no vtable.
  const std::vector<Case> cases = {
      {0, TKIND_DISPATCH, 1, 1, 7 * 8, TYPEFLAG_FDISPATCHABLE},
      {1, TKIND_COCLASS, 0, 2, 0, TYPEFLAG_FCANCREATE},
      // Seven IDispatch slots, then four of its own.
      {2, TKIND_INTERFACE, 4, 1, 11 * 8,
       TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ComPtr<ITypeInfo> info = InfoAt(library.Get(), c.index);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, FixtureLibrary().types[c.index].guid);
    EXPECT_EQ(attr->typekind, c.kind);
    EXPECT_EQ(attr->cFuncs, c.functions);
    EXPECT_EQ(attr->cVars, 0);
    EXPECT_EQ(attr->cImplTypes, c.implemented);
    EXPECT_EQ(attr->cbSizeVft, c.vtableBytes);
    EXPECT_EQ(attr->wTypeFlags, c.flags);
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->memidConstructor, MEMBERID_NIL);
    info->ReleaseTypeAttr(attr);
  }
}

TEST(TypeInfoObject, FuncDescsCarrySlotsKindsAndParameterTypes) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeInfo> info = InfoAt(library.Get(), 2);

  // GetFuncDesc takes a position in the function list, not a member id: 0 is Start, whose id is 1.
  FUNCDESC* start = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &start), S_OK);
  EXPECT_EQ(start->memid, 1);
  EXPECT_EQ(start->invkind, INVOKE_FUNC);
  EXPECT_EQ(start->funckind, FUNC_PUREVIRTUAL);
  EXPECT_EQ(start->callconv, CC_STDCALL);
  EXPECT_EQ(start->oVft, 7 * 8);
  EXPECT_EQ(start->elemdescFunc.tdesc.vt, VT_HRESULT);
  ASSERT_EQ(start->cParams, 2);
  EXPECT_EQ(start->cParamsOpt, 0);
  const ELEMDESC* params = start->lprgelemdescParam;
  EXPECT_EQ(params[0].tdesc.vt, VT_BSTR);
  EXPECT_EQ(params[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
  // VT_BYREF in the description becomes a VT_PTR whose lptdesc names the type pointed to. The
  // return value parameter stays in the list and is counted in cParams.
  EXPECT_EQ(params[1].tdesc.vt, VT_PTR);
  EXPECT_EQ(params[1].tdesc.lptdesc->vt, VT_BOOL);
  EXPECT_EQ(params[1].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  info->ReleaseFuncDesc(start);

  FUNCDESC* put = nullptr;
  // Position 2 is the put of Level. It shares its id with the get at position 1 and is told apart
  // by invoke kind and slot.
  ASSERT_EQ(info->GetFuncDesc(2, &put), S_OK);
  EXPECT_EQ(put->invkind, INVOKE_PROPERTYPUT);
  EXPECT_EQ(put->oVft, 9 * 8);
  info->ReleaseFuncDesc(put);

  FUNCDESC* frame = nullptr;
  ASSERT_EQ(info->GetFuncDesc(3, &frame), S_OK);
  // VT_BYREF | VT_ARRAY | VT_UI1 unfolds into three levels: a pointer to a safe array of bytes.
  // The reference points into frame, so it must not be used once that is released.
  const TYPEDESC& array = frame->lprgelemdescParam[0].tdesc;
  ASSERT_EQ(array.vt, VT_PTR);
  ASSERT_EQ(array.lptdesc->vt, VT_SAFEARRAY);
  EXPECT_EQ(array.lptdesc->lptdesc->vt, VT_UI1);
  info->ReleaseFuncDesc(frame);

  FUNCDESC* none = reinterpret_cast<FUNCDESC*>(1);
  EXPECT_EQ(info->GetFuncDesc(4, &none), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(none, nullptr);

  ComPtr<ITypeInfo> events = InfoAt(library.Get(), 0);
  FUNCDESC* tick = nullptr;
  ASSERT_EQ(events->GetFuncDesc(0, &tick), S_OK);
  EXPECT_EQ(tick->funckind, FUNC_DISPATCH);
  EXPECT_EQ(tick->elemdescFunc.tdesc.vt, VT_VOID);
  events->ReleaseFuncDesc(tick);
}

TEST(TypeInfoObject, NamesAndIdsOfNamesAgree) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeInfo> info = InfoAt(library.Get(), 2);

  BSTR names[3] = {};
  UINT count = 0;
  // Here the argument is the member id. The member's own name comes first and its parameters
  // follow in order, the return value parameter included.
  ASSERT_EQ(info->GetNames(1, names, 3, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(kp::BstrView(names[0]), u"Start");
  EXPECT_EQ(kp::BstrView(names[1]), u"FileName");
  EXPECT_EQ(kp::BstrView(names[2]), u"pVal");
  for (BSTR n : names) SysFreeString(n);
  // A capacity of 1 cuts the list short without an error. Only names[0] is written and freed this
  // time; the other two entries still hold pointers freed by the loop above.
  ASSERT_EQ(info->GetNames(1, names, 1, &count), S_OK);
  EXPECT_EQ(count, 1u);
  SysFreeString(names[0]);
  EXPECT_EQ(info->GetNames(42, names, 3, &count), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(count, 0u);

  struct Case {
    std::vector<std::u16string> names;
    HRESULT expected;
    std::vector<MEMBERID> ids;
  };
  // The first name is looked up as a member and the rest as its parameters, whose ids are their
  // positions from 0. An unknown parameter leaves the others resolved, whereas an unknown member
  // leaves them all unknown: "Stop" with "FileName" gives two DISPID_UNKNOWN entries. "newval"
  // exists only on the put, so the search can't stop at the first function called Level.
  const std::vector<Case> cases = {
      {{u"start"}, S_OK, {1}},
      {{u"START", u"filename"}, S_OK, {1, 0}},
      {{u"Level"}, S_OK, {2}},
      {{u"Level", u"newval"}, S_OK, {2, 0}},  // the put's parameter
      {{u"Start", u"Nope", u"FileName"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN, 0}},
      {{u"Stop", u"FileName"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u""}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kp::Utf16ToUtf8(c.names[0]));
    std::vector<std::u16string> text = c.names;
    std::vector<LPOLESTR> pointers;
    // The pointers refer to the strings in text, which therefore must not be resized or changed
    // until the call is done.
    for (auto& t : text) pointers.push_back(t.data());
    // Filled with an id that no member has, so an entry the call fails to write shows up in the
    // comparison.
    std::vector<MEMBERID> ids(text.size(), 12345);
    EXPECT_EQ(info->GetIDsOfNames(pointers.data(), static_cast<UINT>(pointers.size()), ids.data()),
              c.expected);
    EXPECT_EQ(ids, c.ids);
  }
  MEMBERID id;
  EXPECT_EQ(info->GetIDsOfNames(nullptr, 1, &id), E_INVALIDARG);
}

TEST(TypeInfoObject, DocumentationOfTheTypeAndOfItsMembers) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeInfo> info = InfoAt(library.Get(), 2);
  UniqueBstr name, help;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.ReleaseAndGetAddressOf(),
                                   help.ReleaseAndGetAddressOf(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(name.View(), u"IFixture");
  EXPECT_EQ(help.View(), u"IFixture Interface");
  ASSERT_EQ(info->GetDocumentation(2, name.ReleaseAndGetAddressOf(), help.ReleaseAndGetAddressOf(),
                                   nullptr, nullptr),
            S_OK);
  EXPECT_EQ(name.View(), u"Level");
  EXPECT_EQ(help.View(), u"member Level");
  // name still holds "Level" from the previous call. It has to be empty after the failure, so that
  // no stale name is taken for an answer.
  EXPECT_EQ(info->GetDocumentation(77, name.ReleaseAndGetAddressOf(), nullptr, nullptr, nullptr),
            TYPE_E_ELEMENTNOTFOUND);
  EXPECT_FALSE(name);
}

TEST(TypeInfoObject, ACoclassNamesItsInterfacesAndTheirRoles) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeInfo> coclass = InfoAt(library.Get(), 1);
  struct Case {
    UINT index;
    std::u16string name;
    INT flags;
  };
  const std::vector<Case> cases = {
      {0, u"IFixture", IMPLTYPEFLAG_FDEFAULT},
      {1, u"_IFixtureEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
  };
  for (const Case& c : cases) {
    HREFTYPE ref = 0;
    // Reaching an implemented type takes two steps: the index gives a reference, and the reference
    // gives the type info. The flags are asked for separately by index.
    ASSERT_EQ(coclass->GetRefTypeOfImplType(c.index, &ref), S_OK);
    ComPtr<ITypeInfo> implemented;
    ASSERT_EQ(coclass->GetRefTypeInfo(ref, implemented.GetAddressOf()), S_OK);
    EXPECT_EQ(Name(implemented.Get()), c.name);
    INT flags = -1;
    ASSERT_EQ(coclass->GetImplTypeFlags(c.index, &flags), S_OK);
    EXPECT_EQ(flags, c.flags);
  }
  HREFTYPE ref;
  INT flags;
  EXPECT_EQ(coclass->GetRefTypeOfImplType(2, &ref), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(coclass->GetImplTypeFlags(2, &flags), TYPE_E_ELEMENTNOTFOUND);
  // Index -1 has a meaning for a dual interface, as the next test shows, but a coclass has no such
  // second side and refuses it.
  EXPECT_EQ(coclass->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), TYPE_E_ELEMENTNOTFOUND);
  ComPtr<ITypeInfo> none;
  EXPECT_EQ(coclass->GetRefTypeInfo(0x12345, none.GetAddressOf()), TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeInfoObject, ADualInterfaceLeadsThroughIDispatchToIUnknown) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeInfo> dual = InfoAt(library.Get(), 2);

  // The vtable side of the dual interface is the interface itself.
  HREFTYPE self = 0;
  ASSERT_EQ(dual->GetRefTypeOfImplType(static_cast<UINT>(-1), &self), S_OK);
  ComPtr<ITypeInfo> same;
  ASSERT_EQ(dual->GetRefTypeInfo(self, same.GetAddressOf()), S_OK);
  EXPECT_EQ(same.Get(), dual.Get());

  HREFTYPE base = 0;
  ASSERT_EQ(dual->GetRefTypeOfImplType(0, &base), S_OK);
  EXPECT_EQ(base, kp::kHrefIDispatch);
  ComPtr<ITypeInfo> dispatch;
  ASSERT_EQ(dual->GetRefTypeInfo(base, dispatch.GetAddressOf()), S_OK);
  EXPECT_EQ(Name(dispatch.Get()), u"IDispatch");
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(dispatch->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IDispatch);
  // IDispatch reports its own four functions, while its table of seven slots includes the three of
  // IUnknown.
  EXPECT_EQ(attr->cFuncs, 4);
  EXPECT_EQ(attr->cbSizeVft, 7 * 8);
  dispatch->ReleaseTypeAttr(attr);

  ComPtr<ITypeLib> stdole;
  UINT index = 0;
  // The built-in interfaces belong to a library of their own, named stdole, rather than to the
  // fixture that refers to them.
  ASSERT_EQ(dispatch->GetContainingTypeLib(stdole.GetAddressOf(), &index), S_OK);
  EXPECT_EQ(index, 1u);
  UniqueBstr stdoleName;
  ASSERT_EQ(
      stdole->GetDocumentation(-1, stdoleName.ReleaseAndGetAddressOf(), nullptr, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(stdoleName.View(), u"stdole");

  ASSERT_EQ(dispatch->GetRefTypeOfImplType(0, &base), S_OK);
  ComPtr<ITypeInfo> unknown;
  ASSERT_EQ(dispatch->GetRefTypeInfo(base, unknown.GetAddressOf()), S_OK);
  EXPECT_EQ(Name(unknown.Get()), u"IUnknown");
  ASSERT_EQ(unknown->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->cbSizeVft, 3 * 8);
  EXPECT_EQ(attr->cImplTypes, 0);
  unknown->ReleaseTypeAttr(attr);
  // Functions of the built-ins sit in their real slots.
  FUNCDESC* invoke = nullptr;
  // Function 3 of IDispatch is Invoke. Three IUnknown slots come before the four functions, so it
  // lies in slot 3 + 3 = 6, at byte 48.
  ASSERT_EQ(dispatch->GetFuncDesc(3, &invoke), S_OK);
  EXPECT_EQ(invoke->oVft, 6 * 8);
  EXPECT_EQ(invoke->cParams, 8);
  dispatch->ReleaseFuncDesc(invoke);
}

TEST(TypeInfoObject, CallsWithNoMeaningHereAnswerTheirErrors) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeInfo> dual = InfoAt(library.Get(), 2);
  ComPtr<ITypeInfo> coclass = InfoAt(library.Get(), 1);

  // The outputs in this test start as non-null markers, so that each failing call is also seen to
  // clear what it was given.
  VARDESC* var = reinterpret_cast<VARDESC*>(1);
  EXPECT_EQ(dual->GetVarDesc(0, &var), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(var, nullptr);
  BSTR dll = reinterpret_cast<BSTR>(1), entry = reinterpret_cast<BSTR>(1);
  WORD ordinal = 7;
  EXPECT_EQ(dual->GetDllEntry(1, INVOKE_FUNC, &dll, &entry, &ordinal), TYPE_E_BADMODULEKIND);
  EXPECT_EQ(dll, nullptr);
  EXPECT_EQ(entry, nullptr);
  void* address = reinterpret_cast<void*>(1);
  EXPECT_EQ(dual->AddressOfMember(1, INVOKE_FUNC, &address), TYPE_E_BADMODULEKIND);
  EXPECT_EQ(address, nullptr);
  BSTR mops = reinterpret_cast<BSTR>(1);
  // A member without marshalling text is a success with a null string; an id that names no member
  // is an error.
  EXPECT_EQ(dual->GetMops(1, &mops), S_OK);
  EXPECT_EQ(mops, nullptr);
  EXPECT_EQ(dual->GetMops(99, &mops), TYPE_E_ELEMENTNOTFOUND);

  void* object = reinterpret_cast<void*>(1);
  // Creation applies to coclasses, so an interface is refused for its kind before anything is
  // looked up. The coclass below gets further and fails for want of a registration, where any
  // failure code is accepted.
  EXPECT_EQ(dual->CreateInstance(nullptr, IID_IUnknown, &object), TYPE_E_WRONGTYPEKIND);
  EXPECT_EQ(object, nullptr);
  // A coclass is made through the registry; this one is registered nowhere.
  EXPECT_TRUE(FAILED(coclass->CreateInstance(nullptr, IID_IUnknown, &object)));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(dual->GetTypeAttr(nullptr), E_INVALIDARG);
  EXPECT_EQ(dual->GetFuncDesc(0, nullptr), E_INVALIDARG);
}

TEST(TypeInfoObject, BindFindsAMemberByNameAndInvokeKind) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  ComPtr<ITypeInfo> dual = InfoAt(library.Get(), 2);
  ComPtr<ITypeComp> comp;
  ASSERT_EQ(dual->GetTypeComp(comp.GetAddressOf()), S_OK);

  std::u16string name = u"level";
  ITypeInfo* found = nullptr;
  DESCKIND kind = DESCKIND_NONE;
  BINDPTR bound{};
  // The invoke kind selects between the functions that share a name: "level" with
  // INVOKE_PROPERTYPUT must give the put even though the get is listed first.
  ASSERT_EQ(comp->Bind(name.data(), 0, INVOKE_PROPERTYPUT, &found, &kind, &bound), S_OK);
  ASSERT_EQ(kind, DESCKIND_FUNCDESC);
  EXPECT_EQ(bound.lpfuncdesc->invkind, INVOKE_PROPERTYPUT);
  EXPECT_EQ(found, dual.Get());
  // The description is returned through the type info that supplied it, before the reference to
  // that type info is given up.
  found->ReleaseFuncDesc(bound.lpfuncdesc);
  found->Release();

  name = u"Start";
  // The name exists but not with this invoke kind, which is an error. A name that does not exist
  // at all, as in the next call, is a success with DESCKIND_NONE.
  EXPECT_EQ(comp->Bind(name.data(), 0, INVOKE_PROPERTYGET, &found, &kind, &bound),
            TYPE_E_TYPEMISMATCH);
  EXPECT_EQ(found, nullptr);
  name = u"Missing";
  ASSERT_EQ(comp->Bind(name.data(), 0, 0, &found, &kind, &bound), S_OK);
  EXPECT_EQ(kind, DESCKIND_NONE);
  EXPECT_EQ(found, nullptr);
}

TEST(TypeLibInterfaces, ListsTheInterfacesAndDispinterfacesForRegistration) {
  ComPtr<ITypeLib> library = MakeLibrary(FixtureLibrary());
  std::vector<std::pair<IID, std::u16string>> interfaces;
  // The coclass is passed over, so the two results are types 0 and 2 of the fixture, in library
  // order.
  ASSERT_EQ(kp::KpTypeLibInterfaces(library.Get(), interfaces), S_OK);
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].first, FixtureLibrary().types[0].guid);
  EXPECT_EQ(interfaces[0].second, u"_IFixtureEvents");
  EXPECT_EQ(interfaces[1].first, FixtureLibrary().types[2].guid);
  EXPECT_EQ(interfaces[1].second, u"IFixture");
  EXPECT_EQ(kp::KpTypeLibInterfaces(nullptr, interfaces), E_INVALIDARG);
}

// ---- LoadTypeLib ----

class TemporaryFile {
 public:
  // Writes the bytes to a new file for the lifetime of the object. mkstemp replaces the trailing
  // Xs inside path_ itself, which is why it is given the string's own buffer. After a short or
  // failed write the path is emptied.
  explicit TemporaryFile(const std::vector<uint8_t>& bytes) {
    path_ = testing::TempDir() + "kp_typelib_XXXXXX";
    const int fd = ::mkstemp(path_.data());
    if (fd >= 0) {
      if (!bytes.empty() &&
          ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        path_.clear();
      ::close(fd);
    }
  }
  // The file goes away with the object, so the object must outlive whatever loads it by path. For
  // an emptied path unlink merely fails, and the result is ignored.
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadTypeLib, ReadsModulesResourcesAndLibraryFiles) {
  const std::vector<uint8_t> blob = kp::SerializeTypeLib(FixtureLibrary());
  std::vector<uint8_t> damaged = blob;
  // Half of the blob keeps its header intact, so the file is recognised as a type library and then
  // refused as damaged. The five bytes of text are not recognised at all, which gives the other
  // error.
  damaged.resize(damaged.size() / 2);
  const TemporaryFile damagedFile(damaged);
  const TemporaryFile textFile({'h', 'e', 'l', 'l', 'o'});
  const std::string self = SelfPath();

  struct Case {
    std::string path;
    HRESULT expected;
  };
  // A backslash and a number after a module's path select one of its TYPELIB resources; without
  // them number 1 is taken. An absent number, a suffix that is no number and one too large for 32
  // bits all fail to load.
  const std::vector<Case> cases = {
      {self, S_OK},          // the executable's TYPELIB 1
      {self + "\\2", S_OK},  // its TYPELIB 2
      {self + "\\9", TYPE_E_CANTLOADLIBRARY},
      {self + "\\x", TYPE_E_CANTLOADLIBRARY},
      {self + "\\99999999999", TYPE_E_CANTLOADLIBRARY},
      {kFixtureFile, S_OK},  // a library file
      {damagedFile.Path(), TYPE_E_INVDATAREAD},
      {textFile.Path(), TYPE_E_CANTLOADLIBRARY},
      {"/nonexistent/FixtureLib.tlb", TYPE_E_CANTLOADLIBRARY},
      {"/", TYPE_E_CANTLOADLIBRARY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::u16string path = kp::Utf8ToUtf16(c.path);
    ITypeLib* raw = reinterpret_cast<ITypeLib*>(1);
    ASSERT_EQ(LoadTypeLib(path.c_str(), &raw), c.expected);
    ComPtr<ITypeLib> library = ComPtr<ITypeLib>::Adopt(raw);
    if (c.expected != S_OK) {
      EXPECT_EQ(raw, nullptr);
      continue;
    }
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    // The executable's two resources and the stored file all hold the fixture library, so one pair
    // of checks serves each successful case.
    EXPECT_EQ(attr->guid, FixtureLibrary().libid);
    library->ReleaseTLibAttr(attr);
    EXPECT_EQ(library->GetTypeInfoCount(), 3u);
  }
  ITypeLib* raw = nullptr;
  // The two null arguments are told apart: a null path is an invalid argument, a null output a bad
  // pointer.
  EXPECT_EQ(LoadTypeLib(nullptr, &raw), E_INVALIDARG);
  EXPECT_EQ(LoadTypeLib(u"x", nullptr), E_POINTER);
}

}  // namespace
