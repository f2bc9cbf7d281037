#include "json/pages.h"

namespace vtl::json {

// The heap's blocks cannot give back part of themselves here: the pages stay
// until the buffer is freed.
void release_pages(char*, char*) noexcept {}

}  // namespace vtl::json
