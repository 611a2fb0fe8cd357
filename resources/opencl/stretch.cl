// The image stretch on the GPU: one work-item per output pixel, computing exactly what
// the processor path (images/Stretch.cpp) computes. The linear black/white map comes in
// as a table built on the host by that same code, so both paths share one definition.
//
// Arguments: 0 input pixels, 1 output RGB bytes, 2 bits per pixel, 3 show saturated gray
// pixels red, 4 black point, 5 white point (both already folded into the table), 6 Bayer
// code (255 none), 7 width, 8 height, 9 byte offset of the first colour sample (alpha-
// first pixels; OpenCL sub-buffers cannot start at an unaligned byte), 10 the map table.

uint sample(__global const uchar *in, long index, int wide)
{
    if (!wide)
        return in[index];
    // 16-bit samples in the host's (little-endian) byte order; no alignment assumed.
    return (uint)in[2 * index] | ((uint)in[2 * index + 1] << 8);
}

uint mean(uint sum, int count)
{
    switch (count) {
    case 0: return 0;
    case 1: return sum;
    case 2: return sum >> 1;
    case 3: return sum / 3;
    default: return sum >> 2;
    }
}

__kernel void stretch(__global const uchar *input, __global uchar *output, long bitsPerPixel,
                      uchar highlightOverexposure, long blackPoint, long whitePoint, long debayer,
                      long width, long height, long inputOffset, __global const uchar *map)
{
    const long x = get_global_id(0);
    const long y = get_global_id(1);
    if (x >= width || y >= height)
        return;
    const long i = y * width + x;
    __global const uchar *in = input + inputOffset;
    __global uchar *out = output + 3 * i;
    const int wide = bitsPerPixel == 16 || bitsPerPixel == 48 || bitsPerPixel == 64;

    if (bitsPerPixel == 24 || bitsPerPixel == 48 || bitsPerPixel == 32 || bitsPerPixel == 64) {
        const long stride = (bitsPerPixel == 24 || bitsPerPixel == 48) ? 3 : 4;
        out[0] = map[sample(in, stride * i, wide)];
        out[1] = map[sample(in, stride * i + 1, wide)];
        out[2] = map[sample(in, stride * i + 2, wide)];
        return;
    }
    if (bitsPerPixel != 8 && bitsPerPixel != 16)
        return;

    const uint c = sample(in, i, wide);
    if (debayer == 255) {
        if (c == (wide ? 65535u : 255u)) {
            out[0] = 255;
            out[1] = out[2] = highlightOverexposure ? 0 : 255;
        } else {
            out[0] = out[1] = out[2] = map[c];
        }
        return;
    }

    const int left = x > 0, right = x + 1 < width, up = y > 0, down = y + 1 < height;
    const uint l = left ? sample(in, i - 1, wide) : 0;
    const uint r = right ? sample(in, i + 1, wide) : 0;
    const uint u = up ? sample(in, i - width, wide) : 0;
    const uint d = down ? sample(in, i + width, wide) : 0;
    const uint ul = up && left ? sample(in, i - width - 1, wide) : 0;
    const uint ur = up && right ? sample(in, i - width + 1, wide) : 0;
    const uint dl = down && left ? sample(in, i + width - 1, wide) : 0;
    const uint dr = down && right ? sample(in, i + width + 1, wide) : 0;
    const uint across = mean(l + r, left + right);
    const uint along = mean(u + d, up + down);
    const uint orthogonal = mean(l + r + u + d, left + right + up + down);
    const uint diagonal = mean(ul + ur + dl + dr, (up && left) + (up && right) + (down && left) + (down && right));
    uint red = c, green = c, blue = c;
    switch ((int)debayer ^ (int)(((x & 1) << 4) | (y & 1))) {
    case 0: green = orthogonal; blue = diagonal; break;
    case 17: red = diagonal; green = orthogonal; break;
    case 16: red = across; blue = along; break;
    case 1: red = along; blue = across; break;
    default: break;
    }
    out[0] = map[red];
    out[1] = map[green];
    out[2] = map[blue];
}
