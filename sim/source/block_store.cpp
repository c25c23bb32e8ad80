#include "sim/block_store.h"
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

bool MemoryStore::Read(uint64_t offset, void* dst, uint64_t length) {
  if (!InStore(*this, offset, length)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  auto* out = static_cast<uint8_t*>(dst);
  while (length > 0) {
    uint64_t base = offset / kChunk * kChunk;
    uint64_t in = offset - base;
    uint64_t piece = std::min(length, kChunk - in);
    auto it = chunks_.find(base);
    if (it == chunks_.end()) {
      std::memset(out, 0, piece);
    } else {
      std::memcpy(out, it->second.data() + in, piece);
    }
    out += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

bool MemoryStore::Write(uint64_t offset, const void* src, uint64_t length) {
  if (!InStore(*this, offset, length)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  auto* in_bytes = static_cast<const uint8_t*>(src);
  while (length > 0) {
    uint64_t base = offset / kChunk * kChunk;
    uint64_t in = offset - base;
    uint64_t piece = std::min(length, kChunk - in);
    auto& chunk = chunks_[base];
    if (chunk.empty()) chunk.assign(kChunk, 0);
    std::memcpy(chunk.data() + in, in_bytes, piece);
    in_bytes += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

bool MemoryStore::Discard(uint64_t offset, uint64_t length) {
  if (!InStore(*this, offset, length)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  while (length > 0) {
    uint64_t base = offset / kChunk * kChunk;
    uint64_t in = offset - base;
    uint64_t piece = std::min(length, kChunk - in);
    auto it = chunks_.find(base);
    if (it != chunks_.end()) {
      if (piece == kChunk) {
        chunks_.erase(it);
      } else {
        std::memset(it->second.data() + in, 0, piece);
      }
    }
    offset += piece;
    length -= piece;
  }
  return true;
}

std::unique_ptr<FileStore> FileStore::Open(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  uint64_t have = static_cast<uint64_t>(st.st_size);
  if (size > have && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int reason = errno;  // the caller reports it; close must not replace it
    ::close(fd);
    errno = reason;
    return nullptr;
  }
  return std::unique_ptr<FileStore>(new FileStore(fd, std::max(size, have)));
}

FileStore::~FileStore() { ::close(fd_); }

bool FileStore::Read(uint64_t offset, void* dst, uint64_t length) {
  if (!InStore(*this, offset, length)) return false;
  auto* out = static_cast<uint8_t*>(dst);
  while (length > 0) {
    ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

bool FileStore::Write(uint64_t offset, const void* src, uint64_t length) {
  if (!InStore(*this, offset, length)) return false;
  auto* in = static_cast<const uint8_t*>(src);
  while (length > 0) {
    ssize_t put = ::pwrite(fd_, in, length, static_cast<off_t>(offset));
    if (put <= 0) return false;
    in += put;
    offset += static_cast<uint64_t>(put);
    length -= static_cast<uint64_t>(put);
  }
  return true;
}

bool FileStore::Discard(uint64_t offset, uint64_t length) {
  if (!InStore(*this, offset, length)) return false;
  // Punching a hole keeps the file sparse; where the file system cannot, write zeros.
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
    return true;
  }
  std::vector<uint8_t> zeros(std::min<uint64_t>(length, 1 << 20), 0);
  while (length > 0) {
    uint64_t piece = std::min<uint64_t>(length, zeros.size());
    if (!Write(offset, zeros.data(), piece)) return false;
    offset += piece;
    length -= piece;
  }
  return true;
}

bool FileStore::Flush() { return ::fdatasync(fd_) == 0; }

void FileStore::WillRead(uint64_t offset, uint64_t length) {
  if (length == 0 || !InStore(*this, offset, length)) return;
  // A hint costs a system call and a walk of the page cache; with the image in memory (the
  // served machine's steady state) it fetches nothing, so it is given only while reads wait.
  if (hints_.load(std::memory_order_relaxed) == 0) return;
  // Starts the read of what the host's page cache lacks and returns.
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

bool FileStore::ReadSpans(uint64_t offset, const Span* spans, size_t count) {
  return MoveSpans(offset, spans, count, false);
}

bool FileStore::WriteSpans(uint64_t offset, const Span* spans, size_t count) {
  return MoveSpans(offset, spans, count, true);
}

namespace {
uint64_t IovecLength(const iovec* vector, int n) {
  uint64_t length = 0;
  for (int i = 0; i < n; ++i) length += vector[i].iov_len;
  return length;
}
}  // namespace

// Reads from the page cache alone: the bytes it held (a short count, or 0 when the first page
// was not there), counting the read as one that waited or not. Where the kernel cannot read
// without waiting, a plain read (and the hints stay on).
ssize_t FileStore::ReadCached(const iovec* vector, int n, uint64_t offset) {
  if (nowait_.load(std::memory_order_relaxed)) {
    const ssize_t total = static_cast<ssize_t>(IovecLength(vector, n));
    ssize_t got = ::preadv2(fd_, vector, n, static_cast<off_t>(offset), RWF_NOWAIT);
    if (got == total) {
      uint32_t left = hints_.load(std::memory_order_relaxed);
      if (left > 0) hints_.store(left - 1, std::memory_order_relaxed);
      return got;
    }
    if (got >= 0 || errno == EAGAIN) {
      hints_.store(kHintedReads, std::memory_order_relaxed);
      return got < 0 ? 0 : got;
    }
    if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) return got;
    nowait_.store(false, std::memory_order_relaxed);
  }
  hints_.store(kHintedReads, std::memory_order_relaxed);
  return ::preadv(fd_, vector, n, static_cast<off_t>(offset));
}

// One preadv or pwritev for up to kBatch spans; a short transfer goes on where it stopped.
bool FileStore::MoveSpans(uint64_t offset, const Span* spans, size_t count, bool write) {
  if (!InStore(*this, offset, SpansLength(spans, count))) return false;
  constexpr size_t kBatch = 64;
  iovec vector[kBatch];
  bool first_read = !write;
  size_t next = 0;    // the first span not yet in `vector`
  uint64_t skip = 0;  // bytes of span `next` already moved
  while (next < count) {
    int n = 0;
    for (size_t i = next; i < count && n < static_cast<int>(kBatch); ++i) {
      uint64_t from = i == next ? skip : 0;
      if (spans[i].length == from) continue;
      vector[n].iov_base = spans[i].data + from;
      vector[n].iov_len = spans[i].length - from;
      ++n;
    }
    if (n == 0) break;
    ssize_t moved;
    if (write) {
      moved = ::pwritev(fd_, vector, n, static_cast<off_t>(offset));
    } else if (first_read) {
      // The first try takes only what the page cache holds, which tells whether the hints
      // are worth giving; what it left is then read the ordinary way.
      first_read = false;
      moved = ReadCached(vector, n, offset);
      if (moved == 0) continue;
    } else {
      moved = ::preadv(fd_, vector, n, static_cast<off_t>(offset));
    }
    if (moved <= 0) return false;
    offset += static_cast<uint64_t>(moved);
    auto left = static_cast<uint64_t>(moved);
    while (next < count && left >= spans[next].length - skip) {
      left -= spans[next].length - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return true;
}

uint64_t SpansLength(const Span* spans, size_t count) {
  uint64_t length = 0;
  for (size_t i = 0; i < count; ++i) length += spans[i].length;
  return length;
}

bool BlockStore::ReadSpans(uint64_t offset, const Span* spans, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!Read(offset, spans[i].data, spans[i].length)) return false;
    offset += spans[i].length;
  }
  return true;
}

bool BlockStore::WriteSpans(uint64_t offset, const Span* spans, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!Write(offset, spans[i].data, spans[i].length)) return false;
    offset += spans[i].length;
  }
  return true;
}

}  // namespace sim
