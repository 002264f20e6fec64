/*
 * Names the output file on the platform writer, then starts as WmvWriterBase does; a refused name
 * ends the start with its error kept in startFailure_.
 */
#include "wmv/WmvFileRecorder.h"

namespace kestrova {

WmvFileRecorder::WmvFileRecorder() = default;

WmvFileRecorder::~WmvFileRecorder() { StopWriting(); }

bool WmvFileRecorder::StartWriting() {
  // Reset here too, since the early returns below never reach the base's own reset.
  startFailure_ = E_FAIL;
  startRefusal_ = nullptr;
  if (!writer_ || Writing()) return false;
  const char16_t* name = outputFileName_ ? outputFileName_->c_str() : nullptr;
  if (const HRESULT named = writer_->SetOutputFilename(name); FAILED(named)) {
    startFailure_ = named;
    return false;
  }
  return WmvWriterBase::StartWriting();
}

}  // namespace kestrova
