// The binary types of the component interface. They are defined once, in the public
// header kestrova/Types.h, which a host includes as it is installed; the
// platform reaches it by its place in the tree, so that its own code needs
// no other include path.
#pragma once

#include "../../../include/kestrova/Types.h"
