// The image stretch on the GPU: one work-item per output pixel, computing exactly what
// the processor path (images/Stretch.cpp) computes. The linear black/white map comes in
// as a table built on the host by that same code, so both paths share one definition.
//
// Arguments: 0 input pixels, 1 output RGB bytes, 2 bits per pixel, 3 show saturated gray
// pixels red, 4 black point, 5 white point (both already folded into the table), 6 Bayer
// code (255 none), 7 width, 8 height, 9 byte offset of the first colour sample (alpha-
// first pixels; OpenCL sub-buffers cannot start at an unaligned byte), 10 the map table.

// One sample: 8-bit, or 16-bit in the host's (little-endian) byte order. The input
// start plus the byte offset is even whenever samples are 16-bit.
uint sample(__global const uchar *in, long index, int wide)
{
    return wide ? (uint)((__global const ushort *)in)[index] : (uint)in[index];
}

uint mean(uint sum, uint count)
{
    return count == 3 ? sum / 3 : sum >> (count >> 1); // 1, 2 or 4 neighbours: shifts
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

    // Neighbours inside the image only; outside ones count as absent. The reads are
    // clamped into the image and weighed by presence rather than guarded by branches,
    // so that neighbouring work-items run the same instructions.
    const uint left = x > 0, right = x + 1 < width, up = y > 0, down = y + 1 < height;
    const long xl = x - left, xr = x + right, row = y * width;
    const long above = (y - up) * width, below = (y + down) * width;
    const uint l = sample(in, row + xl, wide) * left;
    const uint r = sample(in, row + xr, wide) * right;
    const uint u = sample(in, above + x, wide) * up;
    const uint d = sample(in, below + x, wide) * down;
    const uint ul = sample(in, above + xl, wide) * (up & left);
    const uint ur = sample(in, above + xr, wide) * (up & right);
    const uint dl = sample(in, below + xl, wide) * (down & left);
    const uint dr = sample(in, below + xr, wide) * (down & right);
    const uint across = mean(l + r, left + right);
    const uint along = mean(u + d, up + down);
    const uint orthogonal = mean(l + r + u + d, left + right + up + down);
    const uint diagonal = mean(ul + ur + dl + dr, (up & left) + (up & right) + (down & left) + (down & right));
    // The site, from the Bayer code's column (bit 4) and row (bit 0) parity of red:
    // red (same column and row parity), blue (both differ), green in a red row (column
    // differs) or green in a blue row (row differs). Selected without branches, so that
    // neighbouring work-items run the same instructions.
    const int sameColumn = (int)(x & 1) == (int)((debayer >> 4) & 1);
    const int sameRow = (int)(y & 1) == (int)(debayer & 1);
    const uint red = sameColumn ? (sameRow ? c : along) : (sameRow ? across : diagonal);
    const uint green = sameColumn == sameRow ? orthogonal : c;
    const uint blue = sameColumn ? (sameRow ? diagonal : across) : (sameRow ? along : c);
    out[0] = map[red];
    out[1] = map[green];
    out[2] = map[blue];
}
