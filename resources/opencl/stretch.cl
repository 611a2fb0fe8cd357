// Replaced by the image display's stretch kernel.
__kernel void stretch(__global const float *input, __global uchar *output) { }
