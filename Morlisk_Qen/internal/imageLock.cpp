// The host threads' queue for the image lock, and when written values show.
#include "imageLock.h"

#include "Morlisk_Qen.h"

#include <QMutex>

namespace qen
{

QMutex hostImageQueue;

bool writeEntersImageNow(WriteMoment moment)
{
    const bool failed = PLC_driver.commFailed.load();
    return moment == WriteMoment::Queued ? failed : !failed;
}

} // namespace qen
