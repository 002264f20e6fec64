// A type library's binary form, fuzzed: every input is a blob as a module's
// TYPELIB resource or a library file would hold it. A blob that parses must
// serialize back to the same bytes and make a library whose every type,
// function, name and help string can be read; one that does not parse must
// leave the description it was given untouched. Anything else aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/TypeLibrary.h"

namespace {

void WalkType(ITypeInfo* info) {
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes))) std::abort();
  for (UINT f = 0; f < attributes->cFuncs; ++f) {
    FUNCDESC* function = nullptr;
    if (FAILED(info->GetFuncDesc(f, &function))) std::abort();
    BSTR names[16] = {};
    UINT got = 0;
    info->GetNames(function->memid, names, 16, &got);
    for (UINT k = 0; k < got; ++k) SysFreeString(names[k]);
    BSTR help = nullptr;
    info->GetDocumentation(function->memid, nullptr, &help, nullptr, nullptr);
    SysFreeString(help);
    info->ReleaseFuncDesc(function);
  }
  for (UINT i = 0; i < attributes->cImplTypes; ++i) {
    HREFTYPE reference = 0;
    kp::ComPtr<ITypeInfo> implemented;
    if (SUCCEEDED(info->GetRefTypeOfImplType(i, &reference)))
      info->GetRefTypeInfo(reference, implemented.GetAddressOf());
  }
  info->ReleaseTypeAttr(attributes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  kp::TypeLibDescription description;
  description.name = u"untouched";
  if (FAILED(kp::ParseTypeLib(bytes, description))) {
    if (description.name != u"untouched") std::abort();
    return 0;
  }
  if (kp::SerializeTypeLib(description) != std::vector<uint8_t>(bytes.begin(), bytes.end()))
    std::abort();
  kp::ComPtr<ITypeLib> library;
  if (FAILED(kp::CreateTypeLibFromDescription(description, library.GetAddressOf()))) std::abort();
  const UINT count = library->GetTypeInfoCount();
  for (UINT t = 0; t < count; ++t) {
    kp::ComPtr<ITypeInfo> info;
    if (FAILED(library->GetTypeInfo(t, info.GetAddressOf()))) std::abort();
    WalkType(info.Get());
  }
  return 0;
}
