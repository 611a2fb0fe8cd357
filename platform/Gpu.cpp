/*
 * Sets up OpenCL and compiles programs for it. createDefault lists the platforms, takes the first
 * GPU device it finds (or else the first device of any type), and creates a context and an
 * in-order command queue on that device, which it then owns. GpuLibrary::build compiles OpenCL C
 * source in that device's context and collects the compiler log on failure, and createKernel hands
 * out kernels from the built program. Both factories return null, not a half-built object, and
 * release whatever they had already created.
 */
#include "Gpu.h"

#include <vector>

namespace platform {

namespace {

QString deviceName(cl_device_id device)
{
    // Asks twice: once for the size, then for the text; the size counts the trailing NUL, so
    // fromUtf8(constData()) stops there.
    size_t size = 0;
    // A failed query or a zero size gives an empty name.
    if (clGetDeviceInfo(device, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0)
        return {};
    QByteArray name(int(size), '\0');
    clGetDeviceInfo(device, CL_DEVICE_NAME, size, name.data(), nullptr);
    return QString::fromUtf8(name.constData());
}

// First device of the given type over all platforms.
cl_device_id firstDevice(const std::vector<cl_platform_id> &platforms, cl_device_type type)
{
    for (cl_platform_id platform : platforms) {
        cl_device_id device = nullptr;
        cl_uint count = 0;
        // Asks for at most one device; count reports how many match, but device holds only the
        // first, and a platform without that type fails here and is skipped.
        if (clGetDeviceIDs(platform, type, 1, &device, &count) == CL_SUCCESS && count > 0)
            return device;
    }
    return nullptr;
}

} // namespace

std::unique_ptr<GpuDevice> GpuDevice::createDefault()
{
    cl_uint platformCount = 0;
    if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0)
        return nullptr;
    std::vector<cl_platform_id> platforms(platformCount);
    if (clGetPlatformIDs(platformCount, platforms.data(), nullptr) != CL_SUCCESS)
        return nullptr;

    // Every platform is searched for a GPU before the fallback, so a GPU on the second platform
    // wins over a CPU device on the first.
    cl_device_id device = firstDevice(platforms, CL_DEVICE_TYPE_GPU);
    if (!device)
        device = firstDevice(platforms, CL_DEVICE_TYPE_ALL);
    if (!device)
        return nullptr;

    cl_int error = CL_SUCCESS;
    cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &error);
    if (!context)
        return nullptr;
    // Properties 0 gives an in-order queue without profiling; on failure the context is released
    // here because no GpuDevice owns it yet.
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &error);
    if (!queue) {
        clReleaseContext(context);
        return nullptr;
    }
    std::unique_ptr<GpuDevice> result(new GpuDevice);
    result->m_device = device;
    result->m_context = context;
    result->m_queue = queue;
    result->m_name = deviceName(device);
    return result;
}

GpuDevice::~GpuDevice()
{
    if (m_queue)
        clReleaseCommandQueue(m_queue);
    if (m_context)
        clReleaseContext(m_context);
}

std::unique_ptr<GpuLibrary> GpuLibrary::build(const GpuDevice &device, const QByteArray &source,
                                              QString *error)
{
    const char *text = source.constData();
    // The length is passed explicitly, so the source need not end in a NUL.
    const size_t length = size_t(source.size());
    cl_int status = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(device.context(), 1, &text, &length, &status);
    if (!program) {
        if (error)
            *error = QStringLiteral("clCreateProgramWithSource failed (%1)").arg(status);
        return nullptr;
    }
    cl_device_id id = device.device();
    // Always compiles as OpenCL C 1.2, whatever the device would choose by default.
    status = clBuildProgram(program, 1, &id, "-cl-std=CL1.2", nullptr, nullptr);
    if (status != CL_SUCCESS) {
        if (error) {
            size_t size = 0;
            // The log is fetched only when the caller asked for an error text, with the same
            // size-then-fill pattern, and is trimmed before use.
            clGetProgramBuildInfo(program, id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
            QByteArray log(int(size), '\0');
            clGetProgramBuildInfo(program, id, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
            *error = QStringLiteral("clBuildProgram failed (%1): %2")
                         .arg(status)
                         .arg(QString::fromUtf8(log.constData()).trimmed());
        }
        // Released here because on failure no GpuLibrary takes ownership.
        clReleaseProgram(program);
        return nullptr;
    }
    std::unique_ptr<GpuLibrary> result(new GpuLibrary);
    result->m_program = program;
    return result;
}

GpuLibrary::~GpuLibrary()
{
    if (m_program)
        clReleaseProgram(m_program);
}

cl_kernel GpuLibrary::createKernel(const char *name) const
{
    cl_int status = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(m_program, name, &status);
    // Null on any failure; on success the caller owns the kernel.
    return status == CL_SUCCESS ? kernel : nullptr;
}

} // namespace platform
