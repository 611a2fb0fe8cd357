/*
 * Allocates page-aligned buffers, advising huge pages for large ones, and releases them with
 * std::free.
 */
#include "LargeBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace images {

std::unique_ptr<LargeBuffer> LargeBuffer::allocate(qint64 size, bool zeroed)
{
    constexpr qint64 kHugePage = qint64(2) << 20;
    constexpr qint64 kPage = 4096;
    if (size < 0)
        return nullptr;
    // Sizes from 4 MiB up align to 2 MiB so the advice covers whole huge pages; the length is
    // rounded up to the alignment as aligned_alloc requires, and zero still gets one page.
    // Example: 5 MiB rounds to 6 MiB, while size() reports 5 MiB.
    const qint64 alignment = size >= 2 * kHugePage ? kHugePage : kPage;
    const qint64 rounded = (std::max<qint64>(size, 1) + alignment - 1) / alignment * alignment;
    void *bytes = std::aligned_alloc(size_t(alignment), size_t(rounded));
    if (!bytes)
        return nullptr;
    if (alignment == kHugePage)
        madvise(bytes, size_t(rounded), MADV_HUGEPAGE); // advice only: failure changes nothing
    if (zeroed)
        std::memset(bytes, 0, size_t(rounded));
    std::unique_ptr<LargeBuffer> buffer(new LargeBuffer);
    buffer->m_bytes = static_cast<uchar *>(bytes);
    buffer->m_size = size;
    return buffer;
}

LargeBuffer::~LargeBuffer()
{
    std::free(m_bytes);
}

} // namespace images
