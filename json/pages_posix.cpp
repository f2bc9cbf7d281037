#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "json/pages.h"

namespace vtl::json {

void release_pages(char* begin, char* end) noexcept {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  // The pages read back as zeros should anything touch them again.
  if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace vtl::json
