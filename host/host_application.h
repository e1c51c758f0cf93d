#pragma once

#include <QApplication>

namespace corvanta::host {

// Catches an exception that escapes an event handler, logs it and goes on.
class HostApplication final : public QApplication {
    Q_OBJECT
public:
    HostApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace corvanta::host
