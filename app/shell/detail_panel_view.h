#pragma once

#include <QWidget>

#include <memory>

#include "shell/detail_panel.h"

namespace corvanta {

class FileDetailsDialog;
class HomeController;

// The detail column while a file is shown: the file details panel, built again with
// the controller's state on every redraw, and the keys it handles.
class DetailPanelView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DetailPanelView)
public:
    explicit DetailPanelView(HomeController &home, QWidget *parent = nullptr);
    ~DetailPanelView() override;

    // Follows the controller's redraw.
    void sync();
    // The panel of the shown file, or nullptr.
    FileDetailsPanel *panel() const;
    FileDetailsDialog *details() const { return m_details; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    HomeController &m_home;
    std::unique_ptr<FileDetailsHost> m_host;
    FileDetailsDialog *m_details;
};

} // namespace corvanta
