// ostrax_agent_guider_simulator: a simulated guider agent. While it guides
// (AGENT_START_PROCESS, GUIDING), it publishes one AGENT_GUIDER_STATS update per
// guide frame: the frame number (1 at the start of each run), the drift of the guide
// star in camera pixels and in arcseconds of RA and DEC, the corrections it sent, and
// whether the frame was taken while dithering. The drift follows a periodic error
// with seeing noise, damped by the corrections, and jumps when the agent dithers, so
// the drift graph shows what a real guiding run looks like.
#include "SimulatorDevice.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

namespace ostrax::simulators {

namespace {

// Converts guide camera pixels to arcseconds. Dither offsets drawn in pixels are multiplied by it,
// and the reported X/Y drift is divided by it.
constexpr double kPixelScale = 1.6;                // arcseconds per guide camera pixel
// Rotation between RA and the camera X axis, 30 degrees in radians. guideFrame uses it to turn the
// RA/DEC drift into X/Y pixels.
constexpr double kCameraAngle = 30 * M_PI / 180;   // guide camera rotation against RA
constexpr double kPeriodicError = 1.2;             // arcseconds, amplitude
// Period of the periodic error. guideFrame takes the cosine of 2π·t/480, where t is seconds since
// the run started.
constexpr double kWormPeriod = 480;                // seconds
// Standard deviation of the normal noise added to each axis of every frame's drift. The SNR value
// uses the same noise, scaled by 5.
constexpr double kSeeing = 0.35;                   // arcseconds, per-frame scatter
// Fraction of each measured drift that is corrected. A drift of 1.0" with no noise gets a
// correction of -0.7" and leaves 0.3" of error.
constexpr double kAggressiveness = 0.7;
// Number of frames flagged as dithering after a dither, counting the dither frame itself. A dither
// on frame 15 flags frames 15, 16 and 17.
constexpr int kSettleFrames = 3;
// Frames that calibration counts in tick before it ends. No statistics are published during them.
constexpr int kCalibrationFrames = 5;
// Length of the sliding window over which both RMSE values are taken.
constexpr size_t kRmsFrames = 50;

} // namespace

class GuiderSimulator final : public SimulatorDevice
{
public:
    // A fixed seed makes the noise and dither offsets repeat the same sequence each time the
    // driver is constructed.
    GuiderSimulator() : SimulatorDevice("Guider Agent Simulator", Ports::None), m_random(20240601) {}

protected:
    void buildProperties() override
    {
        // Defaults are 1 s exposures and 3 px dithers every 15 frames. A dithering amount or
        // interval of 0 turns dithering off in guideFrame.
        m_settings = add(ostrax_init_number_property(name(), "AGENT_GUIDER_SETTINGS", "Settings", "Guiding settings",
                                                     OSTRAX_STATE_OK, OSTRAX_PERM_RW, 3),
                         Visibility::WhileConnected);
        if (m_settings) {
            ostrax_init_number_item(&m_settings->items[0], "EXPOSURE", "Guide exposure (s)", "%.2f", 0.1, 60, 0.1, 1);
            ostrax_init_number_item(&m_settings->items[1], "DITHERING", "Dithering amount (px)", "%.1f", 0, 20, 0.5, 3);
            ostrax_init_number_item(&m_settings->items[2], "DITHERING_INTERVAL", "Dither every (frames)", "%.0f", 0,
                                    1000, 1, 15);
        }
        // At most one switch is on. changeProperty checks GUIDING first, so guiding wins if both
        // arrive set.
        m_process = add(ostrax_init_switch_property(name(), "AGENT_START_PROCESS", "Main", "Process", OSTRAX_STATE_OK,
                                                    OSTRAX_PERM_RW, OSTRAX_RULE_AT_MOST_ONE, 2),
                        Visibility::WhileConnected);
        if (m_process) {
            ostrax_init_switch_item(&m_process->items[0], "CALIBRATION", "Calibrate", false);
            ostrax_init_switch_item(&m_process->items[1], "GUIDING", "Guide", false);
        }
        m_abort = add(ostrax_init_switch_property(name(), "AGENT_ABORT_PROCESS", "Main", "Abort process",
                                                  OSTRAX_STATE_OK, OSTRAX_PERM_RW, OSTRAX_RULE_AT_MOST_ONE, 1),
                      Visibility::WhileConnected);
        if (m_abort)
            ostrax_init_switch_item(&m_abort->items[0], "ABORT", "Abort", false);
        // Twelve read-only values, published together once per guide frame, in the order of the
        // values array in guideFrame.
        m_stats = add(ostrax_init_number_property(name(), "AGENT_GUIDER_STATS", "Main", "Guiding statistics",
                                                  OSTRAX_STATE_OK, OSTRAX_PERM_RO, 12),
                      Visibility::WhileConnected);
        if (m_stats) {
            const char *names[] = {"FRAME",    "DRIFT_X",  "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA",
                                   "CORR_DEC", "RMSE_RA",  "RMSE_DEC", "RMSE_DITHERING", "SNR", "DITHERING"};
            const char *labels[] = {"Frame",         "Drift X (px)",   "Drift Y (px)",   "Drift RA (\")",
                                    "Drift DEC (\")", "Correction RA (\")", "Correction DEC (\")", "RMSE RA (\")",
                                    "RMSE DEC (\")", "RMSE dithering (px)", "SNR", "Dithering"};
            for (int i = 0; i < 12; ++i) {
                // The frame count has no decimals and SNR has one. Every drift, correction and
                // RMSE value has three.
                const char *format = i == 0 ? "%.0f" : (i == 10 ? "%.1f" : "%.3f");
                ostrax_init_number_item(&m_stats->items[i], names[i], labels[i], format, -1e6, 1e6, 0, 0);
            }
        }
    }

    void connected(bool on) override
    {
        // Disconnecting ends any run, so tick stops producing frames. The process switches are
        // left as they are.
        if (!on)
            m_running = Run::None;
    }

    void changeProperty(ostrax_property *property, const ostrax_property *request) override
    {
        if (property == m_settings) {
            ostrax_property_copy_values(m_settings, request, false);
            m_settings->state = OSTRAX_STATE_OK;
            update(m_settings);
        } else if (property == m_process) {
            // The switches are copied before the checks below, so the chosen run reflects the
            // request. Clearing both stops a run with state OK.
            ostrax_property_copy_values(m_process, request, false);
            if (m_process->items[1].sw.value)
                startRun(Run::Guiding);
            else if (m_process->items[0].sw.value)
                startRun(Run::Calibration);
            else
                stopRun(OSTRAX_STATE_OK, "Guiding stopped");
        } else if (property == m_abort) {
            // Abort acts as a momentary button: it is cleared and echoed back at once. Only a
            // process that is running is stopped, with state ALERT.
            clearSwitches(m_abort);
            m_abort->state = OSTRAX_STATE_OK;
            update(m_abort);
            if (m_running != Run::None)
                stopRun(OSTRAX_STATE_ALERT, "Process aborted");
        }
    }

    void tick(Clock::time_point now) override
    {
        // The next frame time is measured from when this frame is handled. A late tick therefore
        // delays the frames after it instead of causing a burst.
        if (m_running == Run::None || now < m_nextFrame)
            return;
        m_nextFrame = now + frameInterval();
        if (m_running == Run::Calibration) {
            // m_frame starts at 0, so with 1 s exposures calibration completes on the fifth frame,
            // about 5 s after it started, and clears both switches.
            if (++m_frame >= kCalibrationFrames) {
                m_running = Run::None;
                clearSwitches(m_process);
                m_process->state = OSTRAX_STATE_OK;
                update(m_process, "Calibration complete");
            }
            return;
        }
        guideFrame(now);
    }

private:
    enum class Run { None, Calibration, Guiding };

    // Exposure in seconds, at least 0.1 (0.05 becomes 0.1). It is 1 s while the settings property
    // does not exist.
    Clock::duration frameInterval() const
    {
        double seconds = m_settings ? std::max(0.1, m_settings->items[0].number.value) : 1.0;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // Each run, calibration or guiding, restarts at frame 1 with zero error and an empty RMSE
    // window. The first frame comes one exposure after the start.
    void startRun(Run run)
    {
        m_running = run;
        m_frame = 0;
        m_errorRA = m_errorDec = 0;
        m_settle = 0;
        m_history.clear();
        m_started = Clock::now();
        m_nextFrame = m_started + frameInterval();
        m_process->state = OSTRAX_STATE_BUSY;
        update(m_process, run == Run::Guiding ? "Guiding started" : "Calibrating");
    }

    void stopRun(ostrax_property_state state, const char *text)
    {
        m_running = Run::None;
        clearSwitches(m_process);
        m_process->state = state;
        update(m_process, text);
    }

    void guideFrame(Clock::time_point now)
    {
        std::normal_distribution<double> seeing(0, kSeeing);
        // t sets the phase of the periodic error. interval scales its rate, so longer exposures
        // build up more RA error per frame.
        const double t = std::chrono::duration<double>(now - m_started).count();
        const double interval = std::chrono::duration<double>(frameInterval()).count();
        // Periodic error of the worm gear moves RA; DEC drifts slowly (polar alignment).
        m_errorRA += 2 * M_PI / kWormPeriod * kPeriodicError * std::cos(2 * M_PI * t / kWormPeriod) * interval * 10;
        // DEC error grows by a constant 0.04 arcseconds per frame, whatever the exposure.
        m_errorDec += 0.04;
        ++m_frame;
        double dithering = 0;
        const double amount = m_settings ? m_settings->items[1].number.value : 0;
        // The interval is truncated to whole frames, so 15.7 dithers on every 15th frame. An
        // interval of 0 disables dithering.
        const int every = m_settings ? int(m_settings->items[2].number.value) : 0;
        if (every > 0 && m_frame % every == 0 && amount > 0) {
            std::uniform_real_distribution<double> offset(-amount, amount);
            // Each axis jumps by up to the dithering amount in pixels, converted to arcseconds. 3
            // px gives at most ±4.8 arcseconds.
            m_errorRA += offset(m_random) * kPixelScale;
            m_errorDec += offset(m_random) * kPixelScale;
            m_settle = kSettleFrames;
        }
        if (m_settle > 0) {
            --m_settle;
            dithering = amount;
        }
        // The measured drift is the error plus seeing noise, so the corrections react to noise as
        // well as to the real error.
        const double driftRA = m_errorRA + seeing(m_random);
        const double driftDec = m_errorDec + seeing(m_random);
        const double correctionRA = -kAggressiveness * driftRA;
        const double correctionDec = -kAggressiveness * driftDec;
        m_errorRA += correctionRA;
        m_errorDec += correctionDec;
        // The same drift seen by the rotated guide camera, in its pixels.
        const double driftX = (driftRA * std::cos(kCameraAngle) - driftDec * std::sin(kCameraAngle)) / kPixelScale;
        const double driftY = (driftRA * std::sin(kCameraAngle) + driftDec * std::cos(kCameraAngle)) / kPixelScale;

        // Dithering frames stay in the 50-frame window but are skipped in the sums below, so
        // dithers do not raise the guiding RMSE.
        m_history.push_back({driftRA, driftDec, dithering != 0});
        if (m_history.size() > kRmsFrames)
            m_history.pop_front();
        double sumRA = 0, sumDec = 0;
        size_t guided = 0;
        for (const Sample &sample : m_history) {
            if (sample.dithering)
                continue;
            sumRA += sample.ra * sample.ra;
            sumDec += sample.dec * sample.dec;
            ++guided;
        }
        // Both RMSEs are 0 when every frame in the window was dithering. RMSE dithering is the
        // total pixel drift on dithering frames and 0 otherwise.
        const double values[] = {double(m_frame),
                                 driftX,
                                 driftY,
                                 driftRA,
                                 driftDec,
                                 correctionRA,
                                 correctionDec,
                                 guided ? std::sqrt(sumRA / double(guided)) : 0,
                                 guided ? std::sqrt(sumDec / double(guided)) : 0,
                                 dithering ? std::hypot(driftX, driftY) : 0,
                                 25 + 5 * seeing(m_random),
                                 dithering};
        // Value and target are set alike, because clients never request this read-only property.
        for (int i = 0; i < 12; ++i)
            m_stats->items[i].number.value = m_stats->items[i].number.target = values[i];
        m_stats->state = OSTRAX_STATE_OK;
        update(m_stats);
    }

    // One frame's measured drift in arcseconds, and whether it was flagged as dithering, kept for
    // the RMSE window.
    struct Sample
    {
        double ra, dec;
        bool dithering;
    };

    ostrax_property *m_settings = nullptr;
    ostrax_property *m_process = nullptr;
    ostrax_property *m_abort = nullptr;
    ostrax_property *m_stats = nullptr;
    std::mt19937_64 m_random;
    Run m_running = Run::None;
    int m_frame = 0;
    // Frames still to be flagged as dithering. guideFrame counts it down once per frame.
    int m_settle = 0;
    // Simulated pointing error in arcseconds, before seeing noise is added. Corrections feed back
    // into it.
    double m_errorRA = 0;
    double m_errorDec = 0;
    std::deque<Sample> m_history;
    // Start of the current run, the origin of t in guideFrame.
    Clock::time_point m_started;
    Clock::time_point m_nextFrame;
};

} // namespace ostrax::simulators

namespace {

using Entries = ostrax::simulators::DriverEntries<ostrax::simulators::GuiderSimulator>;

const ostrax_driver_descriptor g_descriptor = {
    OSTRAX_DRIVER_ABI, OSTRAX_VERSION, "ostrax_agent_guider_simulator", "Guider agent simulator", "1.0",
    Entries::load, Entries::unload,
};

} // namespace

// The exported symbol the framework looks up in the driver library to reach the descriptor.
extern "C" OSTRAX_API const ostrax_driver_descriptor *ostrax_driver_descriptor_v1(void)
{
    return &g_descriptor;
}
