#include "safety/safety_part.h"

namespace corvanta {

// Nothing is deleted until the deletion work fills these in.
QCoro::Task<> SafetyPart::deleteSelectedFiles()
{
    co_return;
}

QCoro::Task<> SafetyPart::deleteBrowserFile(QString, QString)
{
    co_return;
}

QCoro::Task<> SafetyPart::deleteOneFile(QString, DeleteScope)
{
    co_return;
}

QCoro::Task<> SafetyPart::removeFromCatalogue(QString)
{
    co_return;
}

} // namespace corvanta
