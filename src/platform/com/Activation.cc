/*
 * Turns class ids and ProgIDs into running code by way of the registry, and writes, removes and
 * looks up the registry keys of type libraries. Activation reads the module path under the class
 * id, loads that module through a process-wide table and asks its DllGetClassObject for the
 * object. The table counts calls under way, so that freeing unused modules cannot unload one in
 * the middle of such a call. The exported functions that touch the registry or modules catch C++
 * exceptions and turn them into a result code, or into false for the path lookup. A text
 * describing the last failed load is kept per thread.
 */
#include "platform/com/Activation.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/CaughtException.h"
#include "platform/com/Registry.h"
#include "platform/sync/Mutex.h"

namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();

// Bounds the walk along CurVer links, so that a long chain of ProgIDs still ends.
constexpr int kMaxCurVerLevels = 8;

using KeyHandle = kp::ScopedRegistryKey;

// The default value of HKCR\<path> as text (REG_SZ only), up to its first NUL.
std::optional<std::u16string> ReadDefaultString(const std::u16string& path,
                                                LSTATUS* failure = nullptr) {
  KeyHandle key;
  LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.out());
  DWORD type = REG_NONE, size = 0;
  if (status == ERROR_SUCCESS)
    status = RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size);
  // The caller gets the status of the open and the size query, which tells a missing key from an
  // unreadable one. A value of another type than REG_SZ gives nullopt while this status is
  // success.
  if (failure != nullptr) *failure = status;
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  std::vector<BYTE> data(size);
  status = RegQueryValueExW(key.get(), nullptr, nullptr, &type, data.data(), &size);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  // The size is in bytes, so 10 bytes make 5 characters and an odd last byte is dropped. Registry
  // text may lack its terminating NUL or hold more after it, hence the explicit length and the cut
  // at the first NUL.
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

std::u16string GuidText(const GUID& guid) {
  // A GUID in braces is 38 characters, 39 with its NUL, so 40 is enough.
  OLECHAR buffer[40] = {};
  StringFromGUID2(guid, buffer, 40);
  return buffer;
}

bool ValidKeyName(std::u16string_view name) {
  // A backslash would make the name a path to some deeper key, and 255 characters is the
  // registry's limit for one key name.
  return !name.empty() && name.size() <= 255 && name.find(u'\\') == std::u16string_view::npos;
}

// UTF-16 to UTF-8 for a file name; nullopt for text that is not well formed
// (a replaced character would name another file).
std::optional<std::string> PathBytes(std::u16string_view text) {
  // The C file functions stop at a NUL, so a text with one inside would name a different file.
  if (text.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  return kp::Utf16ToUtf8Strict(text);
}

// Per thread, so a failure on one thread does not overwrite the text another is about to read.
thread_local std::string lastError;

// One loaded module. calls goes up and down, while entries only grows; FreeUnused needs both to
// decide.
struct Module {
  void* handle = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
  int calls = 0;         // calls into the module under way; it is not unloaded meanwhile
  uint64_t entries = 0;  // calls ever made, to see one that began during DllCanUnloadNow
};

// The table of loaded modules by path. Enter and Done bracket a call into a module, and the
// pointer Enter gives is good until the matching Done.
class Modules {
 public:
  static Modules& Get() {
    static Modules* modules = new Modules;  // modules stay loaded through exit
    return *modules;
  }

  // Loads the module (once) and counts a call into it; Done ends the call.
  HRESULT Enter(const std::string& path, Module** module) {
    // Held across the lookup and the load, so two threads asking for the same path end up with one
    // entry.
    kp::MutexLock lock(mutex_);
    auto it = modules_.find(path);
    if (it == modules_.end()) {
      // Clears an older error, so that the message read after a failure belongs to this load.
      dlerror();
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* message = dlerror();
        lastError = message != nullptr ? message : "the module did not load";
        return CO_E_DLLNOTFOUND;
      }
      auto getClassObject =
          reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
      if (getClassObject == nullptr) {
        const char* message = dlerror();
        lastError = message != nullptr ? message : "DllGetClassObject is missing";
        dlclose(handle);
        return CO_E_ERRORINDLL;
      }
      Module loaded;
      loaded.handle = handle;
      loaded.getClassObject = getClassObject;
      // May be null, since this export is optional here; such a module is never asked and
      // therefore stays loaded.
      loaded.canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
      try {
        it = modules_.emplace(path, loaded).first;
      } catch (...) {
        // Without an entry in the table nothing would ever close this handle.
        dlclose(handle);
        throw;
      }
    }
    // Counted before the lock is released, so FreeUnused cannot unload the module between Enter
    // and the caller's use of it.
    ++it->second.calls;
    ++it->second.entries;
    *module = &it->second;  // std::map nodes stay put
    return S_OK;
  }

  void Done(Module* module) {
    kp::MutexLock lock(mutex_);
    --module->calls;
  }

  // Works in three steps: pick the idle modules under the lock, ask each without it, then take the
  // lock again and unload those that agreed and were not used meanwhile.
  void FreeUnused() {
    struct Idle {
      std::string path;
      Module* module;
      uint64_t entries;
    };
    std::vector<Idle> idle;
    {
      kp::MutexLock lock(mutex_);
      for (auto& [path, module] : modules_) {
        if (module.calls == 0 && module.canUnloadNow != nullptr) {
          // The asking is itself a call into the module, so it is counted; a second FreeUnused
          // running at the same time then skips this module. entries is left alone, because it has
          // to show only calls made by others.
          ++module.calls;
          idle.push_back({path, &module, module.entries});
        }
      }
    }
    // Asked without the lock: DllCanUnloadNow is the module's own code.
    std::vector<bool> unload;
    for (const auto& entry : idle) unload.push_back(entry.module->canUnloadNow() == S_OK);
    kp::MutexLock lock(mutex_);
    for (size_t i = 0; i < idle.size(); ++i) {
      Module* module = idle[i].module;
      // Takes back the count from the first step. Say entries was 5 when noted: if an activation
      // came and went since, calls is 0 again but entries is 6, and the module is kept.
      --module->calls;
      // A call that began while the module was asked may have made an object
      // the answer did not count: the module stays until the next time.
      if (unload[i] && module->calls == 0 && module->entries == idle[i].entries) {
        dlclose(module->handle);
        modules_.erase(idle[i].path);
      }
    }
  }

 private:
  kp::Mutex mutex_{kp::kActivationLockLevel};
  std::map<std::string, Module> modules_ GUARDED_BY(mutex_);
};

HRESULT GetClassObject(REFCLSID rclsid, DWORD context, REFIID riid, void** ppv) {
  // No context at all is a bad argument, while contexts without the in-process server are valid
  // but have nothing registered, as only in-process modules are served here.
  if (context == 0) return E_INVALIDARG;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  LSTATUS status = ERROR_SUCCESS;
  const auto server =
      ReadDefaultString(u"CLSID\\" + GuidText(rclsid) + u"\\InprocServer32", &status);
  // A registry that cannot be read says so; a class it does not hold is not registered.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_KEY_DELETED)
    return HRESULT_FROM_WIN32(status);
  // An empty path is turned away here, which is also what lets the check below look at the first
  // character.
  if (!server || server->empty()) return REGDB_E_CLASSNOTREG;
  const auto path = PathBytes(*server);
  if (!path || path->front() != '/') {
    lastError = "the registered module path is not an absolute path";
    return CO_E_DLLNOTFOUND;
  }
  struct stat st {};
  // Checked before loading so that a missing file or a directory gets a plain message. stat
  // follows symbolic links, so a link to a regular file passes.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    lastError = *path + ": no such module file";
    return CO_E_DLLNOTFOUND;
  }
  Module* module = nullptr;
  if (const HRESULT hr = Modules::Get().Enter(*path, &module); FAILED(hr)) return hr;
  // The module is loaded, so older text no longer applies. A failure of the factory call itself is
  // reported by its HRESULT alone.
  lastError.clear();
  const HRESULT hr = module->getClassObject(rclsid, riid, ppv);
  Modules::Get().Done(module);
  // A module may fail and still leave something in the pointer; callers see null with each
  // failure.
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

}  // namespace

// A size of 0 becomes 1 here and in the realloc below: malloc(0) may answer null, which would look
// like out of memory, and realloc to 0 may free the block.
void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb == 0 ? 1 : cb); }
void* CoTaskMemRealloc(void* pv, size_t cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }
void CoTaskMemFree(void* pv) { std::free(pv); }

// Follows CurVer from the given ProgID to newer ones, then takes the first readable CLSID from the
// newest name back to the oldest. If App points to App.2, the CLSID of App.2 is tried first and
// that of App only when it has none that parses.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  try {
    std::vector<std::u16string> chain{lpszProgID};
    if (!ValidKeyName(chain.back())) return CO_E_CLASSSTRING;
    // A registry that cannot be read says so; a ProgID it does not hold is
    // no class string.
    LSTATUS status = ERROR_SUCCESS;
    const auto unreadable = [&status] {
      return status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND &&
             status != ERROR_KEY_DELETED;
    };
    for (int level = 0; level < kMaxCurVerLevels; ++level) {
      const auto next = ReadDefaultString(chain.back() + u"\\CurVer", &status);
      if (unreadable()) return HRESULT_FROM_WIN32(status);
      if (!next || !ValidKeyName(*next)) break;
      bool seen = false;
      // A name already in the chain means the links form a circle. The comparison is exact, so a
      // circle whose names differ in case is ended by the level limit instead.
      for (const auto& earlier : chain) seen = seen || std::u16string_view(earlier) == *next;
      if (seen) break;
      chain.push_back(*next);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const auto text = ReadDefaultString(*it + u"\\CLSID", &status);
      if (unreadable()) return HRESULT_FROM_WIN32(status);
      if (!text) continue;
      CLSID clsid{};
      // Parsed into a local, so the caller's CLSID is written only on success; text that does not
      // parse moves on to the next older name.
      if (CLSIDFromString(text->c_str(), &clsid) != S_OK) continue;
      *lpclsid = clsid;
      return S_OK;
    }
    return CO_E_CLASSSTRING;
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (lplpszProgID == nullptr) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  try {
    const auto progId = ReadDefaultString(u"CLSID\\" + GuidText(clsid) + u"\\ProgID");
    if (!progId || progId->empty()) return REGDB_E_CLASSNOTREG;
    // The text is handed over in memory from CoTaskMemAlloc, which the caller releases with
    // CoTaskMemFree. The extra character is the NUL, copied along with the text.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((progId->size() + 1) * sizeof(OLECHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, progId->c_str(), (progId->size() + 1) * sizeof(OLECHAR));
    *lplpszProgID = copy;
    return S_OK;
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}

// Gives the class object itself, usually its factory. The unnamed parameter, the server
// information, is ignored. The result is nulled before anything can fail.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  try {
    return GetClassObject(rclsid, dwClsContext, riid, ppv);
  } catch (...) {
    *ppv = nullptr;
    return kp::HResultFromCaughtException();
  }
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  try {
    void* factoryPointer = nullptr;
    HRESULT hr = GetClassObject(rclsid, dwClsContext, IID_IClassFactory, &factoryPointer);
    if (FAILED(hr)) return hr;
    // Guards against a module that reports success without giving a factory.
    if (factoryPointer == nullptr) return E_UNEXPECTED;
    auto* factory = static_cast<IClassFactory*>(factoryPointer);
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is needed for just this one object; its reference is given back whether or not
    // the creation worked.
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  } catch (...) {
    *ppv = nullptr;
    return kp::HResultFromCaughtException();
  }
}

HRESULT CoFreeUnusedLibraries() {
  try {
    Modules::Get().FreeUnused();
    return S_OK;
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}

std::string KpLastActivationError() { return lastError; }

// ---- Type-library keys ---------------------------------------------------

namespace {

// Lowercase hexadecimal without leading zeros, as type-library keys are named. Digits come lowest
// first and are put in front: 0x409 gives 9, then 09, then 409. The loop runs at least once, so 0
// gives "0" and not an empty key name.
std::u16string Hex(uint32_t number) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  do {
    out.insert(out.begin(), kDigits[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  return out;
}

// The automation marshaler, which stands for every dual interface.
constexpr GUID kAutomationProxyStub = {
    0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Creates or opens the key below HKCR, with any missing parents, and sets its default value and,
// if asked, one named value. The named value is not tried when the default one failed.
LSTATUS WriteKey(const std::u16string& path, std::u16string_view text,
                 const std::u16string* valueName = nullptr, std::u16string_view valueText = {}) {
  KeyHandle key;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  const auto set = [&](const OLECHAR* name, std::u16string_view value) {
    // A string_view need not end in a NUL, and REG_SZ data should include one. The copy provides
    // it, and the size counts it: two characters are stored as 6 bytes.
    std::u16string copy(value);
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(copy.c_str()),
                          static_cast<DWORD>((copy.size() + 1) * sizeof(OLECHAR)));
  };
  status = set(nullptr, text);
  if (status == ERROR_SUCCESS && valueName != nullptr) status = set(valueName->c_str(), valueText);
  return status;
}

}  // namespace

// Writes the library under TypeLib\{libid}\major.minor and then each interface under
// Interface\{iid}. The first failure stops the writing and is returned; keys written before it
// stay.
HRESULT KpWriteTypeLibKeys(const TypeLibKeys& keys) {
  try {
    const std::u16string libid = GuidText(keys.libid);
    // Both parts are hexadecimal, so version 1.10 is stored as 1.a. Writing, removal and lookup
    // must build this text alike or they miss each other's keys.
    const std::u16string version = Hex(keys.major) + u"." + Hex(keys.minor);
    const std::u16string base = u"TypeLib\\" + libid + u"\\" + version;
    LSTATUS status = WriteKey(base, keys.helpString);
    if (status == ERROR_SUCCESS)
      status = WriteKey(base + u"\\" + Hex(keys.lcid) + u"\\win32", keys.path);
    if (status == ERROR_SUCCESS) status = WriteKey(base + u"\\FLAGS", Hex(keys.flags));
    if (status == ERROR_SUCCESS) status = WriteKey(base + u"\\HELPDIR", keys.helpDir);
    const std::u16string proxyStub = GuidText(kAutomationProxyStub);
    const std::u16string versionName = u"Version";
    for (const auto& entry : keys.interfaces) {
      if (status != ERROR_SUCCESS) break;
      const std::u16string key = u"Interface\\" + GuidText(entry.iid);
      status = WriteKey(key, entry.name);
      if (status == ERROR_SUCCESS) status = WriteKey(key + u"\\ProxyStubClsid32", proxyStub);
      if (status == ERROR_SUCCESS) status = WriteKey(key + u"\\ProxyStubClsid", proxyStub);
      if (status == ERROR_SUCCESS)
        status = WriteKey(key + u"\\TypeLib", libid, &versionName, version);
    }
    return HRESULT_FROM_WIN32(status);
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}

// Undoes the writing in order: this version's tree, then the library key if nothing else is in it,
// then the interfaces. Keys already missing count as removed, so the call can be repeated.
HRESULT KpRemoveTypeLibKeys(const TypeLibKeys& keys) {
  try {
    const std::u16string libid = GuidText(keys.libid);
    const std::u16string libKey = u"TypeLib\\" + libid;
    const std::u16string version = Hex(keys.major) + u"." + Hex(keys.minor);
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, (libKey + u"\\" + version).c_str());
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    if (status == ERROR_SUCCESS) {
      KeyHandle key;
      status = RegOpenKeyExW(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, key.out());
      if (status == ERROR_SUCCESS) {
        DWORD subKeys = 0, values = 0;
        status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                  &values, nullptr, nullptr, nullptr, nullptr);
        // Other versions of the library live as subkeys beside this one, so the shared key goes
        // only when it holds neither subkeys nor values.
        if (status == ERROR_SUCCESS && subKeys == 0 && values == 0)
          status = RegDeleteKeyW(HKEY_CLASSES_ROOT, libKey.c_str());
      }
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    }
    for (const auto& entry : keys.interfaces) {
      if (status != ERROR_SUCCESS) break;
      const std::u16string key = u"Interface\\" + GuidText(entry.iid);
      // An interface another library has taken over since is left to it.
      const auto owner = ReadDefaultString(key + u"\\TypeLib");
      if (owner) {
        GUID ownerId{};
        // An interface whose TypeLib key is missing or holds no valid GUID has no other owner to
        // respect and is removed.
        if (CLSIDFromString(owner->c_str(), &ownerId) == S_OK && ownerId != keys.libid) continue;
      }
      status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    }
    return HRESULT_FROM_WIN32(status);
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}

// Finds the path registered for exactly this version. path is changed only when the answer is
// true; an exception counts as not found.
bool KpRegisteredTypeLibPath(const GUID& libid, uint16_t major, uint16_t minor, uint32_t lcid,
                             std::u16string& path) {
  try {
    const std::u16string version =
        u"TypeLib\\" + GuidText(libid) + u"\\" + Hex(major) + u"." + Hex(minor) + u"\\";
    // For locale 0x409 of version 1.0 this reads 1.0\409\win32 first, then 1.0\0\win32. With
    // locale 0 both would be the same key, so the second read is skipped.
    std::optional<std::u16string> found = ReadDefaultString(version + Hex(lcid) + u"\\win32");
    // The neutral locale serves any other, as loaders do.
    if (!found && lcid != 0) found = ReadDefaultString(version + u"0\\win32");
    if (!found) return false;
    path = std::move(*found);
    return true;
  } catch (...) {
    return false;
  }
}
