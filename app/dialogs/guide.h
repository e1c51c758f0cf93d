#pragma once

#include <QString>

#include <optional>

namespace corvanta {

// The date of an issue's time stamp as "dd/MM/yyyy", when it reads as an ISO date or
// date-time (any number of fractional digits, an optional zone); none otherwise.
std::optional<QString> fileIssueDate(const QString &ts);

} // namespace corvanta
