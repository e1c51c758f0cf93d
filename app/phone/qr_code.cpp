/*
 * Turns bytes into a QR symbol with libqrencode and paints it as black squares on white. encode
 * copies the library's modules into a QrCode of its own, and paintQrCode reads them back through
 * isDark, adding the quiet zone on every side.
 */
#include "phone/qr_code.h"

#include <QPainter>

#include <qrencode.h>

namespace corvanta {

std::optional<QrCode> QrCode::encode(const QByteArray &content)
{
    // Version 0 lets the library pick the size, and the lowest correction level keeps the modules
    // few. Content that does not fit gives a null symbol.
    QRcode *symbol = QRcode_encodeData(
        int(content.size()), reinterpret_cast<const unsigned char *>(content.constData()), 0, QR_ECLEVEL_L);
    if (!symbol)
        return std::nullopt;
    QrCode code;
    code.m_size = symbol->width;
    code.m_modules.resize(size_t(symbol->width) * size_t(symbol->width));
    // Only the lowest bit of a module's byte means dark.
    for (size_t i = 0; i < code.m_modules.size(); ++i)
        code.m_modules[i] = (symbol->data[i] & 1) != 0;
    QRcode_free(symbol);
    return code;
}

void paintQrCode(QPainter &painter, const QRectF &area, const QrCode &code)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(area, Qt::white);
    const int modules = code.size() + 2 * kQrQuietZoneModules;
    const qreal step = qMin(area.width(), area.height()) / modules;
    // Module edges on whole pixels, so no grey seams fall between dark modules.
    auto edge = [step](int i, qreal origin) { return qRound(origin + i * step); };
    for (int y = 0; y < code.size(); ++y) {
        // Neighbours share an edge: a step of 2.5 from origin 0 gives edges 0, 3, 5, 8, so modules
        // are 3, 2 and 3 pixels high without gaps.
        const int top = edge(y + kQrQuietZoneModules, area.top());
        const int bottom = edge(y + kQrQuietZoneModules + 1, area.top());
        for (int x = 0; x < code.size(); ++x) {
            if (!code.isDark(x, y))
                continue;
            const int left = edge(x + kQrQuietZoneModules, area.left());
            const int right = edge(x + kQrQuietZoneModules + 1, area.left());
            painter.fillRect(QRect(left, top, right - left, bottom - top), Qt::black);
        }
    }
    painter.restore();
}

} // namespace corvanta
