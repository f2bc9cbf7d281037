#pragma once
// Memory pages handed back to the system while their buffer lives on: one
// implementation per platform.

namespace vtl::json {

// Gives back the whole pages within [begin, end) of a buffer this process
// owns and will not read there again; what they held is gone. Pages that are
// only partly inside stay. Never fails: where the system cannot take them,
// they stay until the buffer goes.
void release_pages(char* begin, char* end) noexcept;

}  // namespace vtl::json
