/*
 * Keeps one program-wide set of dialog callbacks, empty until set; replacing it returns the old
 * set for a caller to restore.
 */
#include "phone/cable_import_screens.h"

#include <utility>

namespace corvanta {

namespace {

CableImportScreens &screens()
{
    static CableImportScreens set;
    return set;
}

} // namespace

CableImportScreens setCableImportScreens(CableImportScreens replacement)
{
    return std::exchange(screens(), std::move(replacement));
}

const CableImportScreens &cableImportScreens()
{
    return screens();
}

} // namespace corvanta
