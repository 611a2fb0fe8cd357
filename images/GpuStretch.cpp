#include "GpuStretch.h"

#include "AppValues.h"
#include "Gpu.h"
#include "ImageLog.h"

#include <algorithm>
#include <vector>

namespace images {

GpuStretchBuffers::~GpuStretchBuffers()
{
    for (cl_mem buffer : {m_input, m_output, m_map})
        if (buffer)
            clReleaseMemObject(buffer);
}

StretchPipeline *StretchPipeline::shared()
{
    static std::mutex mutex;
    // Intentionally leaked, like the device: pool threads may still stretch at exit.
    static StretchPipeline *pipeline = nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    if (pipeline)
        return pipeline;
    platform::GpuDevice *device = metalDevice();
    platform::GpuLibrary *library = metalLibrary();
    if (!device || !library)
        return nullptr;
    cl_kernel kernel = library->createKernel("stretch");
    if (!kernel) {
        images::warn("GPU: the library has no kernel \"stretch\"");
        return nullptr;
    }
    cl_int status = CL_SUCCESS;
    cl_command_queue queue = clCreateCommandQueue(device->context(), device->device(), 0, &status);
    if (!queue) {
        images::warn("GPU: no command queue (%d)", status);
        clReleaseKernel(kernel);
        return nullptr;
    }
    auto *made = new StretchPipeline;
    made->m_context = device->context();
    made->m_queue = queue;
    made->m_kernel = kernel;
    size_t maxThreads = 1, executionWidth = 1;
    clGetKernelWorkGroupInfo(kernel, device->device(), CL_KERNEL_WORK_GROUP_SIZE, sizeof maxThreads, &maxThreads,
                             nullptr);
    clGetKernelWorkGroupInfo(kernel, device->device(), CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                             sizeof executionWidth, &executionWidth, nullptr);
    cl_uint dimensions = 0;
    clGetDeviceInfo(device->device(), CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof dimensions, &dimensions, nullptr);
    std::vector<size_t> itemSizes(std::max<cl_uint>(dimensions, 2), 1);
    clGetDeviceInfo(device->device(), CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(size_t) * dimensions,
                    itemSizes.data(), nullptr);
    made->m_maxThreads = std::max<size_t>(maxThreads, 1);
    made->m_executionWidth = std::max<size_t>(executionWidth, 1);
    made->m_maxItems[0] = std::max<size_t>(itemSizes[0], 1);
    made->m_maxItems[1] = std::max<size_t>(itemSizes[1], 1);
    cl_device_type type = 0;
    clGetDeviceInfo(device->device(), CL_DEVICE_TYPE, sizeof type, &type, nullptr);
    made->m_cpuDevice = (type & CL_DEVICE_TYPE_CPU) != 0;
    pipeline = made;
    return pipeline;
}

std::unique_ptr<GpuStretchBuffers> StretchPipeline::createBuffers(const uchar *pixels, qint64 inputBytes,
                                                                  uchar *output, qint64 outputBytes)
{
    std::unique_ptr<GpuStretchBuffers> buffers(new GpuStretchBuffers);
    cl_int status = CL_SUCCESS;
    // The bitmap's pixels never change and outlive the buffers, so the device may use
    // them where they are (PoCL does; a GPU driver copies them into its own memory).
    // Pixels at an odd address are copied: the kernel reads 16-bit samples whole.
    const bool aligned = reinterpret_cast<quintptr>(pixels) % 8 == 0;
    buffers->m_input = clCreateBuffer(m_context, CL_MEM_READ_ONLY | (aligned ? CL_MEM_USE_HOST_PTR : CL_MEM_COPY_HOST_PTR),
                                      size_t(inputBytes), const_cast<uchar *>(pixels), &status);
    if (buffers->m_input)
        buffers->m_output = clCreateBuffer(m_context, CL_MEM_WRITE_ONLY | CL_MEM_USE_HOST_PTR, size_t(outputBytes),
                                           output, &status);
    if (buffers->m_output)
        buffers->m_map = clCreateBuffer(m_context, CL_MEM_READ_ONLY, 65536, nullptr, &status);
    if (!buffers->m_map) {
        images::warn("GPU: no buffers for %lld bytes of pixels (%d)", inputBytes, status);
        return nullptr;
    }
    buffers->m_hostOutput = output;
    buffers->m_outputBytes = outputBytes;
    return buffers;
}

bool StretchPipeline::run(GpuStretchBuffers &buffers, const StretchInput &in)
{
    const int maxSample = maxSampleOf(in.bitsPerPixel);
    std::vector<uchar> table(size_t(maxSample) + 1);
    fillMapTable(in.blackPoint, in.whitePoint, maxSample, table.data());

    const cl_long bitsPerPixel = in.bitsPerPixel;
    const cl_uchar highlight = in.highlightOverexposure ? 1 : 0;
    const cl_long black = in.blackPoint, white = in.whitePoint, debayer = in.debayer;
    const cl_long width = in.width, height = in.height;
    const cl_long offset = colourByteOffset(in.bitsPerPixel, in.alphaFirst);

    // One thread per pixel in groups of tw × th: on a GPU tw is the execution width (or
    // the image width when narrower) and th as many rows as a group holds. A CPU device
    // (PoCL) runs a group as loops on one core, so there a group is a run of one row:
    // narrow tall groups would have cores write into the same cache lines. OpenCL 1.2
    // needs whole groups, so the grid is rounded up and the kernel skips the extra items.
    const size_t rowRun = m_cpuDevice ? std::min<size_t>(m_maxThreads, 1024) : m_executionWidth;
    const size_t tw = std::max<size_t>(1, std::min({size_t(in.width), rowRun, m_maxItems[0]}));
    const size_t th = m_cpuDevice ? 1 : std::max<size_t>(1, std::min({size_t(in.height), m_maxThreads / tw, m_maxItems[1]}));
    const size_t local[2] = {tw, th};
    const size_t global[2] = {(size_t(in.width) + tw - 1) / tw * tw, (size_t(in.height) + th - 1) / th * th};

    const std::lock_guard<std::mutex> lock(m_mutex);
    cl_int status = clEnqueueWriteBuffer(m_queue, buffers.m_map, CL_TRUE, 0, table.size(), table.data(), 0,
                                         nullptr, nullptr);
    const auto arg = [this, &status](cl_uint index, size_t size, const void *value) {
        if (status == CL_SUCCESS)
            status = clSetKernelArg(m_kernel, index, size, value);
    };
    arg(0, sizeof(cl_mem), &buffers.m_input);
    arg(1, sizeof(cl_mem), &buffers.m_output);
    arg(2, sizeof bitsPerPixel, &bitsPerPixel);
    arg(3, sizeof highlight, &highlight);
    arg(4, sizeof black, &black);
    arg(5, sizeof white, &white);
    arg(6, sizeof debayer, &debayer);
    arg(7, sizeof width, &width);
    arg(8, sizeof height, &height);
    arg(9, sizeof offset, &offset);
    arg(10, sizeof(cl_mem), &buffers.m_map);
    if (status == CL_SUCCESS)
        status = clEnqueueNDRangeKernel(m_queue, m_kernel, 2, nullptr, global, local, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        images::warn("GPU: the stretch kernel did not start (%d)", status);
        return false;
    }
    // Mapping brings the results into the image's own output bytes (no copy where the
    // device shares host memory, as PoCL's does).
    void *mapped = clEnqueueMapBuffer(m_queue, buffers.m_output, CL_TRUE, CL_MAP_READ, 0,
                                      size_t(buffers.m_outputBytes), 0, nullptr, nullptr, &status);
    if (!mapped) {
        images::warn("GPU: the stretch results cannot be read (%d)", status);
        clFinish(m_queue);
        return false;
    }
    status = clEnqueueUnmapMemObject(m_queue, buffers.m_output, mapped, 0, nullptr, nullptr);
    if (status == CL_SUCCESS)
        status = clFinish(m_queue);
    if (status != CL_SUCCESS)
        return false;
    ++m_completedRuns;
    return true;
}

} // namespace images
