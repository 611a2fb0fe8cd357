// How much a connection may hold for a client that reads slower than the bus
// produces. A pure bookkeeping class: the connection asks it before queuing an event
// and tells it when the writer takes one off the queue.
//
// - BLOB updates are dropped while more than blobBound bytes wait. BLOB bytes waiting
//   thus stay below blobBound plus one frame.
// - The connection is closed once more than closeBound bytes wait. A frame counts at
//   most blobBound towards this, so one large frame accepted under the BLOB bound
//   never by itself costs a healthy client its connection; a client that stopped
//   reading reaches the bound with the rest of the traffic, which is never dropped.
// - Bytes being written at the moment no longer count: the writer took them.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ostrax::server {

class WriteBudget
{
public:
    static constexpr uint64_t kBlobBound = 64ull << 20;
    static constexpr uint64_t kCloseBound = 256ull << 20;

    enum class Verdict { Queue, Drop, Close };

    explicit WriteBudget(uint64_t blobBound = kBlobBound, uint64_t closeBound = kCloseBound)
        : m_blobBound(blobBound), m_closeBound(closeBound)
    {
    }

    // An event of `bytes` wire bytes is about to be queued; Queue means it was counted.
    Verdict admit(uint64_t bytes, bool isBlob)
    {
        if (isBlob && m_blobBytes + m_otherBytes > m_blobBound)
            return Verdict::Drop;
        if (isBlob)
            m_blobBytes += bytes;
        else
            m_otherBytes += bytes;
        return counted() > m_closeBound ? Verdict::Close : Verdict::Queue;
    }

    // The writer took an event admitted with these figures off the queue.
    void release(uint64_t bytes, bool isBlob)
    {
        uint64_t &pool = isBlob ? m_blobBytes : m_otherBytes;
        pool -= std::min(pool, bytes);
    }

    uint64_t waiting() const { return m_blobBytes + m_otherBytes; }

private:
    uint64_t counted() const { return m_otherBytes + std::min(m_blobBytes, m_blobBound); }

    uint64_t m_blobBound;
    uint64_t m_closeBound;
    uint64_t m_blobBytes = 0;
    uint64_t m_otherBytes = 0;
};

} // namespace ostrax::server
