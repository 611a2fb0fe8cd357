// Pixel buffers of whole frames (tens of megabytes). Each fresh buffer is otherwise
// filled in 4 KiB page faults, which costs as much as decoding on some machines; large
// ones ask the kernel for transparent huge pages instead.
#pragma once

#include <QtGlobal>

#include <memory>

namespace images {

class LargeBuffer
{
public:
    // Null when the memory cannot be had. The bytes are zero-filled when `zeroed`.
    static std::unique_ptr<LargeBuffer> allocate(qint64 size, bool zeroed);
    ~LargeBuffer();
    LargeBuffer(const LargeBuffer &) = delete;
    LargeBuffer &operator=(const LargeBuffer &) = delete;

    uchar *data() const { return m_bytes; }
    qint64 size() const { return m_size; }

private:
    LargeBuffer() = default;
    uchar *m_bytes = nullptr;
    qint64 m_size = 0;
};

} // namespace images
