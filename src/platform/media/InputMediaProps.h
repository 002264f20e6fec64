// IWMInputMediaProps: a copy of one writer input's media type, made by
// IWMWriter::GetInputProps. SetMediaType changes the copy only, and takes
// only a media type the input's kind accepts (MediaTypeBlock::AcceptableFor);
// IWMWriter::SetInputProps hands it back to the writer.
#pragma once

#include <span>
#include <string>

#include "platform/com/ComObject.h"
#include "platform/media/MediaTypeBlock.h"

namespace kp::media {

class InputMediaProps final : public ComObject<InputMediaProps, IWMInputMediaProps> {
 public:
  InputMediaProps(std::u16string name, InputKind kind, MediaTypeBlock type);
  static std::span<const InterfaceEntry> InterfaceTable();

  HRESULT STDMETHODCALLTYPE GetType(GUID* pguidType) override;
  HRESULT STDMETHODCALLTYPE GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcbType) override;
  HRESULT STDMETHODCALLTYPE SetMediaType(WM_MEDIA_TYPE* pType) override;
  HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* pwszName, WORD* pcchName) override;
  HRESULT STDMETHODCALLTYPE GetGroupName(WCHAR* pwszName, WORD* pcchName) override;

 private:
  const std::u16string name_;
  const InputKind kind_;
  MediaTypeBlock type_;
};

}  // namespace kp::media
