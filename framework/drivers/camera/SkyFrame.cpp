// Rendering of the synthetic star field.
#include "SkyFrame.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrax::simulators {

namespace {

constexpr uint64_t kFieldSeed = 0x5eed5ca1ab1e5ULL;
constexpr int kStarsPerMegapixel = 450;
constexpr double kBrightestMagnitude = 4.5;
constexpr double kFaintestMagnitude = 15.5;
// Stars per magnitude grow by 10^0.35 per magnitude, roughly as at mid galactic latitudes.
constexpr double kCountSlope = 0.35;
// A magnitude-8 star gives this many ADU per second in total (about 30000 at its peak).
constexpr double kFluxAtMagnitude8 = 3.6e5;
constexpr double kSkyPerSecond = 90;  // ADU per pixel per second
constexpr double kBias = 400;         // ADU
constexpr double kReadNoise = 6;      // ADU
constexpr double kSigma = 1.35;       // pixels: seeing of about 3.2 pixels FWHM
constexpr int kHotPixels = 30;
constexpr double kMaximum = 65535;

// xoshiro256**: fast, good enough for noise, and the same on every platform.
class Random
{
public:
    explicit Random(uint64_t seed)
    {
        for (uint64_t &word : m_state) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    uint64_t next()
    {
        const uint64_t result = rotate(m_state[1] * 5, 7) * 9;
        const uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = rotate(m_state[3], 45);
        return result;
    }
    double uniform() { return double(next() >> 11) * 0x1.0p-53; } // [0, 1)
    double gaussian()
    {
        if (m_spare) {
            m_spare = false;
            return m_spareValue;
        }
        double u = 1 - uniform(), v = uniform();
        double radius = std::sqrt(-2 * std::log(u));
        m_spareValue = radius * std::sin(2 * M_PI * v);
        m_spare = true;
        return radius * std::cos(2 * M_PI * v);
    }

private:
    static uint64_t rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<uint64_t, 4> m_state;
    bool m_spare = false;
    double m_spareValue = 0;
};

struct Star
{
    double x, y;                 // pixels
    double flux;                 // ADU per second, all channels together
    std::array<double, 3> color; // share of R, G, B; sums to 3
};

// The field is laid out over a margin around the sensor, so drift never shows an edge.
std::vector<Star> fieldStars(int width, int height)
{
    Random random(kFieldSeed);
    const double margin = 20;
    const double areaWidth = width + 2 * margin, areaHeight = height + 2 * margin;
    const int count = int(areaWidth * areaHeight / 1e6 * kStarsPerMegapixel);
    const double span = std::pow(10, kCountSlope * (kFaintestMagnitude - kBrightestMagnitude)) - 1;
    std::vector<Star> stars;
    stars.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        Star star;
        star.x = random.uniform() * areaWidth - margin;
        star.y = random.uniform() * areaHeight - margin;
        double magnitude = kBrightestMagnitude + std::log10(1 + random.uniform() * span) / kCountSlope;
        star.flux = kFluxAtMagnitude8 * std::pow(10, -0.4 * (magnitude - 8));
        // From hot blue stars (0) to cool red ones (1).
        double temperature = random.uniform();
        std::array<double, 3> color{0.7 + 0.6 * temperature, 1.0, 1.3 - 0.6 * temperature};
        double sum = color[0] + color[1] + color[2];
        for (double &share : color)
            share *= 3 / sum;
        star.color = color;
        stars.push_back(star);
    }
    return stars;
}

// Signal without noise (sky and stars, in ADU for the exposure) per channel.
class Signal
{
public:
    Signal(const FrameRequest &request, int channels)
        : m_width(request.width), m_height(request.height), m_channels(channels),
          m_planes(size_t(channels) * size_t(request.width) * size_t(request.height), 0.0f)
    {
        // Each frame sits a little off the last: a slow drift with a wobble.
        Random drift(request.sequence * 7919ULL + 17);
        const double dx = 0.8 * std::sin(request.sequence * 0.37) + 0.2 * drift.gaussian();
        const double dy = 0.6 * std::cos(request.sequence * 0.23) + 0.2 * drift.gaussian();
        for (const Star &star : fieldStars(request.width, request.height))
            addStar(star.x + dx, star.y + dy, star.flux * request.exposure, star.color);
    }

    float at(int channel, int x, int y) const
    {
        return m_planes[(size_t(channel) * size_t(m_height) + size_t(y)) * size_t(m_width) + size_t(x)];
    }

private:
    void addStar(double cx, double cy, double total, const std::array<double, 3> &color)
    {
        const double peak = total / (2 * M_PI * kSigma * kSigma);
        // Wide enough that the wings of the brightest stars fade below the noise.
        const int radius = int(std::ceil(kSigma * std::sqrt(2 * std::log(std::max(peak, 2.0)))) + 1);
        const int x0 = std::max(0, int(cx) - radius), x1 = std::min(m_width - 1, int(cx) + radius);
        const int y0 = std::max(0, int(cy) - radius), y1 = std::min(m_height - 1, int(cy) + radius);
        for (int y = y0; y <= y1; ++y) {
            const double dy = y + 0.5 - cy;
            for (int x = x0; x <= x1; ++x) {
                const double dx = x + 0.5 - cx;
                const double value = peak * std::exp(-(dx * dx + dy * dy) / (2 * kSigma * kSigma));
                for (int channel = 0; channel < m_channels; ++channel) {
                    double share = m_channels == 3 ? color[size_t(channel)] : 1.0;
                    m_planes[(size_t(channel) * size_t(m_height) + size_t(y)) * size_t(m_width) + size_t(x)] +=
                        float(value * share);
                }
            }
        }
    }

    int m_width, m_height, m_channels;
    std::vector<float> m_planes;
};

// Sky glow per channel: light-polluted skies are orange.
constexpr std::array<double, 3> kSkyColor{1.25, 1.0, 0.75};

class Sensor
{
public:
    explicit Sensor(const FrameRequest &request)
        : m_request(request), m_noise(request.sequence * 104729ULL + 3), m_hot(kFieldSeed ^ 0xfeed)
    {
        for (int i = 0; i < kHotPixels; ++i) {
            int x = int(m_hot.uniform() * request.width), y = int(m_hot.uniform() * request.height);
            m_hotPixels.push_back(size_t(y) * size_t(request.width) + size_t(x));
        }
        std::sort(m_hotPixels.begin(), m_hotPixels.end());
    }

    // One read-out sample: signal plus sky, vignetting, noise, bias, clipping.
    uint16_t sample(double signal, double skyShare, int x, int y)
    {
        const double nx = (x - m_request.width / 2.0) / m_request.width;
        const double ny = (y - m_request.height / 2.0) / m_request.width;
        const double vignetting = 1 - 0.8 * (nx * nx + ny * ny);
        double electrons = (signal + kSkyPerSecond * skyShare * m_request.exposure) * vignetting;
        if (std::binary_search(m_hotPixels.begin(), m_hotPixels.end(), size_t(y) * size_t(m_request.width) + size_t(x)))
            electrons += 3000 * std::max(m_request.exposure, 0.1);
        double value = kBias + electrons + std::sqrt(electrons + kReadNoise * kReadNoise) * m_noise.gaussian();
        return uint16_t(std::clamp(std::lround(value), 0L, long(kMaximum)));
    }

private:
    const FrameRequest &m_request;
    Random m_noise;
    Random m_hot;
    std::vector<size_t> m_hotPixels;
};

} // namespace

MonoFrame renderMono(const FrameRequest &request)
{
    MonoFrame frame{request.width, request.height, {}};
    Signal signal(request, 1);
    Sensor sensor(request);
    frame.samples.resize(size_t(request.width) * size_t(request.height));
    for (int y = 0; y < request.height; ++y) {
        for (int x = 0; x < request.width; ++x)
            frame.samples[size_t(y) * size_t(request.width) + size_t(x)] = sensor.sample(signal.at(0, x, y), 1.0, x, y);
    }
    return frame;
}

MonoFrame renderBayer(const FrameRequest &request)
{
    MonoFrame frame{request.width, request.height, {}};
    Signal signal(request, 3);
    Sensor sensor(request);
    frame.samples.resize(size_t(request.width) * size_t(request.height));
    for (int y = 0; y < request.height; ++y) {
        for (int x = 0; x < request.width; ++x) {
            // RGGB: red on even rows and columns, blue on odd rows and columns.
            int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            frame.samples[size_t(y) * size_t(request.width) + size_t(x)] =
                sensor.sample(signal.at(channel, x, y), kSkyColor[size_t(channel)], x, y);
        }
    }
    return frame;
}

RgbFrame renderRgb(const FrameRequest &request)
{
    RgbFrame frame{request.width, request.height, {}};
    Signal signal(request, 3);
    Sensor sensor(request);
    frame.samples.resize(size_t(request.width) * size_t(request.height) * 3);
    size_t next = 0;
    for (int y = 0; y < request.height; ++y) {
        for (int x = 0; x < request.width; ++x) {
            for (int channel = 0; channel < 3; ++channel)
                frame.samples[next++] = sensor.sample(signal.at(channel, x, y), kSkyColor[size_t(channel)], x, y);
        }
    }
    return frame;
}

uint8_t toEightBits(uint16_t sample)
{
    double above = std::max(0.0, double(sample) - kBias) / (kMaximum - kBias);
    return uint8_t(std::lround(255 * std::sqrt(above)));
}

} // namespace ostrax::simulators
