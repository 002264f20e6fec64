#include "control/ModuleRegistration.h"

#include <array>
#include <string>
#include <vector>

#include "control/VideoCaptureControl.h"
#include "kestrova/IVideoCapture.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Registrar.h"
#include "platform/com/Registry.h"
#include "platform/com/Resources.h"
#include "platform/com/TypeLibRegistration.h"
#include "platform/com/TypeLibrary.h"

namespace kestrova {
namespace {

// A registry script resource, as UTF-16 text (the resource is UTF-8).
HRESULT ReadScript(const std::string& path, uint32_t id, std::u16string& script) {
  std::vector<uint8_t> bytes;
  if (const HRESULT hr = KpReadModuleResource(path.c_str(), "REGISTRY", id, bytes); FAILED(hr))
    return hr;
  script =
      kp::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return S_OK;
}

HRESULT RunScript(const std::string& path, uint32_t id,
                  std::span<const RegistrarReplacement> replacements, bool register_) {
  std::u16string script;
  if (const HRESULT hr = ReadScript(path, id, script); FAILED(hr)) return hr;
  return register_ ? KpRegistrarRegister(script, replacements)
                   : KpRegistrarUnregister(script, replacements);
}

// The three steps, inside the caller's transaction.
HRESULT RunSteps(const std::string& path, bool register_) {
  const std::u16string module = kp::Utf8ToUtf16(path);
  const std::u16string appId = kp::Utf8ToUtf16(kp::FormatGuid(APPID_Kestrova));
  const std::u16string miscStatus =
      kp::Utf8ToUtf16(std::to_string(VideoCaptureControl::kMiscStatus));

  const std::array<RegistrarReplacement, 1> appIdNames = {{{u"APPID", appId}}};
  if (const HRESULT hr = RunScript(path, kAppIdScript, appIdNames, register_); FAILED(hr))
    return hr;
  const std::array<RegistrarReplacement, 3> classNames = {
      {{u"MODULE", module}, {u"APPID", appId}, {u"OLEMISC", miscStatus}}};
  if (const HRESULT hr = RunScript(path, kClassScript, classNames, register_); FAILED(hr))
    return hr;

  if (!register_) {
    const HRESULT hr = UnRegisterTypeLib(LIBID_KestrovaLib, 1, 0, 0x409, SYS_WIN32);
    return hr == TYPE_E_REGISTRYACCESS ? S_OK : hr;
  }
  kp::ComPtr<ITypeLib> library;
  if (const HRESULT hr = LoadTypeLib(module.c_str(), library.GetAddressOf()); FAILED(hr)) return hr;
  return RegisterTypeLib(library.Get(), module.c_str(), nullptr);
}

}  // namespace

HRESULT RegisterModule(bool register_) {
  // Recorded by the name its SONAME gives it where that link is there, so
  // that an upgrade of the installed library keeps the registration true.
  const std::string loaded = KpModulePathOf(reinterpret_cast<const void*>(&RegisterModule));
  if (loaded.empty()) return E_UNEXPECTED;
  const std::string path = KpStableModulePath(loaded);
  // One transaction: another process's registration or unregistration comes
  // wholly before or after this one, never between its keys, and a failed
  // one leaves the registry as it was.
  kp::RegistryTransaction transaction;
  if (const LSTATUS status = transaction.Begin(); status != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(status);
  if (const HRESULT hr = RunSteps(path, register_); FAILED(hr)) return hr;
  return HRESULT_FROM_WIN32(transaction.Commit());
}

}  // namespace kestrova
