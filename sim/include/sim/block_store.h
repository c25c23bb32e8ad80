// Backing stores for simulated drives: a raw sparse image file (a terabyte disk costs nothing
// until written) or memory. Addressed in bytes; drives translate their own sector sizes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

struct iovec;

namespace sim {

// A piece of memory a vectored transfer reads into or writes from.
struct Span {
  uint8_t* data;
  uint64_t length;
};

class BlockStore {
 public:
  virtual ~BlockStore() = default;
  virtual uint64_t Size() const = 0;
  // Both return false when [offset, offset + length) leaves the store or the host I/O fails.
  virtual bool Read(uint64_t offset, void* dst, uint64_t length) = 0;
  virtual bool Write(uint64_t offset, const void* src, uint64_t length) = 0;
  // Makes the range read as zeros again (TRIM, deallocate, write zeroes).
  virtual bool Discard(uint64_t offset, uint64_t length) = 0;
  virtual bool Flush() = 0;
  // Vectored forms, so that a device's DMA moves straight between the store and memory: the
  // spans, in order, stand for [offset, offset + their total length). The same results.
  virtual bool ReadSpans(uint64_t offset, const Span* spans, size_t count);
  virtual bool WriteSpans(uint64_t offset, const Span* spans, size_t count);
  // A hint that [offset, offset + length) is read soon: a store whose reads may wait for the
  // host's disk starts fetching it, so that the reads of a drive's queued commands overlap.
  virtual void WillRead(uint64_t offset, uint64_t length) { (void)offset, (void)length; }
};

uint64_t SpansLength(const Span* spans, size_t count);

// Memory store; only written 64 KiB chunks take memory.
class MemoryStore : public BlockStore {
 public:
  explicit MemoryStore(uint64_t size) : size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* dst, uint64_t length) override;
  bool Write(uint64_t offset, const void* src, uint64_t length) override;
  bool Discard(uint64_t offset, uint64_t length) override;
  bool Flush() override { return true; }

 private:
  static constexpr uint64_t kChunk = 64 * 1024;
  uint64_t size_;
  std::mutex lock_;
  std::map<uint64_t, std::vector<uint8_t>> chunks_;
};

// Raw image file, created sparse at `size` when missing (or when `size` is larger than the file).
class FileStore : public BlockStore {
 public:
  static std::unique_ptr<FileStore> Open(const std::string& path, uint64_t size);
  ~FileStore() override;
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* dst, uint64_t length) override;
  bool Write(uint64_t offset, const void* src, uint64_t length) override;
  bool Discard(uint64_t offset, uint64_t length) override;
  bool Flush() override;
  bool ReadSpans(uint64_t offset, const Span* spans, size_t count) override;
  bool WriteSpans(uint64_t offset, const Span* spans, size_t count) override;
  void WillRead(uint64_t offset, uint64_t length) override;

 private:
  // Reads after the last one that had to wait for the host's disk during which a hint is
  // still worth its system call; while every read finds its pages in the page cache, the
  // hints stop.
  static constexpr uint32_t kHintedReads = 256;

  bool MoveSpans(uint64_t offset, const Span* spans, size_t count, bool write);
  ssize_t ReadCached(const iovec* vector, int n, uint64_t offset);
  FileStore(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
  // Hints still to give: kHintedReads after a read that waited, counting down with each read
  // that did not. The drives of several machine threads may share nothing but this store.
  std::atomic<uint32_t> hints_{kHintedReads};
  std::atomic<bool> nowait_{true};  // the kernel takes reads that refuse to wait
};

inline bool InStore(const BlockStore& store, uint64_t offset, uint64_t length) {
  return offset <= store.Size() && length <= store.Size() - offset;
}

}  // namespace sim
