// The peers' drop policies.
#include "DropPolicies.h"

#include <algorithm>

namespace ostrax::wire {

Admission clientDropPolicy(const Waiting &waiting, const Cost &next)
{
    const bool blob = next.traffic == Traffic::Droppable;
    // The test looks only at what already waits, not at this frame, so one frame of any size still
    // joins a queue that is at or below the bound.
    if (blob && waiting.total() > kClientBlobBound)
        return Admission::Drop;
    const uint64_t blobBytes = waiting.of(Traffic::Droppable) + (blob ? next.bytes : 0);
    const uint64_t otherBytes = waiting.total() - waiting.of(Traffic::Droppable) + (blob ? 0 : next.bytes);
    // Close counts BLOB bytes only up to kClientBlobBound: 200 MiB of other traffic plus 100 MiB
    // of BLOBs counts as 264 MiB, which is past 256, so the result is Close.
    return otherBytes + std::min(blobBytes, kClientBlobBound) > kClientCloseBound ? Admission::Close
                                                                                   : Admission::Queue;
}

Admission driverDropPolicy(const Waiting &waiting, const Cost &next)
{
    const uint64_t bytes = waiting.total() + next.bytes;
    if (next.traffic == Traffic::Droppable)
        return waiting.items >= kDriverMaxItems || bytes > kDriverSnoopBound ? Admission::Drop : Admission::Queue;
    // An empty queue always takes a request, and this policy never returns Close.
    if (waiting.items > 0 && (waiting.items >= kDriverMaxItems || bytes > kDriverBound))
        return Admission::Drop;
    return Admission::Queue;
}

Admission remoteServerDropPolicy(const Waiting &waiting, const Cost &next)
{
    // Only Request is ever dropped here; Kept and Droppable items always queue.
    if (next.traffic == Traffic::Request && waiting.items > 0 && waiting.total() + next.bytes > kRemoteServerBound)
        return Admission::Drop;
    return Admission::Queue;
}

} // namespace ostrax::wire
