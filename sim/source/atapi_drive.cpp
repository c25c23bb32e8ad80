// The ATAPI optical drive: IDENTIFY PACKET DEVICE and the common MMC commands over PACKET.
#include "sim/atapi_drive.h"

#include <algorithm>
#include <cstring>

#include "ata_common.h"

namespace sim {

namespace {

using namespace ata_common;

enum Command : uint8_t {
  kPacket = 0xA0,
  kIdentifyPacketDevice = 0xA1,
  kIdentifyDevice = 0xEC,
  kSetFeatures = 0xEF,
};

enum Operation : uint8_t {
  kTestUnitReady = 0x00,
  kRequestSense = 0x03,
  kInquiry = 0x12,
  kReadCapacity = 0x25,
  kRead10 = 0x28,
  kGetConfiguration = 0x46,
};

enum SenseKey : uint8_t {
  kNotReady = 0x02,
  kMediumError = 0x03,
  kIllegalRequest = 0x05,
  kUnitAttention = 0x06,
};

constexpr uint32_t kChunkBlocks = 64;

void PutPadded(uint8_t* at, size_t length, const std::string& text) {
  for (size_t i = 0; i < length; ++i) at[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

}  // namespace

// The medium may be null, which stands for an empty drive. Reset reads config_, so it has to run
// after the members are initialised.
AtapiDrive::AtapiDrive(AtapiDriveConfig config, std::shared_ptr<BlockStore> medium)
    : config_(std::move(config)), medium_(std::move(medium)) {
  Reset();
}

// The bytes 14h and EBh in LBA bits 8 to 23 tell a host that this is a packet device.
AtaTaskFile AtapiDrive::Signature() const {
  AtaTaskFile signature;
  signature.status = 0x00;  // packet devices leave DRDY clear after a reset
  signature.error = 0x01;
  signature.count = 1;
  signature.lba = 0xEB1401;
  return signature;
}

// Drops held sense data and arms the unit attention again if configured. It takes lock_, so it
// waits for a running Execute and must not be called from code that Execute runs.
void AtapiDrive::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  sense_ = Sense{};
  unit_attention_ = config_.unit_attention_at_reset;
}

uint64_t AtapiDrive::Blocks() const { return medium_ ? medium_->Size() / kBlockSize : 0; }

// Draws the injected fault when the command arrives. Execute acts on fail and fail_code from the
// ticket; it does not look at hang or latency.
AtaTicket AtapiDrive::Arrive(const AtaCommand& /*command*/) {
  AtaTicket ticket;
  auto [action, code] = faults_.OnCommand();
  ticket.hang = action == FaultAction::kHang;
  ticket.fail = action == FaultAction::kFail;
  ticket.fail_code = code;
  ticket.latency = config_.command_latency;
  return ticket;
}

// Rebuilt from config_ on each call. SealIdentify has to come last, since its checksum covers
// words 0 to 254 and a later change would break the zero sum.
std::array<uint16_t, 256> AtapiDrive::IdentifyPacket() const {
  std::array<uint16_t, 256> w{};
  w[0] = 0x8580;  // ATAPI, CD/DVD device, removable, 12-byte packets
  PutString(w, 10, 10, config_.serial);
  PutString(w, 23, 4, config_.firmware);
  PutString(w, 27, 20, config_.model);
  w[49] = 0x0B00;  // IORDY, LBA, DMA
  w[50] = 0x4000;
  w[53] = 0x0006;
  w[63] = 0x0007;
  w[64] = 0x0003;
  w[65] = w[66] = w[67] = w[68] = 0x0078;
  // One bit per supported generation, starting at bit 1 and capped at 3: generation 2 gives
  // 0x0006, 3 or more gives 0x000E.
  uint16_t gens = 0;
  for (uint8_t g = 1; g <= config_.sata_generation && g <= 3; ++g) gens |= 1u << g;
  w[76] = gens;
  w[80] = 0x01F0;  // ATA/ATAPI-4 to ATA8-ACS
  w[82] = 0x0010;  // PACKET feature set
  w[83] = 0x4000;
  w[84] = 0x4000;
  w[85] = 0x0010;
  w[87] = 0x4000;
  w[88] = 0x407F;  // Ultra DMA 0-6, mode 6 selected
  w[222] = 0x103F;
  SealIdentify(w);
  return w;
}

AtaTaskFile AtapiDrive::PacketGood() const {
  AtaTaskFile out;
  out.status = ata::kStatusDrdy;
  out.count = 0x03;  // interrupt reason: I/O and C/D, the command is over
  return out;
}

// Ends a command with an error and keeps the sense for a following REQUEST SENSE. Key 5 gives
// error 0x50 plus ABRT, key 2 gives 0x20. It writes sense_, so the caller must hold lock_.
AtaTaskFile AtapiDrive::CheckCondition(const Sense& sense) {
  sense_ = sense;
  AtaTaskFile out;
  out.status = ata::kStatusDrdy | ata::kStatusErr;
  out.error =
      static_cast<uint8_t>(sense.key << 4 | (sense.key == kIllegalRequest ? ata::kErrorAbrt : 0));
  out.count = 0x03;
  return out;
}

// Runs one command under lock_ from start to end, so commands and Reset do not interleave on
// sense_ and unit_attention_. The packet is used by PACKET alone and may be null for the others.
AtaResult AtapiDrive::Execute(const AtaCommand& command, const AtaTicket& ticket,
                              const uint8_t* packet, AtaTransfer& transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  AtaTaskFile abort;
  abort.status = ata::kStatusDrdy | ata::kStatusErr;
  abort.error = ata::kErrorAbrt;
  // An injected failure returns before the switch, so sense data and a pending unit attention stay
  // as they were. The code holds status in the high byte and error in the low one, and a zero byte
  // keeps the default: 0x0040 gives the default status with error 0x40.
  if (ticket.fail) {
    if ((ticket.fail_code >> 8) != 0)
      abort.status = static_cast<uint8_t>(ticket.fail_code >> 8) | 1;
    if ((ticket.fail_code & 0xFF) != 0) abort.error = static_cast<uint8_t>(ticket.fail_code);
    return {AtaProtocol::kNonData, abort};
  }
  switch (command.command) {
    case kIdentifyPacketDevice: {
      auto bytes = ToBytes(IdentifyPacket());
      if (!transfer.ToHost(bytes.data(), bytes.size())) return {AtaProtocol::kNonData, abort};
      AtaTaskFile out;
      out.status = ata::kStatusDrdy;
      return {AtaProtocol::kPioIn, out};
    }
    case kIdentifyDevice: {
      // A packet device refuses IDENTIFY DEVICE and leaves its signature in the registers.
      AtaTaskFile out = Signature();
      out.status = ata::kStatusDrdy | ata::kStatusErr;
      out.error = ata::kErrorAbrt;
      return {AtaProtocol::kNonData, out};
    }
    case kSetFeatures: {
      // The mode is checked but not stored: 0x46 succeeds, 0x47 aborts, and the words
      // IdentifyPacket reports stay the same.
      uint8_t mode = static_cast<uint8_t>(command.count);
      bool ok = (command.features & 0xFF) == 0x03 &&
                (mode <= 0x01 || (mode >= 0x08 && mode <= 0x0C) || (mode >= 0x20 && mode <= 0x22) ||
                 (mode >= 0x40 && mode <= 0x46));
      AtaTaskFile out;
      out.status = ata::kStatusDrdy;
      return {AtaProtocol::kNonData, ok ? out : abort};
    }
    case kPacket:
      if (packet == nullptr) return {AtaProtocol::kNonData, abort};
      return Packet(command, packet, transfer);
    default:
      return {AtaProtocol::kNonData, abort};
  }
}

// Runs one CDB. Execute already holds lock_, which is not recursive, so nothing here may take it.
// Errors come back as sense data through CheckCondition instead of a plain abort.
AtaResult AtapiDrive::Packet(const AtaCommand& command, const uint8_t* cdb, AtaTransfer& transfer) {
  const bool dma = (command.features & 0x01) != 0;
  const AtaProtocol protocol = dma ? AtaProtocol::kPacketDma : AtaProtocol::kPacketPio;
  // PIO transfers are cut into pieces of the byte count limit; a limit of zero cannot move data.
  const uint32_t byte_limit = static_cast<uint32_t>((command.lba >> 8) & 0xFFFF);
  // Sends the reply cut to the allocation length: 18 bytes of sense with an allocation of 8 send
  // 8. An empty reply succeeds before the byte limit is looked at, since there is nothing to move.
  auto send = [&](const std::vector<uint8_t>& data, uint32_t allocation) -> AtaResult {
    size_t length = std::min<size_t>(data.size(), allocation);
    if (length == 0) return {protocol, PacketGood()};
    if (!dma && byte_limit == 0) return {protocol, CheckCondition({kIllegalRequest, 0x24, 0})};
    if (!transfer.ToHost(data.data(), length)) {
      return {protocol, CheckCondition({kIllegalRequest, 0x24, 0})};
    }
    return {protocol, PacketGood()};
  };
  const uint8_t operation = cdb[0];
  // Without autosense the sense data of a CHECK CONDITION waits for the next command only: any
  // command but REQUEST SENSE drops it.
  if (operation != kRequestSense) sense_ = Sense{};
  // A pending unit attention is reported once, except to the commands that never report it.
  if (unit_attention_ && operation != kInquiry && operation != kRequestSense &&
      operation != kGetConfiguration) {
    // Cleared before reporting, so the host's retry goes through. The command itself is not run.
    unit_attention_ = false;
    return {protocol, CheckCondition({kUnitAttention, 0x29, 0x00})};
  }
  switch (operation) {
    case kTestUnitReady:
      if (!medium_) return {protocol, CheckCondition({kNotReady, 0x3A, 0x00})};
      return {protocol, PacketGood()};
    case kRequestSense: {
      // A pending unit attention takes the place of the held sense, and returning it here counts
      // as its one report.
      Sense sense = sense_;
      if (unit_attention_) {
        sense = {kUnitAttention, 0x29, 0x00};
        unit_attention_ = false;
      }
      // Cleared before send, because send may fail and store new sense that has to survive.
      sense_ = Sense{};
      std::vector<uint8_t> data(18, 0);
      data[0] = sense.info_valid ? 0xF0 : 0x70;
      data[2] = sense.key;
      PutBe32(&data[3], sense.info);
      data[7] = 10;
      data[12] = sense.asc;
      data[13] = sense.ascq;
      return send(data, cdb[4]);
    }
    case kInquiry: {
      bool ok = true;
      std::vector<uint8_t> data = Inquiry(cdb, &ok);
      if (!ok) return {protocol, CheckCondition({kIllegalRequest, 0x24, 0x00})};
      return send(data, GetBe16(&cdb[3]));
    }
    case kReadCapacity: {
      if (!medium_) return {protocol, CheckCondition({kNotReady, 0x3A, 0x00})};
      std::vector<uint8_t> data(8, 0);
      uint64_t blocks = Blocks();
      // The reply holds the last block's address, not the count: 1000 blocks give 999. A medium
      // without a whole block gives 0 instead of wrapping.
      PutBe32(&data[0],
              blocks == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(blocks - 1, 0xFFFFFFFF)));
      PutBe32(&data[4], kBlockSize);
      return send(data, 8);
    }
    case kRead10: {
      if (!medium_) return {protocol, CheckCondition({kNotReady, 0x3A, 0x00})};
      uint64_t lba = GetBe32(&cdb[2]);
      uint32_t count = GetBe16(&cdb[7]);
      // The first test keeps the subtraction from wrapping. With 100 blocks, address 98 with count
      // 2 passes and count 3 fails; address 100 with count 0 passes and moves nothing.
      if (lba > Blocks() || count > Blocks() - lba) {
        return {protocol, CheckCondition({kIllegalRequest, 0x21, 0x00})};
      }
      // The blocks do not go through send, so its byte limit check is repeated here, before
      // anything is read.
      if (count > 0 && !dma && byte_limit == 0) {
        return {protocol, CheckCondition({kIllegalRequest, 0x24, 0x00})};
      }
      std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kChunkBlocks)) * kBlockSize);
      for (uint32_t done = 0; done < count;) {
        uint32_t n = std::min(count - done, kChunkBlocks);
        uint64_t at = lba + done;
        // Blocks ahead of the first bad one still reach the host. A read of blocks 0 to 99 with
        // block 70 bad sends 64 blocks, then 6, then fails with 70 as the sense information.
        auto bad = faults_.CheckRange(at, n, false);
        uint32_t good = bad ? static_cast<uint32_t>(bad->first - at) : n;
        if (good > 0) {
          if (!medium_->Read(at * kBlockSize, buffer.data(), uint64_t{good} * kBlockSize) ||
              !transfer.ToHost(buffer.data(), uint64_t{good} * kBlockSize)) {
            return {protocol,
                    CheckCondition({kMediumError, 0x11, 0x00, true, static_cast<uint32_t>(at)})};
          }
        }
        if (bad) {
          return {protocol, CheckCondition({kMediumError, 0x11, 0x00, true,
                                            static_cast<uint32_t>(bad->first)})};
        }
        done += n;
      }
      return {protocol, PacketGood()};
    }
    case kGetConfiguration:
      return send(Configuration(cdb), GetBe16(&cdb[7]));
    default:
      return {protocol, CheckCondition({kIllegalRequest, 0x20, 0x00})};
  }
}

// Sets *ok to false for a page it does not have and leaves it alone otherwise, so the caller must
// start with true.
std::vector<uint8_t> AtapiDrive::Inquiry(const uint8_t* cdb, bool* ok) {
  const bool evpd = (cdb[1] & 0x01) != 0;
  const uint8_t page = cdb[2];
  if (!evpd) {
    if (page != 0) {
      *ok = false;
      return {};
    }
    std::vector<uint8_t> data(36, 0);
    data[0] = 0x05;  // CD/DVD device
    data[1] = 0x80;  // removable
    data[2] = 0x05;  // SPC-3
    data[3] = 0x02;  // response data format 2; NORMACA and HISUP clear
    // Additional length: the 36 bytes less the first 5.
    data[4] = 31;
    PutPadded(&data[8], 8, config_.vendor);
    PutPadded(&data[16], 16, config_.product);
    PutPadded(&data[32], 4, config_.revision);
    return data;
  }
  if (page == 0x00) {
    return {0x05, 0x00, 0x00, 0x02, 0x00, 0x80};
  }
  if (page == 0x80) {
    std::vector<uint8_t> data(4 + config_.serial.size(), 0);
    data[0] = 0x05;
    data[1] = 0x80;
    data[3] = static_cast<uint8_t>(config_.serial.size());
    std::memcpy(&data[4], config_.serial.data(), config_.serial.size());
    return data;
  }
  *ok = false;
  return {};
}

// GET CONFIGURATION: the feature header and the descriptors the request type selects.
std::vector<uint8_t> AtapiDrive::Configuration(const uint8_t* cdb) {
  const uint8_t request_type = cdb[1] & 0x03;
  const uint16_t start = GetBe16(&cdb[2]);
  // Zero without a medium, so no profile is marked current, nor are features 0x001E and 0x001F.
  const uint16_t current_profile = medium_ ? config_.profile : 0x0000;
  struct Feature {
    uint16_t code;
    bool current;
    std::vector<uint8_t> body;  // additional data after the 4-byte descriptor header
  };
  std::vector<Feature> features;
  {
    std::vector<uint8_t> profiles;
    for (uint16_t p : {uint16_t{0x0010}, uint16_t{0x0008}}) {
      profiles.push_back(static_cast<uint8_t>(p >> 8));
      profiles.push_back(static_cast<uint8_t>(p));
      profiles.push_back(p == current_profile ? 0x01 : 0x00);
      profiles.push_back(0);
    }
    features.push_back({0x0000, true, profiles});
  }
  features.push_back(
      {0x0001, true, {0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00}});  // Serial ATAPI
  features.push_back({0x0003, true, {0x29, 0x00, 0x00, 0x00}});           // removable medium, tray
  std::vector<uint8_t> random(8, 0);
  PutBe32(&random[0], kBlockSize);
  random[5] = current_profile == 0x0010 ? 16 : 1;  // blocking
  features.push_back({0x0010, medium_ != nullptr, random});
  features.push_back({0x001E, current_profile == 0x0008, {0x00, 0x00, 0x00, 0x00}});
  features.push_back({0x001F, current_profile == 0x0010, {}});  // DVD Read, version 0

  std::vector<uint8_t> data(8, 0);
  PutBe16(&data[6], current_profile);
  for (const Feature& f : features) {
    bool take = false;
    // Type 0 takes the features from start on, type 1 the current ones among them, type 2 just the
    // one equal to start; type 3 leaves the bare header.
    switch (request_type) {
      case 0:
        take = f.code >= start;
        break;
      case 1:
        take = f.code >= start && f.current;
        break;
      case 2:
        take = f.code == start;
        break;
      default:
        break;
    }
    if (!take) continue;
    data.push_back(static_cast<uint8_t>(f.code >> 8));
    data.push_back(static_cast<uint8_t>(f.code));
    // Version in bits 5:2 (the Core descriptor is version 2), persistent bit 1, current bit 0.
    uint8_t flags =
        static_cast<uint8_t>((f.code == 0x0001 ? 0x08 : 0x00) | (f.code <= 0x0001 ? 0x02 : 0x00) |
                             (f.current ? 0x01 : 0x00));
    data.push_back(flags);
    data.push_back(static_cast<uint8_t>(f.body.size()));
    data.insert(data.end(), f.body.begin(), f.body.end());
  }
  // Written last, when the size is known; the length field does not count itself. Type 2 for
  // feature 0x0003 gives 8 + 4 + 4 = 16 bytes and a length of 12.
  PutBe32(&data[0], static_cast<uint32_t>(data.size() - 4));
  return data;
}

}  // namespace sim
