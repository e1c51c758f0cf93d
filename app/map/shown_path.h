#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// A path names a file here only when it is absolute and something is there: a relative
// path would be taken against the program's working folder.
bool existsOnDisk(const QString &path);

// Every copy with a path, copies on backup volumes first.
QString reachableCopiesQuery();

// The fingerprint of a file found on a disk (path form, off the event loop),
// remembered per path while its size and modification time stay; empty when it cannot
// be read.
QCoro::Task<QString> rememberedFingerprint(QString path);

// The content check of a file found under another volume's root (path form of the
// fingerprint, off the event loop). Replaced in tests to count the reads; an empty
// function puts the real one back.
using ContentHasher = std::function<QCoro::Task<QString>(QString path)>;
void setContentHasherForTesting(ContentHasher hasher);

} // namespace corvanta
