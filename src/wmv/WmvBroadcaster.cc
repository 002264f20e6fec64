/*
 * Defines construction and destruction, which add nothing to WmvWriterBase's.
 */
#include "wmv/WmvBroadcaster.h"

namespace kestrova {

WmvBroadcaster::WmvBroadcaster() = default;
WmvBroadcaster::~WmvBroadcaster() = default;

}  // namespace kestrova
