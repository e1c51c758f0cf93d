#pragma once

#include <QString>

#include <optional>

namespace corvanta {

// The program's helper executables (the metadata worker, the thumbnailer) stand beside
// the running program; a test binary, which lives elsewhere, names their folder here.
QString helperProgram(const QString &name);
// None puts the running program's folder back.
void setHelperProgramFolder(std::optional<QString> folder);

} // namespace corvanta
