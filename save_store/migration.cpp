#include "save_store/migration.h"

namespace vtl::store {
void adopt_legacy() {}  // placeholder
void migrate_legacy() {}
}  // namespace vtl::store
