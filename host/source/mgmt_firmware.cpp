// Drive firmware through the configuration unit: the image in frames of 4096 bytes, one write
// command 50 each, as the driver reassembles it (a frame descriptor at byte 32 of the packet,
// the frame's data further in the same packet).
#include <algorithm>
#include <cstring>

#include "cmn/kx_hw_cmn.h"
#include "host/mgmt_client.h"
#include "kx_mgmt_format.h"

namespace host {
namespace {

// The frame descriptor of command 50, offsets in the packet.
constexpr size_t kDriveId = 32;
constexpr size_t kDriveNumber = 40;
constexpr size_t kRoute = 42;
constexpr size_t kImageSize = 48;
constexpr size_t kFrameLength = 52;
constexpr size_t kFrames = 60;
constexpr size_t kSequence = 64;
constexpr size_t kDataOffset = 68;
constexpr size_t kLast = 72;
constexpr size_t kCrc = 76;
// Where the frame's data lies in the packet: past the 1024 bytes of the descriptor's packet.
constexpr uint32_t kData = 1024;

// The standard CRC-32 (IEEE 802.3, reflected, initial and final value all ones) that the
// driver checks the reassembled image against.
uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

template <typename T>
void Put(std::vector<uint8_t>* bytes, size_t offset, T value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(T));
}

}  // namespace

MgmtReply MgmtClient::DownloadDriveFirmware(const MgmtDisk& disk,
                                            const std::vector<uint8_t>& image) {
  if (image.empty() || image.size() % KX_HW_FIRMWARE_BLOCK != 0)
    return Fail("a firmware image is a whole number of 512-byte blocks, not " +
                std::to_string(image.size()) + " bytes");
  if (image.size() > KX_HW_DRIVE_FIRMWARE_BUFFER_SIZE)
    return Fail("a firmware image is at most " + std::to_string(KX_HW_DRIVE_FIRMWARE_BUFFER_SIZE) +
                " bytes, not " + std::to_string(image.size()));
  if (disk.serial_field.size() != 20) return Fail("the disk's serial number is not known");
  // The hardware layer names drives by the id it derives from their serial number.
  const uint64_t id = KX_HW_CMN_SerialToDeviceId(disk.serial_field.data());
  const uint32_t size = static_cast<uint32_t>(image.size());
  const uint32_t frames = (size + KX_HW_FW_FRAME_SIZE - 1) / KX_HW_FW_FRAME_SIZE;
  const uint32_t crc = Crc32(image.data(), size);
  MgmtReply reply;
  for (uint32_t n = 1; n <= frames; ++n) {
    const uint32_t at = (n - 1) * KX_HW_FW_FRAME_SIZE;
    const uint32_t length = std::min<uint32_t>(KX_HW_FW_FRAME_SIZE, size - at);
    std::vector<uint8_t> packet(kData + length, 0);
    Put<uint64_t>(&packet, kDriveId, id);
    Put<uint16_t>(&packet, kDriveNumber, disk.handle);
    Put<uint16_t>(&packet, kRoute, disk.route);
    Put<uint32_t>(&packet, kImageSize, size);
    Put<uint32_t>(&packet, kFrameLength, length);
    Put<uint32_t>(&packet, kFrames, frames);
    Put<uint32_t>(&packet, kSequence, n);
    Put<uint32_t>(&packet, kDataOffset, kData);
    Put<uint32_t>(&packet, kLast, n == frames ? 1 : 0);
    Put<uint32_t>(&packet, kCrc, crc);
    std::memcpy(packet.data() + kData, image.data() + at, length);
    // Command() puts its own 32-byte header in front.
    reply = Command(KX_CMD_DOWNLOAD_DRIVE_FIRMWARE,
                    std::vector<uint8_t>(packet.begin() + 32, packet.end()));
    if (!reply.ok()) {
      last_error_ = "firmware frame " + std::to_string(n) + " of " + std::to_string(frames) + ": " +
                    last_error_;
      return reply;
    }
  }
  return reply;
}

}  // namespace host
