#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class SqlExecutor;

// The file details panel as the tag operations see it. The panel (dialogs side)
// implements it; the operations hold it shared, so a panel closed during a wait is
// still a valid object that answers exists() false.
class FileTagPanel {
public:
    virtual ~FileTagPanel() = default;

    // The content fingerprint of the file shown now (it changes when another file is chosen).
    virtual QString fingerprint() const = 0;
    virtual const SqlExecutor &database() const = 0;
    // The pin refresh; started, not awaited, by the panel.
    virtual void onChanged() = 0;
    virtual QString tagInput() const = 0;
    virtual QString descriptionInput() const = 0;
    virtual QStringList tags() const = 0;
    // Each of the three with one redraw: append to `tags`, put at the front of the
    // suggestions when missing and clear the new-tag field; remove the first
    // occurrence; replace the suggestions (given without empty texts).
    virtual void appendTagToList(const QString &tag) = 0;
    virtual void removeTagFromList(const QString &tag) = 0;
    virtual void setTagSuggestions(const QStringList &tags) = 0;
    // False once the panel is closed.
    virtual bool exists() const = 0;
};

// Stores the trimmed description field (blanks give the empty text, never NULL).
QCoro::Task<> saveFileDescription(std::shared_ptr<FileTagPanel> panel);
// Adds the given tag, or the new-tag field's text, trimmed, to the shown file.
QCoro::Task<> addFileTag(std::shared_ptr<FileTagPanel> panel, std::optional<QString> tag = std::nullopt);
QCoro::Task<> removeFileTag(std::shared_ptr<FileTagPanel> panel, QString tag);
// Most used first, ties in code-point order.
QCoro::Task<> loadTagSuggestions(std::shared_ptr<FileTagPanel> panel);

} // namespace corvanta
