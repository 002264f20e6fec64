#include "platform/media/MediaWriter.h"

#include <new>

#include "platform/com/ComPtr.h"
#include "platform/media/InputMediaProps.h"
#include "platform/media/ProfileObject.h"

namespace kp::media {
namespace {

HRESULT HResultOfCaught() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

std::span<const InterfaceEntry> MediaWriter::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<MediaWriter, IWMWriter>(IID_IWMWriter),
  };
  return table;
}

HRESULT MediaWriter::SetProfile(IWMProfile* pProfile) try {
  if (pProfile == nullptr) return E_POINTER;
  void* found = nullptr;
  if (FAILED(pProfile->QueryInterface(IID_KpProfileObject, &found)) || found == nullptr)
    return E_INVALIDARG;
  const ComPtr<ProfileObject> profile = ComPtr<ProfileObject>::Adopt(
      static_cast<ProfileObject*>(found));
  std::vector<Input> inputs;
  for (const ProfileInput& input : profile->Description().inputs)
    inputs.push_back({input, MediaTypeBlock::DefaultFor(input)});
  inputs_ = std::move(inputs);
  profileSet_ = true;
  return S_OK;
} catch (...) {
  return HResultOfCaught();
}

HRESULT MediaWriter::GetInputCount(DWORD* pcInputs) {
  if (pcInputs == nullptr) return E_POINTER;
  *pcInputs = 0;
  if (!profileSet_) return E_UNEXPECTED;
  *pcInputs = static_cast<DWORD>(inputs_.size());
  return S_OK;
}

HRESULT MediaWriter::GetInputProps(DWORD dwInputNum, IWMInputMediaProps** ppInput) try {
  if (ppInput == nullptr) return E_POINTER;
  *ppInput = nullptr;
  if (!profileSet_) return E_UNEXPECTED;
  if (dwInputNum >= inputs_.size()) return E_INVALIDARG;
  const Input& input = inputs_[dwInputNum];
  *ppInput = new InputMediaProps(input.profile.name, input.profile.kind, input.type);
  return S_OK;
} catch (...) {
  return HResultOfCaught();
}

HRESULT MediaWriter::SetInputProps(DWORD dwInputNum, IWMInputMediaProps* pInput) try {
  if (pInput == nullptr) return E_POINTER;
  if (!profileSet_) return E_UNEXPECTED;
  if (dwInputNum >= inputs_.size()) return E_INVALIDARG;
  // The properties may come from anywhere: their media type is read through
  // the interface and checked like any caller's.
  DWORD size = 0;
  HRESULT hr = pInput->GetMediaType(nullptr, &size);
  if (FAILED(hr)) return hr;
  if (size < sizeof(WM_MEDIA_TYPE) || size > sizeof(WM_MEDIA_TYPE) + 64 * 1024)
    return E_INVALIDARG;
  std::vector<uint64_t> buffer((size + 7) / 8);
  auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
  hr = pInput->GetMediaType(type, &size);
  if (FAILED(hr)) return hr;
  const auto* bytes = reinterpret_cast<const BYTE*>(buffer.data());
  const auto* end = bytes + buffer.size() * 8;
  if (type->cbFormat > 0 &&
      (type->pbFormat < bytes || type->pbFormat > end || type->cbFormat > end - type->pbFormat))
    return E_INVALIDARG;
  std::optional<MediaTypeBlock> copy = MediaTypeBlock::CopyOf(*type);
  Input& input = inputs_[dwInputNum];
  if (!copy || !copy->AcceptableFor(input.profile.kind)) return E_INVALIDARG;
  input.type = std::move(*copy);
  return S_OK;
} catch (...) {
  return HResultOfCaught();
}

// Encoding comes with the writer's next stage; until then nothing is written.
HRESULT MediaWriter::SetOutputFilename(const WCHAR*) { return E_NOTIMPL; }
HRESULT MediaWriter::BeginWriting() { return E_NOTIMPL; }
HRESULT MediaWriter::EndWriting() { return E_NOTIMPL; }

HRESULT MediaWriter::AllocateSample(DWORD, INSSBuffer** ppSample) {
  if (ppSample == nullptr) return E_POINTER;
  *ppSample = nullptr;
  return E_NOTIMPL;
}

HRESULT MediaWriter::WriteSample(DWORD, QWORD, DWORD, INSSBuffer*) { return E_NOTIMPL; }

}  // namespace kp::media

extern "C" KP_API HRESULT WMCreateWriter(IUnknown*, IWMWriter** ppWriter) {
  if (ppWriter == nullptr) return E_POINTER;
  *ppWriter = new (std::nothrow) kp::media::MediaWriter();
  return *ppWriter != nullptr ? S_OK : E_OUTOFMEMORY;
}
