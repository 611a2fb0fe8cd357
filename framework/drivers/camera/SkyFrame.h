// SkyFrame: a synthetic exposure of a star field that looks like a real one: a
// bias level, a sky background with vignetting, stars of a realistic brightness
// distribution (many faint, few bright, the brightest saturated) with a Gaussian
// profile and colours, photon and read noise, and a few hot pixels. The field is the
// same in every frame; each frame shifts it a little, as imperfect tracking would.
// Pure computation, no I/O.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrax::simulators {

struct FrameRequest
{
    int width = 0;
    int height = 0;
    double exposure = 1;   // seconds
    uint32_t sequence = 0; // frame number: seeds the noise and the drift
};

// Samples top row first, left to right.
struct MonoFrame
{
    int width = 0, height = 0;
    std::vector<uint16_t> samples;
};
struct RgbFrame
{
    int width = 0, height = 0;
    std::vector<uint16_t> samples; // R, G, B interleaved
};

// The field as a monochrome sensor sees it.
MonoFrame renderMono(const FrameRequest &request);
// The field through an RGGB colour filter mosaic: red at (0, 0), blue at (1, 1).
MonoFrame renderBayer(const FrameRequest &request);
// The field in colour, three samples per pixel.
RgbFrame renderRgb(const FrameRequest &request);

// A 16-bit sample shown in 8 bits with a square-root stretch above the bias, so an
// 8-bit frame still shows the faint stars and the sky's noise.
uint8_t toEightBits(uint16_t sample);

} // namespace ostrax::simulators
