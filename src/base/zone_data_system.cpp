// Linux reads the system's compiled zone files; there is nothing to prepare.
#include "base/zone_data.h"

namespace base {

void PrepareZoneData() {}

}  // namespace base
