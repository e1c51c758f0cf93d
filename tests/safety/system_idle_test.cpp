#include <QFile>

#include <gtest/gtest.h>

#include "core/log_service.h"
#include "kit/fake_idle_source.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "platform/idle_source.h"
#include "safety/system_idle.h"

using namespace corvanta;
using corvanta::platform::IdleReading;
using corvanta::testing::FakeIdleSource;
using corvanta::testing::runTask;

namespace {

IdleReading value(qint64 ms)
{
    IdleReading r;
    r.kind = IdleReading::Kind::Value;
    r.idleMs = ms;
    return r;
}

} // namespace

// Idle means at least the given minutes: just under 5 minutes is busy, exactly 5 is idle.
TEST(SystemIdle, ThresholdTable)
{
    FakeIdleSource source;
    const struct {
        qint64 idleMs;
        int minutes;
        bool idle;
    } rows[] = {
        {299'999, 5, false},
        {300'000, 5, true},
        {60'000, 1, true},
        {59'999, 1, false},
        {0, 1, false},
        {0, 0, true},
    };
    for (const auto &row : rows) {
        source.reading = value(row.idleMs);
        EXPECT_EQ(runTask(isSystemIdle(row.minutes)), row.idle) << row.idleMs << " ms for " << row.minutes << " min";
    }
}

// An error of a working source counts as busy.
TEST(SystemIdle, FailedSourceIsBusy)
{
    FakeIdleSource source;
    source.reading.kind = IdleReading::Kind::Failed;
    EXPECT_FALSE(runTask(isSystemIdle(1)));
}

// With no usable source the computer is idle, and that is logged once only.
TEST(SystemIdle, NoSourceIsIdleAndLoggedOnce)
{
    corvanta::testing::TempHome home;
    LogService::resetForTesting();
    LogService::initSync();
    detail::resetIdleNoticeForTesting();
    FakeIdleSource source;
    source.reading.kind = IdleReading::Kind::Unavailable;
    EXPECT_TRUE(runTask(isSystemIdle(5)));
    EXPECT_TRUE(runTask(isSystemIdle(1)));
    QFile file(LogService::logFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()).count(QStringLiteral("[Idle] nessuna fonte")), 1);
    LogService::resetForTesting();
}

// The session's own source answers without hanging or failing the caller.
TEST(SystemIdle, SessionSourceAnswers)
{
    platform::DBusIdleTimeSource session;
    const IdleReading reading = runTask(session.idleTime());
    EXPECT_GE(reading.idleMs, 0);
}
