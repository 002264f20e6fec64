/*
 * Adds no steps of its own to WmvWriterBase's construction and destruction.
 */
#include "wmv/WmvFileRecorder.h"

namespace kestrova {

WmvFileRecorder::WmvFileRecorder() = default;
WmvFileRecorder::~WmvFileRecorder() = default;

}  // namespace kestrova
