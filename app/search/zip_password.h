#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// 0 none or too short, 1 weak, 2 sufficient, 3 strong.
struct ZipPasswordStrength {
    int level = 0;
    QString label;
};

// Counts code points; everything but ASCII letters and digits is an "other" character.
ZipPasswordStrength zipPasswordStrength(const QString &password);

// The one password dialog of every ZIP archive the program writes or reads: none when
// cancelled, the empty text for no encryption, else the text exactly as typed.
// Answers none while no screen side has registered the dialog.
QCoro::Task<std::optional<QString>> askZipPassword(QObject *uiContext, bool exporting);

// Shows the dialog; set by the screens' side (tests set their own).
using ZipPasswordPresenter = std::function<QCoro::Task<std::optional<QString>>(QObject *uiContext, bool exporting)>;
void setZipPasswordPresenter(ZipPasswordPresenter presenter);

} // namespace corvanta
