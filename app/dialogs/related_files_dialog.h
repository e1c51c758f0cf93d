#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

class QWidget;

namespace corvanta {

class FileDetailsPanel;

// The related-files button of the file details panel: a 640 x 480 grid of the files
// that belong with the shown one; choosing one shows it in the panel. Escape, the
// window's close button and the close button change nothing.
QCoro::Task<> showRelatedFiles(QWidget *parent, std::shared_ptr<FileDetailsPanel> panel);

} // namespace corvanta
