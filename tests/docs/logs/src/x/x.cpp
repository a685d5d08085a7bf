#include "base/log.h"
TESSARIN_LOGGER("tessarin::x::listed")
TESSARIN_LOGGER("tessarin::x::unlisted")
