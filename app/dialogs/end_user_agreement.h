#pragma once

#include <QString>
#include <QStringList>

namespace corvanta {

// The end-user agreement: one Italian text in every language, with the maker's
// contact address of this build in its last section.
QString endUserAgreementText();
// The ten section headings, in order, as the text holds them.
QStringList endUserAgreementHeadings();

} // namespace corvanta
