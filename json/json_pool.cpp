/*
 * Holds on to released memory blocks so that later takers can reuse them, with one mutex around
 * every access to the shared lists. Chunks stay sorted by size, while pieces form a stack whose
 * last buffer in is the first out. Ownership moves with the unique_ptr, and giving never throws: a
 * block that is over the limit or cannot be stored is freed.
 */
#include "json/json_pool.h"

#include <algorithm>

namespace vtl::json {
namespace {

// Chunks are kept up to this many bytes in all; piece buffers up to this many.
constexpr std::size_t kKeptChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kKeptPieces = 4;

}  // namespace

std::pair<std::unique_ptr<char[]>, std::size_t> Pool::take_chunk(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  // The smallest chunk that fits is taken: with 4096, 8192 and 65536 kept, a request for 5000 gets
  // the 8192 one.
  const auto fit = std::lower_bound(chunks_.begin(), chunks_.end(), bytes,
                                    [](const auto& c, std::size_t size) { return c.second < size; });
  if (fit == chunks_.end()) return {nullptr, 0};
  std::pair<std::unique_ptr<char[]>, std::size_t> chunk = std::move(*fit);
  chunk_bytes_ -= chunk.second;
  chunks_.erase(fit);
  return chunk;
}

void Pool::give_chunk(std::unique_ptr<char[]> chunk, std::size_t size) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    if (chunk_bytes_ + size > kKeptChunkBytes) return;  // freed
    const auto at = std::lower_bound(chunks_.begin(), chunks_.end(), size,
                                     [](const auto& c, std::size_t s) { return c.second < s; });
    // The total grows only after the insertion, so an emplace that throws leaves it matching the
    // list.
    chunks_.emplace(at, std::move(chunk), size);
    chunk_bytes_ += size;
  } catch (...) {  // what could not be kept is freed
  }
}

std::unique_ptr<char[]> Pool::take_piece() {
  const std::lock_guard lock(mutex_);
  if (pieces_.empty()) return nullptr;
  std::unique_ptr<char[]> piece = std::move(pieces_.back());
  pieces_.pop_back();
  return piece;
}

void Pool::give_piece(std::unique_ptr<char[]> piece) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    if (pieces_.size() < kKeptPieces) pieces_.push_back(std::move(piece));
  } catch (...) {  // freed instead
  }
}

}  // namespace vtl::json
