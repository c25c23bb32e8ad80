/*
 * Builds arrays by running the core over a fake bus, then copies the sectors it wrote into image
 * files. WriteArrayImages puts member metadata on each fake disk, starts the core so that it finds
 * them, adds and validates the arrays, and runs one configuration update for the whole list. Only
 * then does WriteImage copy each disk's nonzero sectors to its file, and WriteDirtyBitmap patches
 * in a bitmap where an array asks for one. A disk's index in the list ties the steps together,
 * through its device number and its disk id.
 */
#include "array_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "discovery_fixture.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace kxsys {
namespace {

constexpr uint16_t kFirstDevice = 10;
constexpr uint64_t kFirstDiskId = 0xD10;

// The discovery fixture's core and fake bus, outside a test body.
struct Writer : discovery::DiscoveryTest {
  // The test framework leaves TestBody pure virtual, so the fixture needs an empty one to be
  // created as a plain object.
  void TestBody() override {}
};

// Raid0, Raid1 and Raid10 share the mirror code; the shape tells them apart, Raid0 being spans of
// one member each.
uint32_t LevelCode(Level level) {
  if (level == Level::Raid5 || level == Level::Raid50) return KX_LEVEL_PARITY;
  return level == Level::Volume ? KX_LEVEL_VOLUME : KX_LEVEL_MIRROR;
}

// Spans and members per span of an array over n disks.
void Shape(const ImageArray& a, uint32_t* spans, uint32_t* members) {
  const uint32_t n = static_cast<uint32_t>(a.disks.size());
  // Four disks make 2 spans of 2 as Raid10 or Raid50, 1 span of 4 as Raid1 or Raid5, and 4 spans
  // of 1 as Raid0 or Volume.
  switch (a.level) {
    case Level::Raid1:
    case Level::Raid5:
      *spans = 1;
      *members = n;
      return;
    case Level::Raid10:
      *spans = n / 2;
      *members = 2;
      return;
    case Level::Raid50:
      *spans = 2;
      *members = n / 2;
      return;
    case Level::Raid0:
    case Level::Volume:
      *spans = n;
      *members = 1;
      return;
  }
}

uint64_t DiskId(const std::vector<ImageDisk>& disks, size_t index) {
  // Both the metadata and the later lookup take the id from here, so they agree: index 3 with no
  // id of its own gives 0xD13.
  return disks[index].disk_id != 0 ? disks[index].disk_id : kFirstDiskId + index;
}

bool WriteImage(const ImageDisk& disk, const kxtest::FakeDisk& written, std::string* error) {
  const int fd = ::open(disk.path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    *error = disk.path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  struct stat st {};
  // The file is only grown: an image already larger than the disk keeps its size, and a new one
  // gets its full length without data.
  if (::fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < disk.bytes &&
                                ::ftruncate(fd, static_cast<off_t>(disk.bytes)) != 0)) {
    ok = false;
  }
  // Only sectors holding something go to the file, so that it stays sparse.
  const uint32_t bytes = written.sectorSize;
  for (uint64_t s = 0; ok && s < written.sectors; ++s) {
    const uint8_t* at = written.bytes.data() + s * bytes;
    bool zero = true;
    for (uint32_t i = 0; i < bytes && zero; ++i) zero = at[i] == 0;
    if (!zero && ::pwrite(fd, at, bytes, static_cast<off_t>(s * bytes)) != bytes) ok = false;
  }
  // errno is read before close, which may change it.
  if (!ok) *error = disk.path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

// The bitmap sits one 64 KB unit into the first member's extent; every region's bit is set, as
// the core's own set of the whole range makes it.
bool WriteDirtyBitmap(const ImageDisk& disk, KX_CORE_LOGICAL_DEVICE* device, uint64_t extentStart,
                      std::string* error) {
  KX_SetupLogicalBitmap(device, device->Capacity);
  if (device->Bitmap == nullptr) {
    *error = "no memory for the bitmap";
    return false;
  }
  KX_BitmapSetRange(device, 0, device->Capacity);
  // The bits are copied out because the core's buffer is freed before the file is written.
  std::vector<uint8_t> image(device->Bitmap, device->Bitmap + device->BitmapBytes);
  KX_FreeLogicalBitmap(device);
  const int fd = ::open(disk.path.c_str(), O_RDWR);
  const off_t at = static_cast<off_t>(extentStart * disk.sector + 65536);
  const bool ok =
      fd >= 0 && ::pwrite(fd, image.data(), image.size(), at) == static_cast<ssize_t>(image.size());
  if (!ok) *error = disk.path + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

// The discovery fixture names the device at handle h 0xA000 + h; handles start at 1.
uint64_t ArrayImageId(size_t index) { return 0xA000 + index + 1; }

bool WriteArrayImages(const std::vector<ImageDisk>& disks, const std::vector<ImageArray>& arrays,
                      std::vector<ArrayLayout>* layouts, std::string* error) {
  Writer w;
  w.UseBuses(1);
  w.fx.services.ConfigWritesEnabled = 1;
  std::vector<discovery::ReportDisk> table;
  for (size_t i = 0; i < disks.size(); ++i) {
    const uint16_t device = static_cast<uint16_t>(kFirstDevice + i);
    const bool is4K = disks[i].sector == 4096;
    table.push_back({.device = device,
                     .capacity = disks[i].bytes / disks[i].sector,
                     .is4K = is4K,
                     .port = static_cast<char>('0' + i % 10)});
    discovery::WriteMember(w.Disk(device, is4K), {.diskId = DiskId(disks, i)});
  }
  w.buses[0].report = discovery::BuildReport(table);
  if (w.Run(KX_ConfigInit) != KX_STATUS_SUCCESS) {
    *error = "the core's start-up over the disks failed";
    return false;
  }
  std::vector<KX_CORE_PHYSICAL_DEVICE*> found = w.Current();
  // Disks are matched by id, not by their place in the core's list. The first match wins, so the
  // ids must be distinct.
  auto byId = [&](uint64_t id) -> KX_CORE_PHYSICAL_DEVICE* {
    for (KX_CORE_PHYSICAL_DEVICE* d : found)
      if (d->Id.DeviceID == id) return d;
    return nullptr;
  };
  std::vector<KX_CORE_LOGICAL_DEVICE*> devices;
  for (size_t a = 0; a < arrays.size(); ++a) {
    const ImageArray& spec = arrays[a];
    uint32_t spans = 0, members = 0;
    Shape(spec, &spans, &members);
    std::vector<KX_CORE_PHYSICAL_DEVICE*> members_of;
    for (uint32_t index : spec.disks) {
      // The index is checked first because DiskId reads the vector without a bounds check.
      KX_CORE_PHYSICAL_DEVICE* d = index < disks.size() ? byId(DiskId(disks, index)) : nullptr;
      if (d == nullptr) {
        *error = "array " + std::to_string(a) + ": no disk " + std::to_string(index);
        return false;
      }
      members_of.push_back(d);
    }
    const bool is4K = members_of[0]->Is4K != 0;
    const uint32_t handle = static_cast<uint32_t>(a + 1);
    // Both values are the same byte offset, 512 MiB: 0x20000 * 4096 and 0x100000 * 512. The first
    // member's sector size decides for the whole array.
    const uint64_t extentStart = is4K ? 0x20000 : 0x100000;
    KX_CORE_LOGICAL_DEVICE* device = w.AddDevice(handle, LevelCode(spec.level), spans, members,
                                                 members_of, extentStart, spec.member_sectors);
    devices.push_back(device);
    device->CachePolicy = spec.cache_policy;
    discovery::MarkCreated(device);
    KX_ValidateLogicalDevice(device, 0, 0, 0);
    if (device->State != KX_LD_STATE_NORMAL) {
      *error = "array " + std::to_string(a) + " refused by validation";
      return false;
    }
    if (layouts != nullptr) {
      // The first member's element stands for every member. A stripe unit is 64 KiB in either
      // sector size (16 * 4096 or 128 * 512); Raid5 has one span but is still striped, while Raid1
      // and Volume report 0.
      const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, 0, 0);
      layouts->push_back({.id = device->Id.DeviceID,
                          .spans = spans,
                          .members = members,
                          .capacity = device->Capacity,
                          .data_start = e->DataStart,
                          .member_sectors = e->DataSectors,
                          .stripe_sectors = (spans > 1 && spec.level != Level::Volume) ||
                                                    spec.level == Level::Raid5
                                                ? (is4K ? 16u : 128u)
                                                : 0u,
                          .extent_start = extentStart,
                          .first_disk = spec.disks[0]});
    }
  }
  // No image file has been touched up to here, so a refused array leaves them as they were; a
  // failure further on can leave some already written.
  if (w.Run(KX_UpdateConfig) != KX_STATUS_SUCCESS) {
    *error = "the configuration update failed";
    return false;
  }
  for (size_t i = 0; i < disks.size(); ++i) {
    if (!WriteImage(disks[i], *w.fx.Disk(static_cast<uint16_t>(kFirstDevice + i)), error))
      return false;
  }
  for (size_t a = 0; a < arrays.size(); ++a) {
    // Must follow WriteImage, which creates the file: WriteDirtyBitmap opens it without O_CREAT
    // and writes straight into it, past the part of the disk held in memory.
    if (arrays[a].dirty_bitmap &&
        !WriteDirtyBitmap(disks[arrays[a].disks[0]], devices[a],
                          KX_Element(devices[a], 0, 0)->ExtentStart, error))
      return false;
  }
  w.ExpectClean();
  return true;
}

}  // namespace kxsys
