#pragma once

#include <QUrl>
#include <QVariantMap>
#include <QWidget>

class QLabel;
class QToolButton;

namespace corvanta {

class ElidedLabel;
class HomeController;
class ThumbnailLoader;

// One row of the unsafe-files list: thumbnail, name with its state line, date, size,
// and the remove button for a file only on the phone (else a saved or warning icon).
class UnsafeFileRow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnsafeFileRow)
public:
    static constexpr int kThumbPx = 68;

    UnsafeFileRow(HomeController &home, ThumbnailLoader &loader, int index, QWidget *parent = nullptr);
    ~UnsafeFileRow() override;

    QString nameText() const;
    QString stateText() const;
    QString dateText() const;
    QString sizeText() const;
    // The remove button of a phone-only row; null otherwise.
    QToolButton *removeButton() const { return m_remove; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    HomeController &m_home;
    ThumbnailLoader &m_loader;
    QVariantMap m_row;
    int m_index;
    QUrl m_thumb;
    bool m_docOrAudio = false;
    ElidedLabel *m_name;
    QLabel *m_state;
    QLabel *m_date;
    QLabel *m_size;
    QToolButton *m_remove = nullptr;
};

QWidget *buildUnsafeFileRow(HomeController &home, int index, QWidget *parent);

} // namespace corvanta
