#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

class FolderChooser;
class SqlExecutor;

// The controller as the tags export and import see it; the shell implements it.
class TagsBackupHost {
public:
    virtual ~TagsBackupHost() = default;
    virtual const SqlExecutor &catalogue() const = 0;
    virtual bool homeExists() const = 0;
    virtual QObject *uiContext() const = 0;
    // Null when the host has no chooser.
    virtual FolderChooser *folderChooser() const = 0;
    virtual QCoro::Task<> refreshPins() = 0;
};

// The dialogs of the tags backup; set by the screens' side (tests set their own).
struct TagsBackupDialogs {
    // "export", "import", or none when dismissed.
    std::function<QCoro::Task<std::optional<QString>>(QObject *uiContext)> chooser;
    // A titled plain text with an OK button; completes when it closes.
    std::function<QCoro::Task<>(QObject *uiContext, QString title, QString text)> message;
};
void setTagsBackupDialogs(TagsBackupDialogs dialogs);

// The entry's name in the archive, and the largest entry an import inflates.
inline constexpr const char *kTagsEntryName = "corvanta_tags.json";
inline constexpr qint64 kTagsEntryCap = 64LL * 1024 * 1024;

QCoro::Task<std::optional<QString>> showTagsBackupChooser(std::shared_ptr<TagsBackupHost> host);
// Neither throws: a failure is logged and shown.
QCoro::Task<> exportTagsAndDescriptions(std::shared_ptr<TagsBackupHost> host);
QCoro::Task<> importTagsAndDescriptions(std::shared_ptr<TagsBackupHost> host);

namespace tagsBackupTesting {
// Replaces the import's entry cap; none puts kTagsEntryCap back.
void setEntryCap(std::optional<qint64> bytes);
} // namespace tagsBackupTesting

} // namespace corvanta
