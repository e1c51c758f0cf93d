#pragma once

#include <QByteArray>

#include <memory>

namespace corvanta {

// Bytes that may lie in memory another object owns; the owner lives as long as the
// bytes are held.
struct SharedBytes {
    QByteArray bytes;
    std::shared_ptr<const void> owner;
};

} // namespace corvanta
