#include "wmv/WmvFileRecorder.h"

namespace kestrova {

WmvFileRecorder::WmvFileRecorder() = default;

WmvFileRecorder::~WmvFileRecorder() { StopWriting(); }

bool WmvFileRecorder::StartWriting() {
  if (!writer_ || Writing()) return false;
  const char16_t* name = outputFileName_ ? outputFileName_->c_str() : nullptr;
  if (FAILED(writer_->SetOutputFilename(name))) return false;
  return WmvWriterBase::StartWriting();
}

}  // namespace kestrova
