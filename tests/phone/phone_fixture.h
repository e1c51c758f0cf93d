#pragma once

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "kit/kit_phone.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "phone/phone_host.h"
#include "phone/phone_part.h"
#include "core/log_service.h"

namespace corvanta::testing {

class FakePhoneHost final : public PhoneHost {
public:
    QString dataDir;
    bool skipWhatsApp = true;
    int changes = 0;

    QObject *context() override { return &m_context; }
    bool homeExists() const override { return true; }
    void notifyChanged() override { ++changes; }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return nullptr; }
    void completeFirstScanDone() override {}
    void setDataDir(const QString &path) override { dataDir = path; }
    void setSkipWhatsApp(bool skip) override { skipWhatsApp = skip; }

private:
    QObject m_context;
};

// A temporary home with the log open there.
class PhoneTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
    }
    void TearDown() override { LogService::resetForTesting(); }

    static QStringList logLines()
    {
        QFile file(LogService::logFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  "));
        QStringList lines;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << QString(line).remove(stamp);
        return lines;
    }
    static QStringList logLinesStartingWith(const QString &prefix)
    {
        QStringList out;
        for (const QString &line : logLines()) {
            if (line.startsWith(prefix))
                out << line;
        }
        return out;
    }

    // Every listener on a free port of 127.0.0.1.
    static PhoneListenOptions testOptions()
    {
        PhoneListenOptions options;
        options.anyAddress = QHostAddress::LocalHost;
        options.discoveryPort = 0;
        options.transferPort = 0;
        options.httpsPort = 0;
        options.loopbackPort = 0;
        return options;
    }

    std::unique_ptr<PhonePart> makePart(PhoneListenOptions options = testOptions())
    {
        auto part = std::make_unique<PhonePart>(phoneHost);
        part->setListenOptions(std::move(options));
        return part;
    }

    FakePhoneHost phoneHost;
};

} // namespace corvanta::testing
