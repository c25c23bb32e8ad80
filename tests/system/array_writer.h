// Arrays written onto disk images by the driver's own configuration writers: the core runs
// over in-memory copies of the disks' first 12 MiB (boot record, metadata, commit sector and
// packet ring), finds the disks, is given the arrays and commits them with its configuration
// update, as array creation would; the sectors it wrote then go into the image files. The
// machine that boots over the images finds the arrays as its own start-up reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxsys {

struct ImageDisk {
  std::string path;       // the drive's image file (created sparse at `bytes` when missing)
  uint32_t sector = 512;  // 512 or 4096
  uint64_t bytes = 0;
  // The id its metadata gives the disk; 0: the writer's own (0xD10 + the disk's index).
  uint64_t disk_id = 0;
};

// Raid5: one parity span; Raid50: two parity spans, the disks split evenly between them.
enum class Level { Raid0, Raid1, Raid10, Volume, Raid5, Raid50 };

struct ImageArray {
  Level level;
  std::vector<uint32_t> disks;        // indices into the disk list, span by span
  uint64_t member_sectors = 0x40000;  // data sectors of each member (0x40000: 128 MiB of 512)
  // The array's cache policy word (KX_CACHE_POLICY_WRITE_BACK, KX_CACHE_POLICY_READ_AHEAD);
  // 0 sends every request past the cache.
  uint32_t cache_policy = 0;
  // The array's dirty-region bitmap on its first member records every region, as a host that
  // went down with writes in flight all over the array leaves it (redundant arrays only).
  bool dirty_bitmap = false;
};

// Where an array's data lies, for tests that look at the members.
struct ArrayLayout {
  uint64_t id = 0;  // the array's 64-bit id
  uint32_t spans = 0, members = 0;
  uint64_t capacity = 0;    // sectors
  uint64_t data_start = 0;  // first data sector of every member
  uint64_t member_sectors = 0;
  uint64_t stripe_sectors = 0;  // sectors of one stripe unit (0: not striped)
  uint64_t extent_start = 0;    // first sector of every member's extent
  uint32_t first_disk = 0;      // index into the disk list of the first member of the first span
};

// The 64-bit id the writer gives the array at `index` of its list.
uint64_t ArrayImageId(size_t index);

// Writes every array onto its disks. Every disk of the list gets the system's metadata (a disk
// in no array is a free member disk). False with `error` when the core refused the arrays or an
// image could not be written.
bool WriteArrayImages(const std::vector<ImageDisk>& disks, const std::vector<ImageArray>& arrays,
                      std::vector<ArrayLayout>* layouts, std::string* error);

}  // namespace kxsys
