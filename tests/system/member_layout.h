// Where a logical sector of an array lies on its members' images, by the layout the arrays
// were written with (written apart from the driver's mappers): on every copy of a mirror at the
// same offset, on one member by stripe unit, on each copy of its span's unit for a striped
// mirror, and for parity rows with the parity of row r on member r mod n.
#pragma once

#include <cstdint>
#include <vector>

#include "array_writer.h"

namespace kxsys {

struct Place {
  uint32_t disk;  // the index the caller gave the member in `disks`
  uint64_t lba;   // sector of that disk's image
};

inline std::vector<Place> PlacesOf(Level level, const std::vector<uint32_t>& disks,
                                   const ArrayLayout& layout, uint64_t lba) {
  std::vector<Place> out;
  if (level == Level::Raid1) {
    for (uint32_t d : disks) out.push_back({d, layout.data_start + lba});
    return out;
  }
  const uint64_t unit = layout.stripe_sectors;
  if (level == Level::Raid5) {
    // The data columns of a row on the members other than its parity member, in order.
    const uint64_t n = disks.size();
    const uint64_t row = lba / (unit * (n - 1));
    const uint64_t data = (lba % (unit * (n - 1))) / unit;
    const uint64_t parity = row % n;
    const uint64_t member = data < parity ? data : data + 1;
    out.push_back({disks[member], layout.data_start + row * unit + lba % unit});
    return out;
  }
  if (level == Level::Raid10) {
    const uint64_t spans = disks.size() / 2;
    const uint64_t span = (lba / unit) % spans;
    const uint64_t at = layout.data_start + (lba / (unit * spans)) * unit + lba % unit;
    for (uint64_t k = 0; k < 2; ++k) out.push_back({disks[span * 2 + k], at});
    return out;
  }
  const uint64_t n = disks.size();
  const uint32_t member = static_cast<uint32_t>((lba / unit) % n);
  out.push_back({disks[member], layout.data_start + (lba / (unit * n)) * unit + lba % unit});
  return out;
}

}  // namespace kxsys
