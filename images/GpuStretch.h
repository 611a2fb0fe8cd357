// The OpenCL side of the stretch: the process-wide pipeline for the kernel "stretch" of
// metalLibrary() and the GPU buffers of one image. Callers on several threads may share
// the pipeline; its launches are serialised (a kernel's arguments are per kernel object).
#pragma once

#include "Stretch.h"

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace images {

// One image's GPU buffers, made once and reused by every later stretch of the image.
class GpuStretchBuffers
{
public:
    ~GpuStretchBuffers();
    GpuStretchBuffers(const GpuStretchBuffers &) = delete;
    GpuStretchBuffers &operator=(const GpuStretchBuffers &) = delete;

private:
    friend class StretchPipeline;
    GpuStretchBuffers() = default;
    cl_mem m_input = nullptr;  // over the source pixels
    cl_mem m_output = nullptr; // over the image's own output bytes
    cl_mem m_map = nullptr;    // the black/white map of the current stretch
    uchar *m_hostOutput = nullptr;
    qint64 m_outputBytes = 0;
};

class StretchPipeline
{
public:
    // The pipeline, made by the first call that finds metalDevice(), metalLibrary() and
    // its kernel "stretch"; null while any is missing, and a later call tries again.
    static StretchPipeline *shared();

    // Wraps `inputBytes` of source pixels and `output` (outputBytes) for the results; the
    // caller keeps both alive, and the pixels unchanged, as long as the buffers. Null on
    // failure.
    std::unique_ptr<GpuStretchBuffers> createBuffers(const uchar *pixels, qint64 inputBytes, uchar *output,
                                                     qint64 outputBytes);
    // Runs the kernel over the whole image and blocks until the output holds the result.
    // False when any OpenCL step fails: the processor must do the work.
    bool run(GpuStretchBuffers &buffers, const StretchInput &input);
    // How many stretches the GPU has completed in this process.
    quint64 completedRuns() const { return m_completedRuns.load(); }

private:
    StretchPipeline() = default;
    cl_context m_context = nullptr;
    cl_command_queue m_queue = nullptr;
    cl_kernel m_kernel = nullptr; // guarded by m_mutex: its arguments are shared state
    size_t m_executionWidth = 1;
    size_t m_maxThreads = 1;
    size_t m_maxItems[2] = {1, 1};
    bool m_cpuDevice = false;
    std::mutex m_mutex;
    std::atomic<quint64> m_completedRuns{0};
};

} // namespace images
