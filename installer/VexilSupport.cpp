// Exports of the installer support library, called by the installer in its own order.

#include "common/Logging.h"
