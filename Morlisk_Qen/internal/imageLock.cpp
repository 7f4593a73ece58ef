// When written values show in the image.
// SPDX-License-Identifier: MIT
#include "imageLock.h"

#include "Morlisk_Qen.h"

namespace qen
{

bool writeEntersImageNow(WriteMoment moment)
{
    // Built: whatever the flag says now. It may have been set since the write
    // was queued, and a value that entered at queueing is only entered again.
    return moment == WriteMoment::Built || PLC_driver.commFailed.load();
}

} // namespace qen
