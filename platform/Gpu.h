// OpenCL stands in for the GPU device and its compiled kernel library. Nothing here
// knows what the kernels compute; the image code builds and runs them.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <QByteArray>
#include <QString>

#include <memory>

namespace platform {

// One OpenCL device with its own context and in-order command queue.
// Thread-safe to use from several threads (OpenCL 1.2 API calls are), except that a
// cl_kernel's arguments must not be set from two threads at once: create a kernel
// per use, or guard it.
class GpuDevice
{
public:
    // Prefers a GPU; otherwise takes the first device of any type (PoCL's CPU device on
    // machines without a GPU driver). Null when no OpenCL platform or device exists.
    static std::unique_ptr<GpuDevice> createDefault();
    ~GpuDevice();

    GpuDevice(const GpuDevice &) = delete;
    GpuDevice &operator=(const GpuDevice &) = delete;

    cl_device_id device() const { return m_device; }
    cl_context context() const { return m_context; }
    cl_command_queue queue() const { return m_queue; }
    QString name() const { return m_name; } // e.g. "pthread-skylake-avx512-AMD EPYC"

private:
    GpuDevice() = default;
    cl_device_id m_device = nullptr;
    cl_context m_context = nullptr;
    cl_command_queue m_queue = nullptr;
    QString m_name;
};

// A program built from OpenCL C source for one device.
class GpuLibrary
{
public:
    // Null on failure, with the build log in *error when given.
    static std::unique_ptr<GpuLibrary> build(const GpuDevice &device, const QByteArray &source,
                                             QString *error = nullptr);
    ~GpuLibrary();

    GpuLibrary(const GpuLibrary &) = delete;
    GpuLibrary &operator=(const GpuLibrary &) = delete;

    cl_program program() const { return m_program; }
    // A new kernel object (caller releases it with clReleaseKernel); null if absent.
    cl_kernel createKernel(const char *name) const;

private:
    GpuLibrary() = default;
    cl_program m_program = nullptr;
};

} // namespace platform
