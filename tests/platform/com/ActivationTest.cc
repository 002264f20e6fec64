/*
 * Runs COM-style activation end to end against a scratch registry: scripts and direct key calls
 * write class entries, then the activation calls look them up, load the server library and ask its
 * factory for objects. The fixture registers one working class before each test, and tests add
 * broken or extra entries beside it. Whether the library is loaded and how many objects it has
 * alive is state of the whole process, so tests release what they create before they end. The last
 * tests write and remove type-library entries in the same registry and read the keys back, without
 * activating anything.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CountingUnknown.h"
#include "fixtures/ScratchRegistry.h"
#include "fixtures/TestServer.h"
#include "platform/com/Activation.h"
#include "platform/com/Automation.h"
#include "platform/com/Registrar.h"
#include "platform/com/Registry.h"

namespace {

using kp::test::KeyExists;
using kp::test::ReadString;

// The test server under a version-dependent ProgID and a version-independent
// one that reaches it through CurVer only (it has no CLSID key of its own).
constexpr std::u16string_view kServerScript =
    uR"(HKCR
{
  Kestrova.TestCounter.1 = s 'Test Counter' { CLSID = s '%CLSID%' }
  Kestrova.TestCounter = s 'Test Counter' { CurVer = s 'Kestrova.TestCounter.1' }
  NoRemove CLSID
  {
    ForceRemove '%CLSID%' = s 'Test Counter'
    {
      ProgID = s 'Kestrova.TestCounter.1'
      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }
    }
  }
})";

// Registry paths and script replacements take UTF-16, while the GUID formatter yields UTF-8.
std::u16string Text(const GUID& guid) { return kp::Utf8ToUtf16(kp::FormatGuid(guid)); }

class Activation : public kp::test::ScratchRegistry {
 protected:
  // The base class goes first, so the script is written to the scratch registry. A failed
  // assertion here makes gtest skip the test body.
  void SetUp() override {
    ScratchRegistry::SetUp();
    const std::u16string clsid = Text(CLSID_TestCounter);
    const std::u16string module = kp::Utf8ToUtf16(KP_TEST_SERVER_PATH);
    const std::array<RegistrarReplacement, 2> replacements = {
        {{u"CLSID", clsid}, {u"MODULE", module}}};
    ASSERT_EQ(KpRegistrarRegister(kServerScript, replacements), S_OK);
  }

  // Registers `clsid` with an InprocServer32 of `module` (none when null).
  void RegisterClass(const GUID& clsid, const std::u16string* module) {
    const std::u16string key = u"CLSID\\" + Text(clsid);
    kp::test::ScopedKey handle;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, 0, nullptr,
                              handle.out(), nullptr),
              ERROR_SUCCESS);
    // Stops with the class key in place but no server key, a case that must still count as not
    // registered.
    if (module == nullptr) return;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + u"\\InprocServer32").c_str(), 0, nullptr, 0,
                              0, nullptr, handle.out(), nullptr),
              ERROR_SUCCESS);
    // A null value name writes the key's default value, which is where the library path is looked
    // up. A failed assertion in this helper ends only the helper, not the calling test.
    ASSERT_EQ(kp::test::SetString(handle.get(), nullptr, *module), ERROR_SUCCESS);
  }

  static bool ServerLoaded() {
    // RTLD_NOLOAD yields a handle only if the library is already resident, but that handle counts
    // as a reference. Without the dlclose, asking would itself keep the server loaded and spoil
    // the unload test.
    void* handle = dlopen(KP_TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }
};

// Follows one class from ProgID to CLSID to object and back to ProgID.
TEST_F(Activation, CreatesByClsidAndByProgIdThroughCurVer) {
  CLSID viaCurVer{}, direct{};
  ASSERT_EQ(CLSIDFromProgID(u"Kestrova.TestCounter", &viaCurVer), S_OK);
  // Registered in mixed case and looked up in capitals: key names match without regard to case.
  ASSERT_EQ(CLSIDFromProgID(u"KESTROVA.TESTCOUNTER.1", &direct), S_OK);
  EXPECT_EQ(viaCurVer, CLSID_TestCounter);
  EXPECT_EQ(direct, CLSID_TestCounter);

  ITestCounter* first = nullptr;
  ITestCounter* second = nullptr;
  ASSERT_EQ(CoCreateInstance(viaCurVer, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&first)),
            S_OK);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ITestCounter,
                             reinterpret_cast<void**>(&second)),
            S_OK);
  // The count lives in the module, so 2 shows that both objects came from the same loaded copy.
  EXPECT_EQ(first->LiveObjects(), 2) << "one module, loaded once, made both";
  second->Release();
  EXPECT_EQ(first->LiveObjects(), 1);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  IUnknown* third = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&third)), S_OK);
  // The factory goes before the object it made. The count is then 2, for first and third, so the
  // object outlives its factory and the factory is not counted.
  factory->Release();
  EXPECT_EQ(first->LiveObjects(), 2);
  third->Release();
  first->Release();

  LPOLESTR progId = nullptr;
  // Gives the versioned ProgID stored under the class, not the one the lookup began with. The
  // string belongs to the caller and is freed with CoTaskMemFree.
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestCounter, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"Kestrova.TestCounter.1");
  CoTaskMemFree(progId);
}

// CoFreeUnusedLibraries returns S_OK whether or not it unloads anything, so ServerLoaded supplies
// the real answer. An object left alive by another test in this process would make the unload
// check fail.
TEST_F(Activation, AnIdleServerIsUnloadedAndABusyOneStays) {
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  EXPECT_EQ(CoFreeUnusedLibraries(), S_OK);
  EXPECT_TRUE(ServerLoaded()) << "an object is alive";
  object->Release();
  EXPECT_EQ(CoFreeUnusedLibraries(), S_OK);
  EXPECT_FALSE(ServerLoaded());

  // And it loads again when asked.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  object->Release();
}

TEST_F(Activation, AggregationGoesToTheClassWhichRefusesIt) {
  kp::test::CountingUnknown outer;
  // A non-null junk value, so the null check below proves that the failing call cleared the out
  // pointer.
  void* object = reinterpret_cast<void*>(uintptr_t{1});
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, outer.Unknown(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                             &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  // Back to the test's own reference: the refused attempt kept no hold on the outer object.
  EXPECT_EQ(outer.refs, 1u);
}

TEST_F(Activation, ProgIdsThatLeadNowhereAreClassStringErrors) {
  // CurVer in a circle, CurVer to a missing ProgID (its own CLSID is the
  // answer), a CLSID that is no GUID.
  const auto script =
      uR"(HKCR {
    Loop.A { CurVer = s 'Loop.B' }
    Loop.B { CurVer = s 'Loop.A' }
    Dangling { CurVer = s 'Not.There' CLSID = s '%CLSID%' }
    Broken { CLSID = s 'not a guid' }
  })";
  const std::u16string clsid = Text(CLSID_TestCounter);
  const std::array<RegistrarReplacement, 1> replacements = {{{u"CLSID", clsid}}};
  // Adds these keys to the ones SetUp registered, so the real class is there for Dangling to
  // resolve to.
  ASSERT_EQ(KpRegistrarRegister(script, replacements), S_OK);

  struct Case {
    const char16_t* progId;
    HRESULT expected;
  };
  // The loop must end in an error instead of being followed forever. A backslash would turn the
  // ProgID into a path below the CLSID key, so it is refused as a class string. Dangling succeeds
  // through its own CLSID.
  const Case cases[] = {
      {u"Unknown.ProgId", CO_E_CLASSSTRING}, {u"Loop.A", CO_E_CLASSSTRING},
      {u"Broken", CO_E_CLASSSTRING},         {u"", CO_E_CLASSSTRING},
      {u"CLSID\\x", CO_E_CLASSSTRING},       {u"Dangling", S_OK},
  };
  for (const auto& c : cases) {
    CLSID found = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &found), c.expected) << kp::Utf16ToUtf8(c.progId);
    EXPECT_EQ(found, c.expected == S_OK ? CLSID_TestCounter : GUID_NULL);
  }
  CLSID found{};
  // Null pointers are caller errors and get E_INVALIDARG, whereas the empty string above is a bad
  // class string.
  EXPECT_EQ(CLSIDFromProgID(nullptr, &found), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(u"Kestrova.TestCounter", nullptr), E_INVALIDARG);
}

TEST_F(Activation, EachWayAClassCanBeMissingHasItsError) {
  const kestrova::test::ScratchFolder files;
  const std::string notALibrary = files.File("text.so");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader sees the file.
  std::ofstream(notALibrary) << "just text\n";
  const std::string fifo = files.File("fifo.so");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // path must be turned down before such an open, or the test hangs.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* what;
    std::optional<std::u16string> module;  // nullopt: no InprocServer32 key
    HRESULT expected;
  };
  // The errors follow how far activation gets: no usable path in the registry is "not registered",
  // a path that cannot be loaded is "DLL not found", and a loaded library without the entry point
  // is "error in DLL". The NUL case passes its length of 10 explicitly, since the text would
  // otherwise end at "/lib". A lone surrogate has no valid UTF-8 form to hand to the loader.
  const std::vector<Case> cases = {
      {"class key without InprocServer32", std::nullopt, REGDB_E_CLASSNOTREG},
      {"empty path", u"", REGDB_E_CLASSNOTREG},
      {"missing file", kp::Utf8ToUtf16(files.File("missing.so")), CO_E_DLLNOTFOUND},
      {"not a library", kp::Utf8ToUtf16(notALibrary), CO_E_DLLNOTFOUND},
      {"a folder", kp::Utf8ToUtf16(files.path()), CO_E_DLLNOTFOUND},
      {"a FIFO, which must not stall the loader", kp::Utf8ToUtf16(fifo), CO_E_DLLNOTFOUND},
      {"relative path", u"libkp_test_server.so", CO_E_DLLNOTFOUND},
      {"path with a NUL", std::u16string(u"/lib\0/x.so", 10), CO_E_DLLNOTFOUND},
      {"lone surrogate", std::u16string(u"/tmp/") + char16_t{0xD800} + u".so", CO_E_DLLNOTFOUND},
      {"library without DllGetClassObject", kp::Utf8ToUtf16(KP_TEST_NO_FACTORY_PATH),
       CO_E_ERRORINDLL},
  };
  uint32_t serial = 0x7E570000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a CLSID of its own, from 0x7E570001 up, so no registration carries over into
    // the next case.
    const GUID clsid = {++serial, 0x1111, 0x2222, {0, 1, 2, 3, 4, 5, 6, 7}};
    RegisterClass(clsid, c.module ? &*c.module : nullptr);
    void* object = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
    // Set to junk again, so the class-object call has to clear the pointer itself. Both calls must
    // report the same error for the same broken entry.
    object = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
  }

  // The loader's own words survive for the host to show.
  const std::u16string text = kp::Utf8ToUtf16(notALibrary);
  const GUID textClass = {++serial, 0, 0, {}};
  RegisterClass(textClass, &text);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(textClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            CO_E_DLLNOTFOUND);
  // Read straight after the failure. The HRESULT alone cannot say which file was at fault, but
  // this text names it.
  EXPECT_NE(KpLastActivationError().find("text.so"), std::string::npos) << KpLastActivationError();

  // A class nobody registered, a class the server does not make, a context
  // without the in-process server, bad out pointers.
  const GUID unknown = {0x0BADC0DE, 0, 0, {}};
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
  const GUID notMade = {0x0BADC0DF, 0, 0, {}};
  const std::u16string server = kp::Utf8ToUtf16(KP_TEST_SERVER_PATH);
  // Points at the real server, so loading succeeds and it is the server that turns the CLSID down.
  // That gives a different error from a CLSID with no registry entry.
  RegisterClass(notMade, &server);
  EXPECT_EQ(CoCreateInstance(notMade, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            CLASS_E_CLASSNOTAVAILABLE);
  // The class has an in-process entry only, so asking for a local server finds nothing registered.
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
      REGDB_E_CLASSNOTREG);
  // Here the class is found and made, but the object lacks the requested interface.
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
      E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
      E_POINTER);
  EXPECT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             nullptr),
            E_POINTER);
  LPOLESTR progId = reinterpret_cast<LPOLESTR>(uintptr_t{1});
  EXPECT_EQ(ProgIDFromCLSID(unknown, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);

  // A registry file that cannot be read is not "class not registered".
  std::ofstream(path(), std::ios::trunc) << "not a registry";
  // Must follow the overwrite, so that the next lookup meets the damaged text.
  Reload();
  object = reinterpret_cast<void*>(uintptr_t{1});
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
      HRESULT_FROM_WIN32(ERROR_BADDB));
  EXPECT_EQ(object, nullptr);
}

// ---- Type-library keys -----------------------------------------------------

constexpr GUID kLibId = {
    0x3F1D2C4B, 0x8A7E, 0x4B21, {0x9C, 0x3D, 0x5E, 0x6F, 0x7A, 0x8B, 0x9C, 0x02}};
// The library and its two interfaces have GUIDs that differ only in the last byte: 02, 03 and 04.
constexpr IID kDual = {
    0x3F1D2C4B, 0x8A7E, 0x4B21, {0x9C, 0x3D, 0x5E, 0x6F, 0x7A, 0x8B, 0x9C, 0x03}};
constexpr IID kEvents = {
    0x3F1D2C4B, 0x8A7E, 0x4B21, {0x9C, 0x3D, 0x5E, 0x6F, 0x7A, 0x8B, 0x9C, 0x04}};

// Describes the same library for any version. The tests pass equal descriptions to write and to
// remove, which is how removal knows the version and interfaces meant.
TypeLibKeys Library(uint16_t major, uint16_t minor) {
  TypeLibKeys keys;
  keys.libid = kLibId;
  keys.major = major;
  keys.minor = minor;
  keys.lcid = 0x409;
  keys.helpString = u"Kestrova 1.0 Type Library";
  keys.path = u"/opt/kestrova/lib/libKestrova.so";
  keys.helpDir = u"/opt/kestrova/lib";
  keys.flags = 0x2A;
  keys.interfaces = {{kDual, u"IVideoCapture"}, {kEvents, u"_IVideoCaptureEvents"}};
  return keys;
}

// Writes two versions side by side, then removes them one at a time to see which keys go with
// each.
TEST_F(Activation, TypeLibraryKeysAreWrittenAndRemoved) {
  const std::u16string lib = u"TypeLib\\{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C02}";
  ASSERT_EQ(KpWriteTypeLibKeys(Library(1, 0)), S_OK);
  EXPECT_EQ(ReadString(lib + u"\\1.0"), u"Kestrova 1.0 Type Library");
  EXPECT_EQ(ReadString(lib + u"\\1.0\\409\\win32"), u"/opt/kestrova/lib/libKestrova.so");
  // Flags and locale are written as bare hex in lower case: 0x2A becomes "2a", and locale 0x409
  // becomes the key "409".
  EXPECT_EQ(ReadString(lib + u"\\1.0\\FLAGS"), u"2a");
  EXPECT_EQ(ReadString(lib + u"\\1.0\\HELPDIR"), u"/opt/kestrova/lib");
  const std::u16string dual = u"Interface\\{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C03}";
  EXPECT_EQ(ReadString(dual), u"IVideoCapture");
  // Both proxy keys name the standard automation marshaler, which works from the type library, so
  // the interface needs no proxy of its own.
  EXPECT_EQ(ReadString(dual + u"\\ProxyStubClsid32"), u"{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(ReadString(dual + u"\\ProxyStubClsid"), u"{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(ReadString(dual + u"\\TypeLib"), u"{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C02}");
  EXPECT_EQ(ReadString(dual + u"\\TypeLib", u"Version"), u"1.0");
  EXPECT_EQ(ReadString(u"Interface\\{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C04}"),
            u"_IVideoCaptureEvents");

  // Version 10.11 beside it, in hex; locale 0 is "0".
  TypeLibKeys newer = Library(10, 11);
  newer.lcid = 0;
  // With no interfaces listed, writing this version leaves the interface keys tied to version 1.0,
  // so removing 1.0 deletes them below.
  newer.interfaces.clear();
  ASSERT_EQ(KpWriteTypeLibKeys(newer), S_OK);
  // Major 10 is "a" and minor 11 is "b", so the version key is "a.b".
  EXPECT_EQ(ReadString(lib + u"\\a.b\\0\\win32"), u"/opt/kestrova/lib/libKestrova.so");

  // Removing one version keeps the other and the library key.
  ASSERT_EQ(KpRemoveTypeLibKeys(Library(1, 0)), S_OK);
  EXPECT_FALSE(KeyExists(lib + u"\\1.0"));
  EXPECT_TRUE(KeyExists(lib + u"\\a.b"));
  EXPECT_FALSE(KeyExists(dual));
  // Only the interface's own key goes. The shared parent stays, as it does for TypeLib further
  // down.
  EXPECT_TRUE(KeyExists(u"Interface"));
  ASSERT_EQ(KpRemoveTypeLibKeys(newer), S_OK);
  // The library key goes with its last version, not before.
  EXPECT_FALSE(KeyExists(lib));
  EXPECT_TRUE(KeyExists(u"TypeLib"));
  EXPECT_EQ(KpRemoveTypeLibKeys(newer), S_OK) << "nothing left to remove is no failure";
}

TEST_F(Activation, RemovingALibraryLeavesAnInterfaceAnotherLibraryTookOver) {
  ASSERT_EQ(KpWriteTypeLibKeys(Library(1, 0)), S_OK);
  TypeLibKeys other = Library(1, 0);
  // Changes 0x3F1D2C4B to 0x3F1D2C4A, which makes this another library that lists the same
  // interface IDs.
  other.libid.Data1 ^= 1;
  other.interfaces.resize(1);  // takes IVideoCapture only
  // The second write points the first interface's TypeLib entry at the other library, while the
  // events interface still names the original.
  ASSERT_EQ(KpWriteTypeLibKeys(other), S_OK);
  // Removal deletes an interface key only while it still names the library being removed, so the
  // first interface survives and the events interface goes. Deleting by interface ID alone would
  // break the other library.
  ASSERT_EQ(KpRemoveTypeLibKeys(Library(1, 0)), S_OK);
  EXPECT_TRUE(KeyExists(u"Interface\\{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C03}"));
  EXPECT_FALSE(KeyExists(u"Interface\\{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C04}"));
}

}  // namespace
