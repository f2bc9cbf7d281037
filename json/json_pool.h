#pragma once
// Memory that the JSON engine keeps from one document, or one written text, to
// the next: the chunks of the documents that went, and the buffers that texts
// went out through. An object that reads and writes one record after another
// (the save store) owns a pool and hands it to the reader and the writer, so
// that each read or write of the same size touches no fresh memory. Without a
// pool, every document and every text takes new memory and frees it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vtl::json {

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // For the JSON engine itself; any thread, under the pool's lock.

  // A kept chunk of at least `bytes` bytes, with its size; none (nullptr)
  // when none is kept.
  std::pair<std::unique_ptr<char[]>, std::size_t> take_chunk(std::size_t bytes);
  // Keeps a chunk that a document let go of, within the pool's bound; what
  // it does not keep is freed.
  void give_chunk(std::unique_ptr<char[]> chunk, std::size_t size) noexcept;
  // A kept buffer of kWritePiece bytes, or nullptr.
  std::unique_ptr<char[]> take_piece();
  void give_piece(std::unique_ptr<char[]> piece) noexcept;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> chunks_;  // largest last
  std::size_t chunk_bytes_ = 0;
  std::vector<std::unique_ptr<char[]>> pieces_;
};

}  // namespace vtl::json
