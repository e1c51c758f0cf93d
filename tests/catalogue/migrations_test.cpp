#include "catalogue/late_schema.h"
#include "catalogue/migrations.h"
#include "catalogue_fixture.h"
