// ostrax_mount_simulator: a simulated equatorial mount. It points somewhere on the
// sky (MOUNT_EQUATORIAL_COORDINATES, RA in hours and DEC in degrees), slews toward a
// requested target at a fixed rate while its state is busy, or syncs to it, and knows
// where it stands (GEOGRAPHIC_COORDINATES), from which it derives its altitude and
// azimuth. These are the names the sky chart of the mount widget reads.
#include "SimulatorDevice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace ostrax::simulators {

namespace {

// Rate in degrees per second on each axis. With tick's 0.5 s cap on elapsed time, one step moves
// at most 2 degrees.
constexpr double kSlewRate = 4.0;              // degrees per second on each axis
// Tolerance in degrees on both axes below which a slew counts as arrived.
constexpr double kArrived = 1e-6;              // degrees
constexpr double kDefaultLatitude = 50.0;      // degrees north
constexpr double kDefaultLongitude = 14.5;     // degrees east
constexpr double kDefaultElevation = 300;      // metres
// Interval between altitude/azimuth updates while the mount is not slewing.
constexpr auto kHorizontalInterval = std::chrono::seconds(1);
// A format ending in m, which the header marks as sexagesimal.
constexpr const char *kSexagesimal = "%010.6m";

double wrapHours(double hours)
{
    // fmod keeps the sign of its input, so negative results are shifted up. -1 becomes 23, 25
    // becomes 1 and 24 becomes 0.
    hours = std::fmod(hours, 24.0);
    return hours < 0 ? hours + 24.0 : hours;
}

// One step of at most `step` from value toward target.
double approach(double value, double target, double step)
{
    // Example: value 10, target 13 and step 2 give 12. Target 11 lies within the step and is
    // returned exactly.
    double difference = target - value;
    if (std::fabs(difference) <= step)
        return target;
    return value + std::copysign(step, difference);
}

} // namespace

class MountSimulator final : public SimulatorDevice
{
public:
    MountSimulator() : SimulatorDevice("Mount Simulator", Ports::Serial) {}

protected:
    void buildProperties() override
    {
        m_site = add(ostrax_init_number_property(name(), "GEOGRAPHIC_COORDINATES", "Site", "Location",
                                                 OSTRAX_STATE_OK, OSTRAX_PERM_RW, 3),
                     Visibility::WhileConnected);
        if (m_site) {
            // Site items start from the current members, which loadConfig or defaultConfig may
            // already have set.
            ostrax_init_number_item(&m_site->items[0], "LATITUDE", "Latitude", kSexagesimal, -90, 90, 0,
                                    m_latitude);
            ostrax_init_number_item(&m_site->items[1], "LONGITUDE", "Longitude", kSexagesimal, -180, 180, 0,
                                    m_longitude);
            ostrax_init_number_item(&m_site->items[2], "ELEVATION", "Elevation (m)", "%.1f", -500, 10000, 0,
                                    m_elevation);
        }
        m_equatorial = add(ostrax_init_number_property(name(), "MOUNT_EQUATORIAL_COORDINATES", "Main",
                                                       "Equatorial coordinates", OSTRAX_STATE_OK, OSTRAX_PERM_RW, 2),
                           Visibility::WhileConnected);
        if (m_equatorial) {
            ostrax_init_number_item(&m_equatorial->items[0], "RA", "Right ascension", kSexagesimal, 0, 24, 0, 0);
            // DEC reads 90 until connected moves the mount to its home position.
            ostrax_init_number_item(&m_equatorial->items[1], "DEC", "Declination", kSexagesimal, -90, 90, 0, 90);
        }
        m_horizontal = add(ostrax_init_number_property(name(), "MOUNT_HORIZONTAL_COORDINATES", "Main",
                                                       "Horizontal coordinates", OSTRAX_STATE_OK, OSTRAX_PERM_RO, 2),
                           Visibility::WhileConnected);
        if (m_horizontal) {
            ostrax_init_number_item(&m_horizontal->items[0], "ALT", "Altitude", kSexagesimal, -90, 90, 0, 0);
            ostrax_init_number_item(&m_horizontal->items[1], "AZ", "Azimuth", kSexagesimal, 0, 360, 0, 0);
        }
        m_onSet = add(ostrax_init_switch_property(name(), "MOUNT_ON_COORDINATES_SET", "Main", "On coordinates set",
                                                  OSTRAX_STATE_OK, OSTRAX_PERM_RW, OSTRAX_RULE_ONE_OF_MANY, 2),
                      Visibility::WhileConnected);
        if (m_onSet) {
            // One of many, with SLEW on by default: a new coordinate request slews unless SYNC has
            // been chosen.
            ostrax_init_switch_item(&m_onSet->items[0], "SLEW", "Slew", true);
            ostrax_init_switch_item(&m_onSet->items[1], "SYNC", "Sync", false);
        }
        m_abort = add(ostrax_init_switch_property(name(), "MOUNT_ABORT_MOTION", "Main", "Abort motion",
                                                  OSTRAX_STATE_OK, OSTRAX_PERM_RW, OSTRAX_RULE_AT_MOST_ONE, 1),
                      Visibility::WhileConnected);
        if (m_abort)
            ostrax_init_switch_item(&m_abort->items[0], "ABORT", "Abort", false);
    }

    void connected(bool on) override
    {
        if (!on) {
            // Disconnecting stops a slew where it is.
            m_slewing = false;
            return;
        }
        // A mount that was just switched on stands in its home position: on the
        // meridian, pointing at the celestial pole of its hemisphere.
        if (m_equatorial) {
            // An RA equal to local sidereal time puts the mount on the meridian. The target is set
            // to the same place so tick does not start a slew.
            double ra = ostrax_lst(nullptr, m_longitude);
            double dec = m_latitude >= 0 ? 90 : -90;
            setPosition(ra, dec);
            setTarget(ra, dec);
            m_equatorial->state = OSTRAX_STATE_OK;
        }
        // Fills in altitude and azimuth without sending an update.
        updateHorizontal(false);
        // Resetting m_lastTick makes the first tick measure time from the connection, not from
        // before it.
        m_lastTick = Clock::now();
    }

    void changeProperty(ostrax_property *property, const ostrax_property *request) override
    {
        if (property == m_equatorial)
            changeEquatorial(request);
        else if (property == m_site)
            changeSite(request);
        else if (property == m_onSet)
            changeOnSet(request);
        else if (property == m_abort)
            abortSlew();
    }

    void tick(Clock::time_point now) override
    {
        if (!isConnected() || !m_equatorial)
            return;
        double seconds = std::chrono::duration<double>(now - m_lastTick).count();
        m_lastTick = now;
        if (m_slewing) {
            // Capped at 0.5 s, so a single late tick moves at most 2 degrees per axis instead of
            // jumping.
            double step = kSlewRate * std::min(seconds, 0.5);
            double ra = m_equatorial->items[0].number.value;
            double dec = m_equatorial->items[1].number.value;
            // RA takes the shorter way round, in degrees like DEC.
            double raDifference = std::remainder(m_targetRA - ra, 24.0) * 15;
            // RA moves by the same step in degrees as DEC, converted back to hours. 2 degrees is
            // 0.1333 h.
            double raStep = approach(0, raDifference, step) / 15;
            dec = approach(dec, m_targetDec, step);
            // Within one step RA snaps to the target exactly, so the arrival test can pass without
            // a rounding residue.
            ra = std::fabs(raDifference) <= step ? m_targetRA : wrapHours(ra + raStep);
            setPosition(ra, dec);
            // RA is compared through remainder, so 0 h and 24 h count as the same place.
            bool arrived = std::fabs(std::remainder(m_targetRA - ra, 24.0)) * 15 < kArrived
                           && std::fabs(m_targetDec - dec) < kArrived;
            if (arrived) {
                m_slewing = false;
                m_equatorial->state = OSTRAX_STATE_OK;
            }
            // Altitude and azimuth first: a client reading them when the new RA and DEC
            // arrive finds them for the same moment.
            updateHorizontal(true);
            update(m_equatorial, arrived ? "Slew complete" : nullptr);
            return;
        }
        // Tracking: RA and DEC hold while the sky, and so the altitude, turns.
        if (now - m_lastHorizontal >= kHorizontalInterval)
            updateHorizontal(true);
    }

    void saveConfig() override
    {
        // Saves the site in memory only. loadConfig applies it again through setSite.
        m_savedSite = {m_latitude, m_longitude, m_elevation};
    }
    void loadConfig() override { setSite(m_savedSite[0], m_savedSite[1], m_savedSite[2]); }
    void defaultConfig() override { setSite(kDefaultLatitude, kDefaultLongitude, kDefaultElevation); }

private:
    void setPosition(double ra, double dec)
    {
        // Only the value fields change here. RA is wrapped into [0, 24) and DEC is clamped to ±90.
        m_equatorial->items[0].number.value = wrapHours(ra);
        m_equatorial->items[1].number.value = std::clamp(dec, -90.0, 90.0);
    }

    void setTarget(double ra, double dec)
    {
        // The goal is stored both in the members that tick slews toward and in the items' target
        // fields that clients see.
        m_targetRA = wrapHours(ra);
        m_targetDec = std::clamp(dec, -90.0, 90.0);
        m_equatorial->items[0].number.target = m_targetRA;
        m_equatorial->items[1].number.target = m_targetDec;
    }

    void updateHorizontal(bool send)
    {
        // The time is recorded before the null checks, so the tracking interval in tick keeps its
        // pace even without the properties.
        m_lastHorizontal = Clock::now();
        if (!m_horizontal || !m_equatorial)
            return;
        double alt = 0, az = 0;
        // A null time means now, so the same RA/DEC gives a new altitude and azimuth as the sky
        // turns.
        ostrax_eq2hor(nullptr, m_latitude, m_longitude, m_elevation, m_equatorial->items[0].number.value,
                      m_equatorial->items[1].number.value, &alt, &az);
        m_horizontal->items[0].number.value = m_horizontal->items[0].number.target = alt;
        m_horizontal->items[1].number.value = m_horizontal->items[1].number.target = az;
        if (send)
            update(m_horizontal);
    }

    void changeEquatorial(const ostrax_property *request)
    {
        double ra = requestedNumber(request, "RA", m_targetRA);
        double dec = requestedNumber(request, "DEC", m_targetDec);
        // RA is not range-checked here, because setTarget wraps it: 25 h becomes 1 h. Non-finite
        // values or DEC outside ±90 are refused and the target stays as it was.
        if (!std::isfinite(ra) || !std::isfinite(dec) || dec < -90 || dec > 90) {
            m_equatorial->state = OSTRAX_STATE_ALERT;
            update(m_equatorial, "Coordinates out of range");
            return;
        }
        setTarget(ra, dec);
        // In sync mode the position jumps to the target at once, and any slew in progress stops.
        if (m_onSet && m_onSet->items[1].sw.value) {
            m_slewing = false;
            setPosition(m_targetRA, m_targetDec);
            m_equatorial->state = OSTRAX_STATE_OK;
            updateHorizontal(true);
            update(m_equatorial, "Synced");
            return;
        }
        m_slewing = true;
        // m_lastTick is reset so the first step is measured from the request, not from the
        // previous tick.
        m_lastTick = Clock::now();
        m_equatorial->state = OSTRAX_STATE_BUSY;
        update(m_equatorial, "Slewing");
    }

    void changeSite(const ostrax_property *request)
    {
        double latitude = requestedNumber(request, "LATITUDE", m_latitude);
        double longitude = requestedNumber(request, "LONGITUDE", m_longitude);
        double elevation = requestedNumber(request, "ELEVATION", m_elevation);
        // Longitude and elevation only need to be finite. setSite wraps the longitude.
        if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(elevation) || latitude < -90
            || latitude > 90) {
            m_site->state = OSTRAX_STATE_ALERT;
            update(m_site, "Location out of range");
            return;
        }
        setSite(latitude, longitude, elevation);
    }

    void setSite(double latitude, double longitude, double elevation)
    {
        m_latitude = latitude;
        // East positive, within (-180, 180].
        m_longitude = std::remainder(longitude, 360.0);
        m_elevation = elevation;
        // Without the site property only the members change; buildProperties later starts its
        // items from them.
        if (!m_site)
            return;
        m_site->items[0].number.value = m_site->items[0].number.target = m_latitude;
        m_site->items[1].number.value = m_site->items[1].number.target = m_longitude;
        m_site->items[2].number.value = m_site->items[2].number.target = m_elevation;
        m_site->state = OSTRAX_STATE_OK;
        // Clients hear of the change only while connected, together with the altitude and azimuth
        // for the new site.
        if (isConnected()) {
            update(m_site);
            updateHorizontal(true);
        }
    }

    void changeOnSet(const ostrax_property *request)
    {
        // The copied switch values decide whether the next coordinate request slews or syncs.
        ostrax_property_copy_values(m_onSet, request, false);
        m_onSet->state = OSTRAX_STATE_OK;
        update(m_onSet);
    }

    void abortSlew()
    {
        clearSwitches(m_abort);
        m_abort->state = OSTRAX_STATE_OK;
        // During a slew the target is pulled back to the current position, so value and target
        // agree, and the coordinates go to ALERT. Otherwise only the abort switch is echoed.
        if (m_slewing) {
            m_slewing = false;
            setTarget(m_equatorial->items[0].number.value, m_equatorial->items[1].number.value);
            m_equatorial->state = OSTRAX_STATE_ALERT;
            update(m_equatorial, "Slew aborted");
        }
        update(m_abort);
    }

    ostrax_property *m_site = nullptr;
    ostrax_property *m_equatorial = nullptr;
    ostrax_property *m_horizontal = nullptr;
    ostrax_property *m_onSet = nullptr;
    ostrax_property *m_abort = nullptr;
    // Site used by eq2hor and lst. It is kept in members so it exists before the site property
    // does.
    double m_latitude = kDefaultLatitude;
    double m_longitude = kDefaultLongitude;
    double m_elevation = kDefaultElevation;
    // Site stored by saveConfig and applied by loadConfig.
    std::array<double, 3> m_savedSite{kDefaultLatitude, kDefaultLongitude, kDefaultElevation};
    // Slew goal in hours and degrees. tick moves the position toward it while m_slewing is set.
    double m_targetRA = 0;
    double m_targetDec = 90;
    bool m_slewing = false;
    // Time of the previous tick, the base of each slew step.
    Clock::time_point m_lastTick;
    // Time of the last altitude/azimuth computation, used to pace tracking updates.
    Clock::time_point m_lastHorizontal;
};

} // namespace ostrax::simulators

namespace {

using Entries = ostrax::simulators::DriverEntries<ostrax::simulators::MountSimulator>;

const ostrax_driver_descriptor g_descriptor = {
    OSTRAX_DRIVER_ABI, OSTRAX_VERSION, "ostrax_mount_simulator", "Mount simulator", "1.0",
    Entries::load, Entries::unload,
};

} // namespace

extern "C" OSTRAX_API const ostrax_driver_descriptor *ostrax_driver_descriptor_v1(void)
{
    // Returns the descriptor whose name matches the library file name without .so, as the
    // framework expects.
    return &g_descriptor;
}
