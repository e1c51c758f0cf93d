#pragma once

#include <QString>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"
#include "core/path_service.h"
#include "volumes/safe_write.h"

namespace corvanta {

class ApiRouter;
class InterfaceLister;
class PhoneHost;
class PhonePart;
class ResultRow;
class SecretStore;

// One element of the /files reply from one row of its select.
nlohmann::ordered_json apiFileRowJson(const ResultRow &row);
// One element of the /volumes reply; "connected" when the volume is mounted now.
nlohmann::ordered_json apiVolumeJson(const Volume &volume, const VolumeRootMap &volumeRoots);
// The first IPv4 address of the first interface whose name holds "tailscale"; none
// when there is none or the listing fails.
QCoro::Task<std::optional<QString>> tailscaleAddress(std::shared_ptr<const InterfaceLister> lister);

// The statements of /needed (one argument: the asking phone), of one /known_by_meta
// batch (the sizes, then the asking phone) and of the unfiltered /files.
QString neededStatement();
QString knownByMetaStatement(int sizeCount);
QString filesStatement();

// What the catalogue routes need besides the host and the part.
struct CatalogueRouteServices {
    std::shared_ptr<const InterfaceLister> interfaces;
    std::shared_ptr<SecretStore> secrets; // none: keys go to the file
    SafeWriteWriter keyFileWriter; // a seam for tests
};

// Fills the router's slots of the catalogue routes (all but the pairing code, the
// merge, the file and the thumbnail routes).
void installCatalogueRoutes(
    ApiRouter &router, PhoneHost &host, PhonePart &part, std::shared_ptr<CatalogueRouteServices> services);

} // namespace corvanta
