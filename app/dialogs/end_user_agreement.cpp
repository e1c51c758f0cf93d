/*
 * Reads the agreement from the Qt resources, fills in the contact address and finds its numbered
 * heading lines; an unreadable resource gives an empty text and so no headings.
 */
#include "dialogs/end_user_agreement.h"

#include <QFile>
#include <QRegularExpression>

#include "core/build_info.h"

namespace corvanta {

QString endUserAgreementText()
{
    QFile file(QStringLiteral(":/corvanta/end_user_agreement.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QStringLiteral("{contatto}"), QString::fromUtf8(kContactAddress));
    return text;
}

QStringList endUserAgreementHeadings()
{
    // Multiline mode anchors the match at line ends: "3. Title" is a heading, "3.1 Title" is not.
    static const QRegularExpression heading(QStringLiteral("^(\\d+)\\. [^\\n]+$"), QRegularExpression::MultilineOption);
    QStringList headings;
    auto it = heading.globalMatch(endUserAgreementText());
    while (it.hasNext())
        headings << it.next().captured(0);
    return headings;
}

} // namespace corvanta
