#pragma once

#include <QColor>
#include <QDialog>

#include <array>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvanta {

// The theme's colours of the dialog, handed in by the shell that owns the palette.
struct ZipPasswordColours {
    std::array<QColor, 4> levels; // by strength level, 0 to 3
    QColor proceed;
};

// "Empty or weak password, proceed anyway?": accepted only by its proceed button;
// the change button, Escape and closing it answer no.
class WeakPasswordQuestion final : public QDialog {
    Q_OBJECT
public:
    explicit WeakPasswordQuestion(const QColor &proceedColour, QWidget *parent = nullptr);
    QPushButton *changeButton() const { return m_change; }
    QPushButton *proceedButton() const { return m_proceed; }

private:
    QPushButton *m_change;
    QPushButton *m_proceed;
};

// The password dialog of one ZIP export or import. A fresh field every time; the
// answer is none until the dialog closes with a text.
class ZipPasswordDialog final : public QDialog {
    Q_OBJECT
public:
    ZipPasswordDialog(bool exporting, ZipPasswordColours colours, QWidget *parent = nullptr);

    std::optional<QString> answer() const { return m_answer; }
    QLineEdit *field() const { return m_field; }
    // Null on import.
    QLabel *strengthLabel() const { return m_strength; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *primaryButton() const { return m_primary; }
    // The open weak-password question, if any.
    WeakPasswordQuestion *question() const { return m_question; }

private:
    void showStrength(const QString &text);
    void onPrimary();
    void closeWith(const QString &text);

    bool m_exporting;
    ZipPasswordColours m_colours;
    QLineEdit *m_field;
    QLabel *m_strength = nullptr;
    QPushButton *m_cancel;
    QPushButton *m_primary;
    WeakPasswordQuestion *m_question = nullptr;
    std::optional<QString> m_answer;
};

// Opens the dialog over the context's window and answers when it closes (what the
// program registers as the presenter of askZipPassword).
QCoro::Task<std::optional<QString>> showZipPasswordDialog(
    QObject *uiContext, bool exporting, ZipPasswordColours colours);

} // namespace corvanta
