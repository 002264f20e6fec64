// The module registered as a registration tool registers it, in a registry
// file of the test's own: the keys its two scripts and its type library
// write, once however often it is registered, removed again as far as they
// are its own; the control then created by its ProgID from the registry
// alone, driven by member name and heard through its events; and the type
// library, from the module's own resource, agreeing with the member table.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control/KestrovaLib.h"
#include "control/VideoCaptureMembers.h"
#include "kestrova/IVideoCapture.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Activation.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/OleControl.h"
#include "platform/com/Registry.h"
#include "platform/com/Resources.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/TypeLibRegistration.h"
#include "platform/com/TypeLibrary.h"
#include "platform/win/Win.h"
#include "support/Processes.h"
#include "support/RecordingSink.h"

namespace kestrova {
namespace {

using EntryFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// The class's key under HKEY_CLASSES_ROOT, shared by the table of expected values and the check
// for marker keys.
const std::u16string kClassKey = u"CLSID\\{02A67144-F2B2-4923-A931-EA1BA52A6738}";

// Opens the key for reading and closes it again. Any error counts as absent, not just a missing
// key.
bool KeyExists(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Reads a string value, the key's default one when `name` is null. Failures come back as marker
// texts, so a failed comparison shows whether the key or the value was missing. A value that is
// not REG_SZ, or too long for the buffer, reads as "(no value)".
std::u16string DefaultValue(const std::u16string& path, const OLECHAR* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return u"(no key)";
  OLECHAR text[600] = {};
  // One character less than the zeroed buffer is offered, 1198 of its 1200 bytes, so the text ends
  // in a NUL even if the stored value has none.
  DWORD bytes = sizeof text - sizeof(OLECHAR);
  DWORD type = 0;
  const LSTATUS read =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(key);
  return read == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : u"(no value)";
}

// Reads in binary, so comparisons are byte for byte. A file that is missing gives an empty string,
// the same as an empty file.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test an empty scratch folder with a registry path of its own and the module loaded by
// hand. The tests call the module's entry points directly and then look at the result in two ways:
// through the registry functions and as the text of the file. Nothing is registered by the fixture
// itself; a test that needs the keys calls registerServer_ first.
class Registration : public testing::Test {
 protected:
  void SetUp() override {
    registry_ = folder_.File("registry");
    // Set before any entry point is called, so that nothing is read from or written to the user's
    // own registry file.
    KpSetRegistryPath(registry_.c_str());
    // RTLD_NOW resolves every symbol here, so a module with a missing one fails at once with
    // dlerror's text and not in the middle of a test.
    module_ = dlopen(KESTROVA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    registerServer_ = reinterpret_cast<EntryFn>(dlsym(module_, "DllRegisterServer"));
    unregisterServer_ = reinterpret_cast<EntryFn>(dlsym(module_, "DllUnregisterServer"));
    ASSERT_NE(registerServer_, nullptr);
    ASSERT_NE(unregisterServer_, nullptr);
    // The module is recorded by its SONAME's link (libKestrova.so.MAJOR),
    // which the build makes beside the versioned file, as an install does.
    const std::filesystem::path file = std::filesystem::canonical(KESTROVA_MODULE_PATH);
    // Cuts the real file's name after the first number behind ".so.". For a made-up libX.so.7.8.9
    // the search starts at position 8, finds the dot at 9 and leaves libX.so.7. That link must
    // exist, as its path is what the tests expect in the registry.
    const std::string name = file.filename().string();
    const size_t major = name.find('.', name.find(".so.") + 4);
    ASSERT_NE(major, std::string::npos) << file;
    modulePath_ = (file.parent_path() / name.substr(0, major)).string();
    ASSERT_TRUE(std::filesystem::is_symlink(modulePath_)) << modulePath_;
  }
  // Activation may hold the module too, so its idle libraries are let go first. GoogleTest calls
  // this even when SetUp failed, and one test closes the module itself, hence the null check. The
  // registry path goes last, when nothing of the test uses it any more.
  void TearDown() override {
    CoFreeUnusedLibraries();
    if (module_ != nullptr) dlclose(module_);
    KpSetRegistryPath(nullptr);
  }

  kestrova::test::ScratchFolder folder_;
  std::string registry_;
  // The path expected in InprocServer32 and the type library key: the link's, not that of the file
  // KESTROVA_MODULE_PATH resolves to.
  std::string modulePath_;
  void* module_ = nullptr;
  // Points into the module, as does unregisterServer_, so neither may be called once module_ has
  // been closed.
  EntryFn registerServer_ = nullptr;
  EntryFn unregisterServer_ = nullptr;
};

// Walks through a whole life of the keys: registered and compared value by value, registered again
// without change, then removed beside a key that is not the module's.
TEST_F(Registration, WritesItsKeysOnceAndRemovesOnlyItsOwn) {
  ASSERT_EQ(registerServer_(), S_OK);
  const std::u16string module = kp::Utf8ToUtf16(modulePath_);
  struct Value {
    std::u16string key;
    // Null stands for the key's default value, as in DefaultValue.
    const OLECHAR* name;
    std::u16string expected;
  } values[] = {
      {u"AppID\\{AA300540-6E5B-41E4-9321-A6C84D13494B}", nullptr, u"Kestrova"},
      {u"AppID\\Kestrova.DLL", u"AppID", u"{AA300540-6E5B-41E4-9321-A6C84D13494B}"},
      {u"Kestrova.VideoCapture.1", nullptr, u"VideoCapture Class"},
      {u"Kestrova.VideoCapture.1\\CLSID", nullptr, u"{02A67144-F2B2-4923-A931-EA1BA52A6738}"},
      {u"Kestrova.VideoCapture", nullptr, u"VideoCapture Class"},
      {u"Kestrova.VideoCapture\\CurVer", nullptr, u"Kestrova.VideoCapture.1"},
      {kClassKey, nullptr, u"VideoCapture Class"},
      {kClassKey, u"AppID", u"{AA300540-6E5B-41E4-9321-A6C84D13494B}"},
      {kClassKey + u"\\ProgID", nullptr, u"Kestrova.VideoCapture.1"},
      {kClassKey + u"\\VersionIndependentProgID", nullptr, u"Kestrova.VideoCapture"},
      {kClassKey + u"\\InprocServer32", nullptr, module},
      {kClassKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {kClassKey + u"\\ToolboxBitmap32", nullptr, module + u", 102"},
      {kClassKey + u"\\MiscStatus", nullptr, u"0"},
      {kClassKey + u"\\MiscStatus\\1", nullptr, u"131473"},
      {kClassKey + u"\\TypeLib", nullptr, u"{4A401DE2-7878-4E66-96BC-D9429A5EDFBE}"},
      {kClassKey + u"\\Version", nullptr, u"1.0"},
      {u"TypeLib\\{4A401DE2-7878-4E66-96BC-D9429A5EDFBE}\\1.0", nullptr,
       u"Kestrova 1.0 Type Library"},
      {u"TypeLib\\{4A401DE2-7878-4E66-96BC-D9429A5EDFBE}\\1.0\\409\\win32", nullptr, module},
      {u"Interface\\{F3FC30F7-E2E9-4519-8FEC-789DD131FC0A}", nullptr, u"IVideoCapture"},
      {u"Interface\\{1E19C694-5735-4595-AC8F-F65646806037}", nullptr, u"_IVideoCaptureEvents"},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(kp::Utf16ToUtf8(v.key));
    EXPECT_EQ(DefaultValue(v.key, v.name), v.expected);
  }
  // These keys are markers without a value to compare; that they exist is the whole message.
  for (const char16_t* key : {u"Programmable", u"Control"})
    EXPECT_TRUE(KeyExists(kClassKey + u"\\" + key)) << kp::Utf16ToUtf8(key);

  // Registering again leaves the same registry, byte for byte.
  const std::string once = FileText(registry_);
  // Compares the file and not just the values, so a doubled entry or a changed order would show as
  // well.
  ASSERT_EQ(registerServer_(), S_OK);
  EXPECT_EQ(FileText(registry_), once);

  // A key of another component beside ours stays.
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);
  ASSERT_EQ(unregisterServer_(), S_OK);
  // The keys named here are the roots of what was written, one for each component, ProgID,
  // application, library and the IVideoCapture interface.
  for (const char16_t* gone :
       {u"CLSID\\{02A67144-F2B2-4923-A931-EA1BA52A6738}", u"Kestrova.VideoCapture",
        u"Kestrova.VideoCapture.1", u"AppID\\Kestrova.DLL",
        u"AppID\\{AA300540-6E5B-41E4-9321-A6C84D13494B}",
        u"TypeLib\\{4A401DE2-7878-4E66-96BC-D9429A5EDFBE}",
        u"Interface\\{F3FC30F7-E2E9-4519-8FEC-789DD131FC0A}"})
    EXPECT_FALSE(KeyExists(gone)) << kp::Utf16ToUtf8(gone);
  // CLSID and AppID are parents shared with other components, so they must survive even though the
  // module's own subkeys under them go.
  for (const char16_t* kept :
       {u"CLSID", u"AppID", u"CLSID\\{11111111-2222-3333-4444-555555555555}"})
    EXPECT_TRUE(KeyExists(kept)) << kp::Utf16ToUtf8(kept);
  // Unregistering what is no longer there is no failure.
  EXPECT_EQ(unregisterServer_(), S_OK);
  // With the ProgID's key gone, the lookup a host starts from fails as it does for a name never
  // registered.
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Kestrova.VideoCapture", &clsid), CO_E_CLASSSTRING);
}

TEST_F(Registration, ARegistryFileThatIsNotOneIsRefusedAndKept) {
  {
    // The inner scope closes the stream, so the text is on disk before it is read back and before
    // the module opens it.
    std::ofstream file(registry_, std::ios::binary);
    file << "[settings]\nvolume=11\n";
  }
  const std::string before = FileText(registry_);
  const HRESULT hr = registerServer_();
  // The file is some other program's settings. Registering must answer with an error and not
  // replace it with a registry, so its text is compared before and after.
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_BADDB));
  EXPECT_EQ(FileText(registry_), before);
}

TEST_F(Registration, ADamagedRegistryFileIsRefusedWithWhereAndWhat) {
  {
    std::ofstream file(registry_, std::ios::binary);
    file << "KESTROVA REGISTRY 1\nvalue \"Orphan\" sz \"x\"\nkey\nend\n";
  }
  const std::string before = FileText(registry_);
  // Both entry points have to read the file before they change it, so both must refuse it, give
  // the same reason and leave the bytes alone.
  for (const EntryFn entry : {registerServer_, unregisterServer_}) {
    EXPECT_EQ(entry(), HRESULT_FROM_WIN32(ERROR_BADDB));
    EXPECT_EQ(std::string(KpLastRegistryError()), registry_ + ":2: a value without a key");
    EXPECT_EQ(FileText(registry_), before);
  }
}

// Runs `step` `times` times in a child process; answers the child's id and
// the read end of a pipe that carries each failing HRESULT.
std::pair<pid_t, int> RepeatInChild(EntryFn step, int times) {
  int fds[2];
  // A failed pipe or fork gives a child id of -1, which the caller must check before it waits for
  // the child.
  if (pipe(fds) != 0) return {-1, -1};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < times; ++i) {
      const HRESULT hr = step();
      // A failure is sent and the loop goes on, so the parent learns how many there were. At four
      // bytes each, 100 of them are 400 bytes, which fit in the pipe; the child is therefore never
      // blocked by a parent that reads after it has ended.
      if (FAILED(hr) && write(fds[1], &hr, sizeof hr) != sizeof hr) _exit(2);
    }
    // _exit skips the exit handlers and buffered output copied from the parent by fork, which
    // would otherwise run or be printed twice.
    _exit(0);
  }
  // Without this the parent would hold a write end itself and its read would never come to the end
  // of the pipe. It also keeps a child forked later from inheriting that end.
  close(fds[1]);
  return {child, fds[0]};
}

TEST_F(Registration, TwoProcessesRegisteringAndUnregisteringAtOnceMakeOneWholeStepEach) {
  // The two whole states, made one after the other first: the registry
  // after a registration and after an unregistration.
  ASSERT_EQ(registerServer_(), S_OK);
  const std::string registered = FileText(registry_);
  ASSERT_EQ(unregisterServer_(), S_OK);
  const std::string unregistered = FileText(registry_);
  // If the two states were equal, the checks below would accept anything.
  ASSERT_NE(registered, unregistered);

  constexpr int kRuns = 100;
  // The children inherit the registry path through fork, so both work on the file this process
  // reads.
  const auto [registering, registerFailures] = RepeatInChild(registerServer_, kRuns);
  const auto [unregistering, unregisterFailures] = RepeatInChild(unregisterServer_, kRuns);
  ASSERT_GT(registering, 0);
  ASSERT_GT(unregistering, 0);

  // This process reads the file while they run: every snapshot is one of
  // the two states, never a registration half made or half removed.
  int snapshots = 0, partial = 0;
  bool running = true;
  // -1 marks a child that has not been reaped yet; it gives way to the exit code, or to 128 if a
  // signal ended the child.
  int exits[2] = {-1, -1};
  while (running) {
    // The snapshot is taken before the children are polled, so there is at least one even if both
    // have already finished. A file caught half written matches neither state and is counted as
    // partial.
    const std::string now = FileText(registry_);
    ++snapshots;
    if (now != registered && now != unregistered) ++partial;
    running = false;
    for (int i = 0; i < 2; ++i) {
      const pid_t child = i == 0 ? registering : unregistering;
      int status = 0;
      // A child already reaped is skipped, as waitpid would fail for it. WNOHANG keeps the loop
      // reading while the children work.
      if (exits[i] == -1 && waitpid(child, &status, WNOHANG) == child)
        exits[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      running = running || exits[i] == -1;
    }
  }
  EXPECT_EQ(exits[0], 0);
  EXPECT_EQ(exits[1], 0);
  EXPECT_GT(snapshots, 0);
  EXPECT_EQ(partial, 0) << "of " << snapshots << " snapshots";
  for (const auto& [what, fd] : {std::pair{"registering", registerFailures},
                                 std::pair{"unregistering", unregisterFailures}}) {
    HRESULT hr = S_OK;
    int failures = 0;
    std::string codes;
    // Ends when the child's write end is closed and the pipe is empty. All failures are counted,
    // but only the first five codes go into the message.
    while (read(fd, &hr, sizeof hr) == sizeof hr) {
      ++failures;
      char code[16];
      std::snprintf(code, sizeof code, " 0x%08X", static_cast<unsigned>(hr));
      if (failures <= 5) codes += code;
    }
    close(fd);
    EXPECT_EQ(failures, 0) << what << " failed with" << codes;
  }
  const std::string last = FileText(registry_);
  // Either child may have made the last step, so both states are right; a mixture is not.
  EXPECT_TRUE(last == registered || last == unregistered);
}

TEST_F(Registration, ARegistrationThatCannotBeWrittenLeavesTheRegistryAsItWas) {
  // Another component's key, so that there is an old file to keep.
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);
  const std::string before = FileText(registry_);
  // The child may write files of 2 KiB at most: the old file fits, the
  // registered one does not.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Past the limit the system sends SIGXFSZ, which would kill the child. Ignored, it lets the
    // write fail with an error that the registration can report.
    signal(SIGXFSZ, SIG_IGN);
    // Set in the child, because the hard limit cannot be raised again by an ordinary process and
    // would stay with the tests that follow.
    const rlimit limit{2048, 2048};
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool refused = registerServer_() == HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    const bool kept = FileText(registry_) == before;
    const bool said = std::string(KpLastRegistryError()).starts_with(registry_ + ": ");
    // GoogleTest's failures in the child would not reach the parent, so the three checks travel as
    // bits of the exit code. A 5, for example, means the wrong HRESULT and the wrong message, with
    // the file kept.
    _exit((refused ? 0 : 1) | (kept ? 0 : 2) | (said ? 0 : 4));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the registration answers ERROR_DISK_FULL";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the file is as it was";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the reason names the file";
  // Looked at again from the parent, after the child has gone.
  EXPECT_EQ(FileText(registry_), before);
}

TEST_F(Registration, ARegistryFileReachedThroughALinkStaysALink) {
  // The link is relative and goes through a second link, as a user's
  // dotfiles kept in a folder of their own often are.
  const std::string target = folder_.File("dotfiles/registry");
  // The target file does not exist yet, so both links dangle until the first registration creates
  // it.
  std::filesystem::create_directories(folder_.File("dotfiles"));
  std::filesystem::create_symlink("dotfiles/registry", folder_.File("middle"));
  std::filesystem::create_symlink("middle", registry_);
  ASSERT_EQ(registerServer_(), S_OK);
  // Writing a new file over the path itself would turn the link into a plain file and leave the
  // user's target stale. The first link, the second one and the target are therefore checked
  // separately; symlink_status does not follow a link, so the target must be a file in its own
  // right.
  EXPECT_TRUE(std::filesystem::is_symlink(registry_));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_.File("middle")));
  EXPECT_EQ(std::filesystem::read_symlink(registry_), "middle");
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
  EXPECT_NE(FileText(target).find("\"Kestrova.VideoCapture\" \"CurVer\""), std::string::npos);
  // Read back through the link, as a host finds the control.
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Kestrova.VideoCapture", &clsid), S_OK);

  ASSERT_EQ(unregisterServer_(), S_OK);
  EXPECT_TRUE(std::filesystem::is_symlink(registry_));
  EXPECT_EQ(FileText(target).find("Kestrova.VideoCapture"), std::string::npos);
  // Nothing was left beside the link or the file it names.
  std::vector<std::string> names;
  // The iterator does not descend through links, and its order is unspecified, hence the sort. The
  // list shows that the lock file lies beside the real file and not beside the link, and that no
  // temporary file stays behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path()))
    names.push_back(entry.path().lexically_relative(folder_.path()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dotfiles", "dotfiles/registry",
                                             "dotfiles/registry.lock", "middle", "registry"}));
}

// A window to site the control in, as a container makes one.
HWND HostWindow() {
  // A window class can be registered once under a name, while several tests ask for a window; the
  // static makes the first call do it and the later ones reuse the result.
  static const bool registered = [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = "KestrovaRegistrationTestHost";
    return RegisterClass(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowEx(0, "KestrovaRegistrationTestHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 640,
                        480, nullptr, 0, nullptr, nullptr);
}

// A late-bound call by member name, as a script makes it.
HRESULT CallByName(IDispatch* object, const char16_t* name, WORD flags,
                   std::vector<VARIANT> arguments, VARIANT* result) {
  // Works in the two steps of late binding: the name is turned into a DISPID, which then goes to
  // Invoke. An unknown name returns the first step's error. Invoke expects the arguments in
  // reverse, so a caller with more than one must pass the last one first.
  DISPID dispid = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  if (const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid); FAILED(hr))
    return hr;
  // A property put has to name its new value with DISPID_PROPERTYPUT; a get or a method call has
  // no named arguments. `put` is a local because DISPPARAMS keeps a pointer to it.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{arguments.empty() ? nullptr : arguments.data(),
                    flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                    static_cast<UINT>(arguments.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
  return object->Invoke(dispid, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

// A VT_I4 owns no memory, so the result can be copied and dropped without VariantClear.
VARIANT Long(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

TEST_F(Registration, TheControlIsCreatedByItsProgIdFromTheRegistryAlone) {
  ASSERT_EQ(registerServer_(), S_OK);
  // What a host knows: the ProgID. The registry says where the module is.
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Kestrova.VideoCapture", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_VideoCapture);
  CLSID versioned{};
  ASSERT_EQ(CLSIDFromProgID(u"Kestrova.VideoCapture.1", &versioned), S_OK);
  EXPECT_EQ(versioned, CLSID_VideoCapture);

  auto camera = std::make_shared<kp::FakeCaptureDriver>("Registered camera", "2.0");
  // Installed for the whole process, before the control is sited and lists its devices; the reset
  // at the end undoes it.
  kp::InstallCaptureDrivers({camera});
  kp::ComPtr<IDispatch> control;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(control.GetAddressOf())),
            S_OK);

  // By name: a put and a get.
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(CallByName(control.Get(), u"Brightness", DISPATCH_PROPERTYPUT, {Long(40)}, nullptr),
            S_OK);
  // Spelt in lower case on purpose: a script's member names are not case-sensitive.
  ASSERT_EQ(CallByName(control.Get(), u"brightness", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 40);

  // Heard through the class's default source, found through its class info.
  kp::ComPtr<IProvideClassInfo2> classInfo;
  ASSERT_EQ(control->QueryInterface(IID_IProvideClassInfo2,
                                    reinterpret_cast<void**>(classInfo.GetAddressOf())),
            S_OK);
  GUID source{};
  // The events' interface is asked for and not named here, the way a host that knows just the
  // ProgID has to find it.
  ASSERT_EQ(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  kp::ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer,
                                    reinterpret_cast<void**>(container.GetAddressOf())),
            S_OK);
  kp::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(source, point.GetAddressOf()), S_OK);
  kp::ComPtr<kestrova::test::RecordingSink> sink;
  sink.Attach(kestrova::test::RecordingSink::Create());
  DWORD cookie = 0;
  // The cookie identifies this connection and is needed again to end it.
  ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);

  // Sited in a window, the control lists the camera; choosing it probes
  // its sizes and says so.
  HWND host = HostWindow();
  ASSERT_NE(host, nullptr);
  kp::ComPtr<IOleObject> object;
  ASSERT_EQ(
      control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(object.GetAddressOf())),
      S_OK);
  const RECT rect{0, 0, 640, 480};
  // No client site is passed, so the control has to activate with nothing but the parent window
  // and the rectangle.
  ASSERT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, host, &rect), S_OK);
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  ASSERT_EQ(
      CallByName(control.Get(), u"CaptureDriverIndex", DISPATCH_PROPERTYPUT, {Long(0)}, nullptr),
      S_OK);
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  // The count covers both steps, siting and choosing the camera. Both message loops must have run
  // before it is taken.
  EXPECT_EQ(sink->Of(DISPID_OnStartUp).size(), 6u);
  VariantClear(&result);
  ASSERT_EQ(CallByName(control.Get(), u"CaptureDriverName", DISPATCH_PROPERTYGET, {}, &result),
            S_OK);
  // Asserted, not just expected, because the next line reads the union as a BSTR.
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(result.bstrVal)), "Registered camera");
  VariantClear(&result);

  // Taken down in the reverse order: the sink is disconnected first, then the control leaves the
  // window, and the window goes after it.
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  kp::ComPtr<IOleInPlaceObject> inPlace;
  object.As(&inPlace, IID_IOleInPlaceObject);
  inPlace->InPlaceDeactivate();
  DestroyWindow(host);
  kp::ResetCaptureDrivers();
}

// Creates a control by its CLSID, sites it in a new window and takes it
// down again; answers DoVerb's result.
HRESULT SiteAControl() {
  kp::ComPtr<IOleObject> object;
  HRESULT hr = CoCreateInstance(CLSID_VideoCapture, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                reinterpret_cast<void**>(object.GetAddressOf()));
  if (FAILED(hr)) return hr;
  HWND host = HostWindow();
  const RECT rect{0, 0, 320, 240};
  hr = object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, host, &rect);
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  // The control is closed and its last reference released before the host window is destroyed. The
  // release also matters to the caller, since the module can be unloaded only when no object of it
  // is left.
  object->Close(OLECLOSE_NOSAVE);
  object.Reset();
  DestroyWindow(host);
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  return hr;
}

TEST_F(Registration, AModuleLoadedAgainAfterItWasUnloadedSitesItsControls) {
  ASSERT_EQ(registerServer_(), S_OK);
  // Only activation holds the module from here.
  dlclose(module_);
  // Keeps TearDown from closing the handle a second time. The two entry points are stale from here
  // and must not be called.
  module_ = nullptr;
  // Loads the module through the registry, the test's own handle being closed, and releases the
  // control again, which leaves the module idle.
  EXPECT_EQ(SiteAControl(), S_OK);
  EXPECT_EQ(CoFreeUnusedLibraries(), S_OK);  // idle: unloaded
  // Loaded afresh, the module registers its window class again.
  EXPECT_EQ(SiteAControl(), S_OK);
  // Unloads the second load too, so the test ends without the module in the process.
  EXPECT_EQ(CoFreeUnusedLibraries(), S_OK);
}

TEST_F(Registration, TheModulesTypeLibraryIsTheMemberTableAndTheEvents) {
  // The resource is the description the control answers from.
  std::vector<uint8_t> resource;
  // Read from the file by path, so this test needs no registration. The bytes must equal a fresh
  // serialization of the description; a module built with an outdated resource fails here.
  ASSERT_EQ(KpReadModuleResource(modulePath_.c_str(), "TYPELIB", 1, resource), S_OK);
  EXPECT_EQ(resource, kp::SerializeTypeLib(KestrovaLibDescription()));

  kp::ComPtr<ITypeLib> library;
  const std::u16string path = kp::Utf8ToUtf16(modulePath_);
  ASSERT_EQ(LoadTypeLib(path.c_str(), library.GetAddressOf()), S_OK);
  // Asserted, because the loop below indexes the types by position and relies on the table having
  // the same order.
  ASSERT_EQ(library->GetTypeInfoCount(), 3u);
  const struct {
    TYPEKIND kind;
    const char* name;
    const char* help;
    GUID guid;
  } types[] = {
      {TKIND_DISPATCH, "_IVideoCaptureEvents", "_IVideoCaptureEvents Interface",
       DIID__IVideoCaptureEvents},
      {TKIND_COCLASS, "VideoCapture", "VideoCapture Class", CLSID_VideoCapture},
      {TKIND_INTERFACE, "IVideoCapture", "IVideoCapture Interface", IID_IVideoCapture},
  };
  for (UINT t = 0; t < 3; ++t) {
    SCOPED_TRACE(types[t].name);
    kp::ComPtr<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfo(t, info.GetAddressOf()), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, types[t].kind);
    EXPECT_EQ(attributes->guid, types[t].guid);
    // The attributes belong to the type information and go back to the object that gave them,
    // unlike the BSTRs below, which the caller frees.
    info->ReleaseTypeAttr(attributes);
    BSTR name = nullptr;
    BSTR help = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(name)), types[t].name);
    EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(help)), types[t].help);
    SysFreeString(name);
    SysFreeString(help);
  }

  // Every member of IVideoCapture, in slot order: its DISPID, kind, slot,
  // parameters and help string as the member table has them.
  kp::ComPtr<ITypeInfo> dual;
  ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IVideoCapture, dual.GetAddressOf()), S_OK);
  const std::span<const MemberInfo> members = VideoCaptureMembers();
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(dual->GetTypeAttr(&attributes), S_OK);
  // The loop below uses one index for both sides, so the counts must agree before it starts.
  ASSERT_EQ(attributes->cFuncs, members.size());
  EXPECT_EQ(attributes->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                                        TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  dual->ReleaseTypeAttr(attributes);
  for (UINT i = 0; i < members.size(); ++i) {
    const MemberInfo& member = members[i];
    SCOPED_TRACE(member.name);
    FUNCDESC* function = nullptr;
    ASSERT_EQ(dual->GetFuncDesc(i, &function), S_OK);
    EXPECT_EQ(function->memid, member.dispid);
    // oVft is an offset in bytes, not a slot number: with 8-byte pointers, slot 7, the first one
    // after IDispatch's own, gives 56.
    EXPECT_EQ(function->oVft, static_cast<SHORT>(member.slot() * sizeof(void*)));
    EXPECT_EQ(function->invkind, member.kind == MemberKind::PropertyGet   ? INVOKE_PROPERTYGET
                                 : member.kind == MemberKind::PropertyPut ? INVOKE_PROPERTYPUT
                                                                          : INVOKE_FUNC);
    // The type library counts the return value as a parameter, while the member table keeps it
    // apart. A member with no arguments and a LONG result has a paramCount of 0 and a cParams of
    // 1.
    EXPECT_EQ(static_cast<size_t>(function->cParams),
              member.paramCount + (member.retval.type != VT_EMPTY ? 1 : 0));
    dual->ReleaseFuncDesc(function);
    BSTR help = nullptr;
    ASSERT_EQ(dual->GetDocumentation(member.dispid, nullptr, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(help)), member.help);
    SysFreeString(help);
    // The name leads to the DISPID, as the control's own IDispatch says.
    const std::u16string name = kp::Utf8ToUtf16(member.name);
    LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
    MEMBERID found = 0;
    EXPECT_EQ(dual->GetIDsOfNames(names, 1, &found), S_OK);
    EXPECT_EQ(found, member.dispid);
  }

  // The events: DISPIDs, arguments and help strings.
  kp::ComPtr<ITypeInfo> events;
  ASSERT_EQ(library->GetTypeInfoOfGuid(DIID__IVideoCaptureEvents, events.GetAddressOf()), S_OK);
  const std::span<const EventInfo> table = VideoCaptureEvents();
  for (UINT i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    FUNCDESC* function = nullptr;
    ASSERT_EQ(events->GetFuncDesc(i, &function), S_OK);
    EXPECT_EQ(function->memid, table[i].dispid);
    // VT_EMPTY in the table means an event without an argument. The next check looks at the
    // argument only when there is one, as the array may not be read otherwise.
    EXPECT_EQ(function->cParams, table[i].param == VT_EMPTY ? 0 : 1);
    if (function->cParams == 1) EXPECT_EQ(function->lprgelemdescParam[0].tdesc.vt, table[i].param);
    events->ReleaseFuncDesc(function);
    BSTR name = nullptr;
    BSTR help = nullptr;
    ASSERT_EQ(events->GetDocumentation(table[i].dispid, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(name)), table[i].name);
    EXPECT_EQ(kp::Utf16ToUtf8(kp::BstrView(help)), table[i].help);
    SysFreeString(name);
    SysFreeString(help);
  }
}

TEST_F(Registration, TheControlsTypeInfoInvokesItThroughItsInterface) {
  ASSERT_EQ(registerServer_(), S_OK);
  kp::ComPtr<IVideoCapture> control;
  ASSERT_EQ(CoCreateInstance(CLSID_VideoCapture, nullptr, CLSCTX_INPROC_SERVER, IID_IVideoCapture,
                             reinterpret_cast<void**>(control.GetAddressOf())),
            S_OK);
  UINT count = 0;
  ASSERT_EQ(control->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  kp::ComPtr<ITypeInfo> info;
  ASSERT_EQ(control->GetTypeInfo(0, 0x409, info.GetAddressOf()), S_OK);
  kp::ComPtr<ITypeInfo> none;
  // The control has one type information, at index 0, so the next index is the first bad one.
  EXPECT_EQ(control->GetTypeInfo(1, 0x409, none.GetAddressOf()), DISP_E_BADINDEX);

  // A put and a get through the interface's vtable, by way of the type
  // information, as a host that binds through ITypeInfo calls it.
  VARIANT value = Long(35);
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS putParams{&value, &put, 1, 1};
  // 0x27 is the DISPID of Contrast, as the direct get_Contrast below confirms. The type
  // information turns the call into one on the interface pointer it is given, so an IVideoCapture
  // has to be passed.
  ASSERT_EQ(info->Invoke(control.Get(), 0x27, DISPATCH_PROPERTYPUT, &putParams, nullptr, nullptr,
                         nullptr),
            S_OK);
  LONG contrast = 0;
  // Read through the vtable, past the type information, to show that the put reached the control.
  control->get_Contrast(&contrast);
  EXPECT_EQ(contrast, 35);
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none0{nullptr, nullptr, 0, 0};
  ASSERT_EQ(
      info->Invoke(control.Get(), 0x27, DISPATCH_PROPERTYGET, &none0, &result, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 35);

  // The class information: the coclass, and the events as its source.
  kp::ComPtr<IProvideClassInfo> classInfo;
  ASSERT_EQ(control->QueryInterface(IID_IProvideClassInfo,
                                    reinterpret_cast<void**>(classInfo.GetAddressOf())),
            S_OK);
  kp::ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(classInfo->GetClassInfo(coclass.GetAddressOf()), S_OK);
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attributes), S_OK);
  EXPECT_EQ(attributes->guid, CLSID_VideoCapture);
  // The coclass lists two interfaces, and index 1 is the events. The source flag marks them as
  // called by the control, and the default flag is what a host looks for.
  EXPECT_EQ(attributes->cImplTypes, 2);
  coclass->ReleaseTypeAttr(attributes);
  INT flags = 0;
  ASSERT_EQ(coclass->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  kp::ComPtr<IProvideClassInfo2> classInfo2;
  ASSERT_EQ(control->QueryInterface(IID_IProvideClassInfo2,
                                    reinterpret_cast<void**>(classInfo2.GetAddressOf())),
            S_OK);
  GUID guid{};
  EXPECT_EQ(classInfo2->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &guid), S_OK);
  EXPECT_EQ(guid, DIID__IVideoCaptureEvents);
  // GUIDKIND_DEFAULT_SOURCE_DISP_IID is 1; any other kind, such as this 2, has to be refused.
  EXPECT_EQ(classInfo2->GetGUID(2, &guid), E_INVALIDARG);
  // The coclass's type information makes a new control, through the
  // registry.
  kp::ComPtr<IVideoCapture> another;
  ASSERT_EQ(coclass->CreateInstance(nullptr, IID_IVideoCapture,
                                    reinterpret_cast<void**>(another.GetAddressOf())),
            S_OK);
  // A second object and not the first one handed out again.
  EXPECT_NE(another.Get(), control.Get());

  // And the registered library is found by its LIBID.
  kp::ComPtr<ITypeLib> registered;
  // Version 1.0 and locale 0x409 match the 1.0\409 key that the registration writes under the
  // library's id.
  EXPECT_EQ(LoadRegTypeLib(LIBID_KestrovaLib, 1, 0, 0x409, registered.GetAddressOf()), S_OK);
}

// Calls the module's entry points directly, so no registration is needed. The factory is released
// before each question, so that it is not what holds the module.
TEST_F(Registration, DllCanUnloadNowCountsControlsAndServerLocks) {
  auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(module_, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<EntryFn>(dlsym(module_, "DllCanUnloadNow"));
  ASSERT_NE(getClassObject, nullptr);
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      getClassObject(CLSID_VideoCapture, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  EXPECT_EQ(canUnload(), S_FALSE);  // the lock holds it
  // The lock is undone through a newly fetched factory, which shows that the count belongs to the
  // module and not to the factory object that took it.
  ASSERT_EQ(
      getClassObject(CLSID_VideoCapture, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(canUnload(), S_OK);
  // Starts as a non-null pointer, so the check below proves that a failed call clears the out
  // parameter. An interface's id serves as a class id the module does not know.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject(IID_IVideoCapture, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace kestrova
