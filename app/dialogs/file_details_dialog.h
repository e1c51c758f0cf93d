#pragma once

#include <QWidget>

#include <memory>

#include "dialogs/file_details.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace corvanta {

class FileDetailsHost;
class PreviewArea;

// The file details panel in the main screen's detail column: header, navigation,
// information, preview, tags, suggestions and description over a FileDetailsPanel.
// Not a modal dialog: the main screen builds it again whenever the shown file or
// anything it shows changes.
class FileDetailsDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileDetailsDialog)
public:
    explicit FileDetailsDialog(FileDetailsHost &host, QWidget *parent = nullptr);
    ~FileDetailsDialog() override;

    // A build with a file; a new file resets what the panel keeps for it.
    void showFile(DetailPanel inputs);
    // No file shown: the panel ends and late results are dropped.
    void clear();
    FileDetailsPanel *panel() const { return m_panel.get(); }
    // Left, Right and Escape on key-down; others, and repeats, are left to the caller.
    bool handleKeyEvent(QKeyEvent *event);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void redraw();
    void rebuildInformation();
    void rebuildTags();
    void rebuildSuggestions();
    void openRelatedFiles();

    FileDetailsHost &m_host;
    std::shared_ptr<FileDetailsPanel> m_panel;
    QString m_fullName;
    QToolButton *m_close;
    QLabel *m_name;
    QToolButton *m_related;
    QToolButton *m_delete;
    QToolButton *m_previous;
    QToolButton *m_next;
    QLabel *m_when;
    QVBoxLayout *m_information;
    PreviewArea *m_preview;
    QHBoxLayout *m_tagRow;
    QLineEdit *m_tagField;
    QToolButton *m_addTag;
    QWidget *m_suggestions;
    QHBoxLayout *m_suggestionRow;
    QLineEdit *m_description;
    QToolButton *m_saveDescription;
};

} // namespace corvanta
