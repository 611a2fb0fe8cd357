// The record one in-process client reads: framework-owned, at one address from its
// define to its delete, then readable for the grace period. Its values point into
// shared snapshot data (text strings, BLOB buffers), so a frame is not copied per
// client. Only the client's delivery thread changes it, immediately before the
// matching callback; values the change replaced are returned to the caller, who
// drops them after the callback has returned.
#pragma once

#include "Snapshot.h"

#include <memory>
#include <vector>

namespace ostrax::core {

class ViewRecord
{
public:
    // A record holding the snapshot. NULL-free: throws std::bad_alloc when short.
    explicit ViewRecord(const Snapshot &snapshot);
    ViewRecord(const ViewRecord &) = delete;
    ViewRecord &operator=(const ViewRecord &) = delete;

    ostrax_property *record() { return m_record.get(); }

    // Delivery thread only. Same type and item names in the same order as snapshot.
    bool hasItemSet(const Snapshot &snapshot) const;

    // Delivery thread only. Applies a snapshot with the same item set. definition:
    // labels, hints, groups and number limits change too (a re-definition).
    // Replaced text and BLOB buffers are appended to released.
    void apply(const Snapshot &snapshot, bool definition,
               std::vector<std::shared_ptr<const void>> &released);

private:
    RecordPtr m_record;
    std::vector<std::shared_ptr<const std::string>> m_texts; // per item: what text.value points into
    std::vector<std::shared_ptr<const Buffer>> m_blobs;      // per item: what blob.value points into
};

} // namespace ostrax::core
