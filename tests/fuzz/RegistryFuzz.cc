// The registry file and the registry scripts, fuzzed. The first byte of an
// input picks the part:
//   even: the rest is a registry file. It is read through the registry's
//         calls (every key and value, recursively); whether it was one or
//         not, a write is then tried, and a file that was refused must be
//         left byte for byte as it was and its refusal must say why, naming
//         the file.
//   odd:  the rest is a registry script, run in an empty scratch registry.
//         A script that does not read must have written nothing; one that
//         is taken is first run in a transaction that is rolled back, which
//         must leave nothing either; a registry failure midway must leave
//         nothing; one that is taken must be removable again by
//         unregistering it.
// Anything else aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/com/Automation.h"
#include "platform/com/Registrar.h"
#include "platform/com/Registry.h"

namespace {

const std::string& Scratch() {
  static const std::string path = [] {
    char pattern[] = "/tmp/kestrova-registry-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern) + "/registry";
  }();
  return path;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Walk(HKEY key, int depth) {
  if (depth > 64) return;
  for (DWORD i = 0; i < 4096; ++i) {
    OLECHAR name[256];
    DWORD length = 256;
    BYTE data[512];
    DWORD bytes = sizeof data;
    DWORD type = 0;
    const LSTATUS value = RegEnumValueW(key, i, name, &length, nullptr, &type, data, &bytes);
    if (value != ERROR_SUCCESS && value != ERROR_MORE_DATA) break;
  }
  for (DWORD i = 0; i < 4096; ++i) {
    OLECHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
      Walk(child, depth + 1);
      RegCloseKey(child);
    }
  }
}

void FuzzFile(std::string_view text) {
  const std::string& path = Scratch();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  KpSetRegistryPath(path.c_str());
  HKEY root = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &root);
  Walk(HKEY_CLASSES_ROOT, 0);
  if (root != nullptr) RegCloseKey(root);
  HKEY made = nullptr;
  const LSTATUS created = RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Fuzz\\Key", 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &made, nullptr);
  if (made != nullptr) RegCloseKey(made);
  if (created == ERROR_BADDB) {
    if (FileText(path) != text) std::abort();  // a refused file was written
    // The refusal says which file, and where in it when it is a line.
    if (!std::string_view(KpLastRegistryError()).starts_with(path + ":")) std::abort();
  }
  (void)opened;
}

void FuzzScript(std::string_view text) {
  const std::string& path = Scratch();
  std::remove(path.c_str());
  KpSetRegistryPath(path.c_str());
  const std::u16string script = kp::Utf8ToUtf16(text);
  const RegistrarReplacement names[] = {{u"MODULE", u"/m.so"}, {u"APPID", u"{A}"}};
  // Run inside a transaction that is then rolled back, it leaves nothing.
  if (KpRegistryBeginTransaction() != ERROR_SUCCESS) std::abort();
  (void)KpRegistrarRegister(script, names);
  KpRegistryRollbackTransaction();
  if (!FileText(path).empty()) std::abort();
  const HRESULT registered = KpRegistrarRegister(script, names);
  if (registered == DISP_E_EXCEPTION) {
    // A script that does not read is refused before anything is written.
    if (!FileText(path).empty()) std::abort();
    return;
  }
  if (FAILED(registered)) {
    // The registry refused a step: the script's transaction leaves nothing.
    if (!FileText(path).empty()) std::abort();
    return;
  }
  if (FAILED(KpRegistrarUnregister(script, names))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    FuzzFile(rest);
  } else {
    FuzzScript(rest);
  }
  return 0;
}
