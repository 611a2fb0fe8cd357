// PeerWriter.h: the sending half of every INDI peer stream: a client of the local
// server (Connection), a driver's stdin (DriverProcess) and a remote server we mirror
// (Mirror). A bounded queue of the peer's own items, kept within its DropPolicy by a
// SendBudget, and the writer loop that drains it into a send function.
//
// What stays with each peer: what an item is and how it becomes XML (its own switch
// over what it queues), its send function (a socket or a pipe, and what a failed send
// means), its drop policy and its log lines. The rest is here, once.
//
// DESIGN, threads:
// - push(), close(), discard(), takeDrops() and droppedTotal() come from any thread,
//   publishers under the bus lock among them. They take only this writer's mutex,
//   which is the innermost lock: nothing is called out while it is held, and the
//   policy it runs is a pure function.
// - run() is the peer's writer thread, called once; it returns after close(). It
//   calls the peer's write, send and report functions with no lock held, so a peer
//   that stops reading holds up only its own writer.
// - Items still waiting at the close are freed by the writer, outside the lock.
#pragma once

#include "Locking.h"
#include "SendBudget.h"
#include "Writer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace ostrax::wire {

template <typename Item>
class PeerWriter
{
public:
    // batchBytes: the pieces of elements written back to back are gathered into sends
    // of about this size, and what is gathered goes out as soon as nothing else waits.
    // 0 sends each piece as it comes.
    explicit PeerWriter(DropPolicy policy, size_t batchBytes = 0) : m_budget(policy), m_batchBytes(batchBytes) {}
    PeerWriter(const PeerWriter &) = delete;
    PeerWriter &operator=(const PeerWriter &) = delete;

    // Any thread; never blocks on the peer. Queue: the writer takes it in turn. Drop:
    // refused by the policy and counted (or the writer is closed: not counted).
    // Close: nothing was queued, and the caller is to give the peer up.
    Admission push(Item &&item, const Cost &cost)
    {
        core::Guard guard(m_mutex);
        if (m_closed)
            return Admission::Drop;
        const Admission admission = m_budget.admit(cost);
        if (admission != Admission::Queue)
            return admission;
        m_queue.emplace_back(std::move(item), cost); // built in place: publishers hold the bus lock
        m_wake.notify_one();
        return admission;
    }

    // Any thread. The writer ends after the element it is writing (a failing send
    // ends that one too) and nothing is queued any more.
    void close()
    {
        core::Guard guard(m_mutex);
        m_closed = true;
        m_wake.notify_all();
    }

    bool closed()
    {
        core::Guard guard(m_mutex);
        return m_closed;
    }

    // Any thread: everything waiting goes unsent (a mirror's session ended).
    void discard()
    {
        std::deque<Entry> gone;
        {
            core::Guard guard(m_mutex);
            gone.swap(m_queue);
            m_budget.clear();
        }
    }

    // Any thread: what the policy dropped since the last call.
    Drops takeDrops()
    {
        core::Guard guard(m_mutex);
        return m_budget.takeDrops();
    }

    Drops droppedTotal()
    {
        core::Guard guard(m_mutex);
        return m_budget.droppedTotal();
    }

    // The writer thread, until close(). Takes the items in their order and hands each
    // to write(Item &, const xml::PieceSink &), which turns it into XML through the
    // sink (or writes nothing). The sink passes the text to send(std::string_view),
    // which returns false when the peer can no longer be written to; the element is
    // then abandoned, and send itself decides what that means for the peer (closing
    // it, or marking it so that write skips what follows). report(const Drops &) is
    // told what the policy dropped whenever the writer takes an item after drops.
    // Returns the bytes (as the policy counts them) that were still waiting at the
    // close, by then freed.
    template <typename Write, typename Send, typename Report>
    uint64_t run(Write &&write, Send &&send, Report &&report)
    {
        std::string batch;
        batch.reserve(m_batchBytes);
        const auto flush = [&] {
            const bool sent = send(std::string_view(batch));
            batch.clear();
            return sent;
        };
        const xml::PieceSink sink = [&](std::string &&piece) {
            if (batch.empty() && piece.size() >= m_batchBytes) {
                if (!send(std::string_view(piece)))
                    throw Abandoned();
                return;
            }
            batch += piece;
            if (batch.size() >= m_batchBytes && !flush())
                throw Abandoned();
        };
        for (;;) {
            Item next;
            Drops drops;
            {
                core::Guard guard(m_mutex);
                if (m_queue.empty() && !batch.empty() && !m_closed) {
                    guard.unlock();
                    flush(); // a failed send has told the peer already
                    continue;
                }
                m_wake.wait(guard.native(), [&] { return m_closed || !m_queue.empty(); });
                if (m_closed)
                    break;
                next = std::move(m_queue.front().item);
                m_budget.release(m_queue.front().cost);
                m_queue.pop_front();
                drops = m_budget.takeDrops();
            }
            if (drops.any())
                report(drops);
            try {
                write(next, sink);
            } catch (const Abandoned &) {
                batch.clear();
            }
        }
        std::deque<Entry> rest;
        uint64_t waiting;
        {
            core::Guard guard(m_mutex);
            rest.swap(m_queue);
            waiting = m_budget.waiting().total();
            m_budget.clear();
        }
        return waiting; // rest is freed here, without the lock
    }

private:
    struct Entry
    {
        Item item;
        Cost cost;
    };
    // Thrown through the peer's write once a send failed, so the rest of a large
    // element is not encoded for nobody. Not a std::exception: a peer's own handlers
    // for those must let it pass.
    struct Abandoned
    {
    };

    std::mutex m_mutex;
    // Guarded by m_mutex.
    std::condition_variable m_wake;
    std::deque<Entry> m_queue;
    SendBudget m_budget;
    bool m_closed = false;

    const size_t m_batchBytes;
};

} // namespace ostrax::wire
