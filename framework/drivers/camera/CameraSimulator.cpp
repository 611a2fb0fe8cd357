// ostrax_camera_simulator: a simulated astronomical camera. An exposure request
// (CCD_EXPOSURE) counts down while busy, then the frame arrives in the BLOB property
// CCD_IMAGE as FITS or in the framework's RAW layout (CCD_IMAGE_FORMAT), taken by a
// monochrome or an RGGB colour sensor (CCD_MODE), showing a synthetic star field.
#include "FrameFiles.h"
#include "SimulatorDevice.h"

#include <cmath>
#include <cstring>

namespace ostrax::simulators {

namespace {

// Fixed sensor geometry: every frame is 1280x960 pixels, and the same numbers are published in
// CCD_INFO and written into FITS headers.
constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr double kPixelSize = 3.75; // micrometres
// While an exposure runs, tick publishes the remaining time at most once per interval, so a 10 s
// exposure gives at most about 20 countdown updates.
constexpr auto kCountdownInterval = std::chrono::milliseconds(500);

} // namespace

// changeProperty starts or aborts an exposure, and tick counts it down, then renders and publishes
// the frame. The property pointers filled in by buildProperties are shared by all of these steps.
class CameraSimulator final : public SimulatorDevice
{
public:
    CameraSimulator() : SimulatorDevice("Camera Simulator", Ports::Serial) {}

protected:
    void buildProperties() override
    {
        // Each add result is checked before its items are filled. CCD_INFO is read-only and only
        // reports the constants above.
        ostrax_property *info = add(ostrax_init_number_property(name(), "CCD_INFO", "Sensor", "Sensor",
                                                                OSTRAX_STATE_OK, OSTRAX_PERM_RO, 4),
                                    Visibility::WhileConnected);
        if (info) {
            ostrax_init_number_item(&info->items[0], "WIDTH", "Width (px)", "%.0f", 1, 100000, 1, kWidth);
            ostrax_init_number_item(&info->items[1], "HEIGHT", "Height (px)", "%.0f", 1, 100000, 1, kHeight);
            ostrax_init_number_item(&info->items[2], "PIXEL_SIZE", "Pixel size (um)", "%.2f", 0, 100, 0, kPixelSize);
            ostrax_init_number_item(&info->items[3], "BITS_PER_PIXEL", "Bits per pixel", "%.0f", 8, 32, 1, 16);
        }
        // The item's min of 0.001 and max of 3600 are the limits that startExposure checks each
        // request against.
        m_exposure = add(ostrax_init_number_property(name(), "CCD_EXPOSURE", "Main", "Exposure", OSTRAX_STATE_OK,
                                                     OSTRAX_PERM_RW, 1),
                         Visibility::WhileConnected);
        if (m_exposure)
            ostrax_init_number_item(&m_exposure->items[0], "EXPOSURE", "Duration (s)", "%.3f", 0.001, 3600, 0.001, 1);
        // changeProperty clears this switch after every request, so it behaves as a push button
        // rather than a state.
        m_abort = add(ostrax_init_switch_property(name(), "CCD_ABORT_EXPOSURE", "Main", "Abort exposure",
                                                  OSTRAX_STATE_OK, OSTRAX_PERM_RW, OSTRAX_RULE_AT_MOST_ONE, 1),
                      Visibility::WhileConnected);
        if (m_abort)
            ostrax_init_switch_item(&m_abort->items[0], "ABORT", "Abort", false);
        // deliverFrame looks only at indices 1 and 2; when neither is on, FITS is what it
        // produces.
        m_format = add(ostrax_init_switch_property(name(), "CCD_IMAGE_FORMAT", "Main", "Image format",
                                                   OSTRAX_STATE_OK, OSTRAX_PERM_RW, OSTRAX_RULE_ONE_OF_MANY, 3),
                       Visibility::WhileConnected);
        if (m_format) {
            ostrax_init_switch_item(&m_format->items[0], "FITS", "FITS", true);
            ostrax_init_switch_item(&m_format->items[1], "RAW", "RAW (16 bit)", false);
            ostrax_init_switch_item(&m_format->items[2], "RAW8", "RAW (8 bit)", false);
        }
        // Index 1 (BAYER) is what deliverFrame and saveConfig read as colour mode.
        m_mode = add(ostrax_init_switch_property(name(), "CCD_MODE", "Main", "Sensor mode", OSTRAX_STATE_OK,
                                                 OSTRAX_PERM_RW, OSTRAX_RULE_ONE_OF_MANY, 2),
                     Visibility::WhileConnected);
        if (m_mode) {
            ostrax_init_switch_item(&m_mode->items[0], "MONO", "Monochrome", true);
            ostrax_init_switch_item(&m_mode->items[1], "BAYER", "Colour (RGGB)", false);
        }
        // Starts IDLE, turns BUSY when an exposure starts, and turns OK or ALERT when the frame is
        // delivered.
        m_image = add(ostrax_init_blob_property(name(), "CCD_IMAGE", "Main", "Image", OSTRAX_STATE_IDLE,
                                                OSTRAX_PERM_RO, 1),
                      Visibility::WhileConnected);
        if (m_image)
            ostrax_init_blob_item(&m_image->items[0], "IMAGE", "Image");
    }

    void connected(bool on) override
    {
        // A disconnect drops a running exposure silently, so tick delivers nothing; the property
        // states are left as they were.
        if (!on)
            m_exposing = false;
    }

    void changeProperty(ostrax_property *property, const ostrax_property *request) override
    {
        if (property == m_exposure) {
            // Every write to CCD_EXPOSURE starts a new exposure, also while one is running, which
            // restarts the timer and the countdown.
            startExposure(requestedNumber(request, "EXPOSURE", m_exposure->items[0].number.target));
        } else if (property == m_abort) {
            // The switch is cleared and reported OK even when nothing was exposing, so the client
            // always sees its request answered.
            clearSwitches(m_abort);
            m_abort->state = OSTRAX_STATE_OK;
            if (m_exposing) {
                m_exposing = false;
                // An aborted exposure shows zero seconds left and ALERT, and because m_exposing is
                // false, tick will deliver no frame for it.
                m_exposure->items[0].number.value = 0;
                m_exposure->state = OSTRAX_STATE_ALERT;
                update(m_exposure, "Exposure aborted");
            }
            update(m_abort);
        } else if (property == m_format || property == m_mode) {
            // Format and mode are read only when a frame is delivered, so a change made during an
            // exposure applies to that exposure's frame.
            ostrax_property_copy_values(property, request, false);
            property->state = OSTRAX_STATE_OK;
            update(property);
        }
    }

    void tick(Clock::time_point now) override
    {
        if (!m_exposing)
            return;
        // Seconds remaining as a double, e.g. 2.3 when 2.3 s are left; it reaches zero or below
        // once now passes the end.
        double left = std::chrono::duration<double>(m_exposureEnd - now).count();
        if (left > 0) {
            if (now - m_lastCountdown >= kCountdownInterval) {
                m_lastCountdown = now;
                m_exposure->items[0].number.value = left;
                update(m_exposure);
            }
            return;
        }
        // Cleared before delivery so that a later tick cannot deliver the same frame a second
        // time.
        m_exposing = false;
        deliverFrame();
    }

    // Only the sensor mode is saved and restored; format and exposure time are not part of the
    // configuration.
    void saveConfig() override { m_savedBayer = isOn(m_mode, 1); }
    void loadConfig() override { setMode(m_savedBayer); }
    void defaultConfig() override { setMode(false); }

private:
    static bool isOn(const ostrax_property *property, int index)
    {
        // A null property or one with too few items reads as off instead of indexing out of range.
        return property && property->count > index && property->items[index].sw.value;
    }

    void setMode(bool bayer)
    {
        if (!m_mode)
            return;
        // Item 1 for Bayer, item 0 for mono. Updates go out only while connected, because the
        // property is visible only then.
        ostrax_set_switch(m_mode, &m_mode->items[bayer ? 1 : 0], true);
        if (isConnected())
            update(m_mode);
    }

    void startExposure(double seconds)
    {
        // NaN and infinities fail isfinite, and the range is the item's own min and max, so 0 s or
        // 3601 s is refused with ALERT and no exposure starts.
        if (!std::isfinite(seconds) || seconds < m_exposure->items[0].number.min
            || seconds > m_exposure->items[0].number.max) {
            m_exposure->state = OSTRAX_STATE_ALERT;
            update(m_exposure, "Exposure time out of range");
            return;
        }
        m_exposing = true;
        m_exposureSeconds = seconds;
        m_exposureStart = Clock::now();
        // Fractional seconds are converted to clock ticks, e.g. 1.5 s ends 1500 ms after the
        // start.
        m_exposureEnd = m_exposureStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        // The countdown interval is measured from the start, so the first countdown update comes
        // one interval in.
        m_lastCountdown = m_exposureStart;
        // DATE-OBS records when the exposure started, not when the frame was delivered.
        m_dateObs = fitsDateNow();
        m_exposure->items[0].number.value = seconds;
        m_exposure->items[0].number.target = seconds;
        m_exposure->state = OSTRAX_STATE_BUSY;
        update(m_exposure);
        m_image->state = OSTRAX_STATE_BUSY;
        update(m_image);
    }

    void deliverFrame()
    {
        // The sequence is incremented before use, so the first frame carries 1.
        FrameRequest request{kWidth, kHeight, m_exposureSeconds, ++m_sequence};
        const bool bayer = isOn(m_mode, 1);
        std::vector<unsigned char> bytes;
        const char *format = ".raw";
        // Index 1 is 16-bit RAW and index 2 is 8-bit RAW; any other state produces FITS.
        if (isOn(m_format, 1) || isOn(m_format, 2)) {
            // RAW has no place for a mosaic pattern, so a colour sensor's frame is sent
            // as RGB.
            if (bayer)
                bytes = rgbFile(renderRgb(request));
            else if (isOn(m_format, 1))
                bytes = raw16File(renderMono(request));
            else
                bytes = raw8File(renderMono(request));
        } else {
            // Unlike RAW, FITS keeps the Bayer mosaic and names its pattern in the header.
            FitsInfo info{m_exposureSeconds, name(), kPixelSize, bayer, m_dateObs};
            bytes = fitsFile(bayer ? renderBayer(request) : renderMono(request), info);
            format = ".fits";
        }
        ostrax_item *image = &m_image->items[0];
        // Any result other than OSTRAX_OK marks the image ALERT; the exposure below still ends OK
        // either way.
        if (ostrax_set_blob_value(image, bytes.data(), bytes.size(), format) != OSTRAX_OK) {
            m_image->state = OSTRAX_STATE_ALERT;
            update(m_image, "Out of memory for the frame");
        } else {
            m_image->state = OSTRAX_STATE_OK;
            update(m_image);
        }
        // The bus has its own copy now; the record need not hold a frame between shots.
        ostrax_set_blob_value(image, nullptr, 0, format);
        // The exposure reports done, with zero left, whether or not the frame could be stored.
        m_exposure->items[0].number.value = 0;
        m_exposure->state = OSTRAX_STATE_OK;
        update(m_exposure, "Exposure done");
    }

    // Filled in by buildProperties and compared by address in changeProperty to tell which
    // property a request is for.
    ostrax_property *m_exposure = nullptr;
    ostrax_property *m_abort = nullptr;
    ostrax_property *m_format = nullptr;
    ostrax_property *m_mode = nullptr;
    ostrax_property *m_image = nullptr;
    // True only between a valid startExposure and the frame's delivery, an abort or a disconnect.
    bool m_exposing = false;
    // The mode captured by saveConfig and applied again by loadConfig.
    bool m_savedBayer = false;
    double m_exposureSeconds = 0;
    uint32_t m_sequence = 0;
    // Captured at exposure start and written into the FITS header at delivery.
    std::string m_dateObs;
    Clock::time_point m_exposureStart;
    Clock::time_point m_exposureEnd;
    Clock::time_point m_lastCountdown;
};

} // namespace ostrax::simulators

namespace {

using Entries = ostrax::simulators::DriverEntries<ostrax::simulators::CameraSimulator>;

// The descriptor that the exported function below hands out; Entries supplies the load and unload
// hooks for CameraSimulator.
const ostrax_driver_descriptor g_descriptor = {
    OSTRAX_DRIVER_ABI, OSTRAX_VERSION, "ostrax_camera_simulator", "Camera simulator", "1.0",
    Entries::load, Entries::unload,
};

} // namespace

// Returns the address of a namespace-scope constant, so the pointer stays valid for as long as the
// module is loaded.
extern "C" OSTRAX_API const ostrax_driver_descriptor *ostrax_driver_descriptor_v1(void)
{
    return &g_descriptor;
}
