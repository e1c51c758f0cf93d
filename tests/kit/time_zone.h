#pragma once

#include <QByteArray>

#include <ctime>

namespace corvanta::testing {

// Sets the process's time zone for a test and gives the saved one back; for local
// times that must not depend on the machine (one without summer time, say).
class TimeZoneOverride {
public:
    TimeZoneOverride() = default;
    ~TimeZoneOverride() { restore(); }
    TimeZoneOverride(const TimeZoneOverride &) = delete;
    TimeZoneOverride &operator=(const TimeZoneOverride &) = delete;

    void set(const char *zone)
    {
        if (!m_active) {
            m_saved = qgetenv("TZ");
            m_active = true;
        }
        qputenv("TZ", zone);
        ::tzset();
    }
    void restore()
    {
        if (!m_active)
            return;
        if (m_saved.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_saved);
        ::tzset();
        m_active = false;
    }

private:
    QByteArray m_saved;
    bool m_active = false;
};

} // namespace corvanta::testing
