// IWMWriter: the writer's input side. SetProfile gives it the profile's
// inputs with their default media types (WindowsMedia.h); GetInputProps
// hands out a copy of an input's media type, SetInputProps takes one back
// when the input's kind accepts it. Writing (output file, begin and end,
// samples) is not built yet: those calls answer E_NOTIMPL.
#pragma once

#include <span>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/media/MediaTypeBlock.h"

namespace kp::media {

class MediaWriter final : public ComObject<MediaWriter, IWMWriter> {
 public:
  static std::span<const InterfaceEntry> InterfaceTable();

  HRESULT STDMETHODCALLTYPE SetProfile(IWMProfile* pProfile) override;
  HRESULT STDMETHODCALLTYPE SetOutputFilename(const WCHAR* pwszFilename) override;
  HRESULT STDMETHODCALLTYPE GetInputCount(DWORD* pcInputs) override;
  HRESULT STDMETHODCALLTYPE GetInputProps(DWORD dwInputNum, IWMInputMediaProps** ppInput) override;
  HRESULT STDMETHODCALLTYPE SetInputProps(DWORD dwInputNum, IWMInputMediaProps* pInput) override;
  HRESULT STDMETHODCALLTYPE BeginWriting() override;
  HRESULT STDMETHODCALLTYPE EndWriting() override;
  HRESULT STDMETHODCALLTYPE AllocateSample(DWORD dwSampleSize, INSSBuffer** ppSample) override;
  HRESULT STDMETHODCALLTYPE WriteSample(DWORD dwInputNum, QWORD cnsSampleTime, DWORD dwFlags,
                                        INSSBuffer* pSample) override;

 private:
  struct Input {
    ProfileInput profile;
    MediaTypeBlock type;
  };

  bool profileSet_ = false;
  std::vector<Input> inputs_;
};

}  // namespace kp::media
