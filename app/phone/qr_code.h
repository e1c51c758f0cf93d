#pragma once

#include <QByteArray>
#include <QRectF>

#include <optional>
#include <vector>

class QPainter;

namespace corvanta {

// Light modules around the symbol that a reader needs to find it.
inline constexpr int kQrQuietZoneModules = 4;

// A QR symbol: the one place that speaks to the encoding library.
class QrCode {
public:
    // The bytes as 8-bit data at error-correction level L, the smallest version they
    // fit; none when they fit none.
    static std::optional<QrCode> encode(const QByteArray &content);

    int size() const { return m_size; } // modules per side, quiet zone not included
    bool isDark(int x, int y) const { return m_modules[size_t(y) * size_t(m_size) + size_t(x)]; }

private:
    int m_size = 0;
    std::vector<bool> m_modules;
};

// Dark modules on white, the quiet zone included, filling `area`.
void paintQrCode(QPainter &painter, const QRectF &area, const QrCode &code);

} // namespace corvanta
