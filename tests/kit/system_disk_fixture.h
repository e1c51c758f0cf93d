#pragma once

#include <memory>

#include "catalogue/catalogue_database.h"
#include "core/log_service.h"
#include "kit/fake_disk_source.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"

namespace corvanta::testing {

// A temporary home with the log started, the machine's own disk and a fresh catalogue
// behind the test's host (any host with a `database` the parts read).
template<typename Host>
class SystemDiskTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
        disks.mountSystemDisk();
        host.database = std::make_shared<CatalogueDatabase>();
    }
    void TearDown() override
    {
        runTask(closeCatalogueDatabase(*host.database));
        LogService::resetForTesting();
    }

    ManualClock clock;
    FakeDiskSource disks;
    Host host;
};

} // namespace corvanta::testing
