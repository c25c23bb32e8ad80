#include "sim/block_store.h"
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace sim
