// An ATAPI optical drive (MMC) over a disc image of 2048-byte sectors, such as an ISO file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ata_drive.h"

namespace sim {

struct AtapiDriveConfig {
  std::string model = "KXSIM DVD-ROM";
  std::string serial = "KXA0000000000001";
  std::string firmware = "KX01";
  std::string vendor = "KXSIM";     // INQUIRY, 8 characters
  std::string product = "DVD-ROM";  // INQUIRY, 16 characters
  std::string revision = "KX01";    // INQUIRY, 4 characters
  uint16_t profile = 0x0010;        // current MMC profile: 0x0008 CD-ROM, 0x0010 DVD-ROM
  uint8_t sata_generation = 1;
  bool unit_attention_at_reset = true;  // report "power on or reset occurred" once after a reset
  Nanoseconds command_latency = 0;
  Nanoseconds ready_delay = 0;
};

class AtapiDrive : public AtaDevice {
 public:
  static constexpr uint32_t kBlockSize = 2048;

  // A null medium is an empty tray.
  AtapiDrive(AtapiDriveConfig config, std::shared_ptr<BlockStore> medium);

  AtaTaskFile Signature() const override;
  uint8_t Generation() const override { return config_.sata_generation; }
  Nanoseconds ReadyDelay() const override { return config_.ready_delay; }
  void Reset() override;
  void PowerOn() override { Reset(); }
  AtaTicket Arrive(const AtaCommand& command) override;
  AtaResult Execute(const AtaCommand& command, const AtaTicket& ticket, const uint8_t* packet,
                    AtaTransfer& transfer) override;

  const AtapiDriveConfig& config() const { return config_; }
  std::array<uint16_t, 256> IdentifyPacket() const;

 private:
  struct Sense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool info_valid = false;
    uint32_t info = 0;
  };

  AtaResult Packet(const AtaCommand& command, const uint8_t* cdb, AtaTransfer& transfer);
  AtaTaskFile CheckCondition(const Sense& sense);
  AtaTaskFile PacketGood() const;
  std::vector<uint8_t> Inquiry(const uint8_t* cdb, bool* ok);
  std::vector<uint8_t> Configuration(const uint8_t* cdb);
  uint64_t Blocks() const;

  const AtapiDriveConfig config_;
  std::shared_ptr<BlockStore> medium_;
  mutable std::mutex lock_;
  Sense sense_;  // what REQUEST SENSE returns next
  bool unit_attention_ = false;
};

}  // namespace sim
