// The AHCI host bus adapter: register file, command engine, FIS reception, link and hot plug.
#include "sim/ahci_hba.h"

#include <algorithm>
#include <cstring>

#include "sim/bytes.h"

namespace sim {

namespace {

// Generic host control (AHCI 1.3 section 3.1).
constexpr uint32_t kCap = 0x00;
constexpr uint32_t kGhc = 0x04;
constexpr uint32_t kIs = 0x08;
constexpr uint32_t kPi = 0x0C;
constexpr uint32_t kVs = 0x10;
constexpr uint32_t kCccCtl = 0x14;
constexpr uint32_t kEmLoc = 0x1C;
constexpr uint32_t kEmCtl = 0x20;
constexpr uint32_t kPortBase = 0x100;
constexpr uint32_t kPortStride = 0x80;
constexpr uint32_t kVersion13 = 0x00010300;

constexpr uint32_t kCapS64a = 1u << 31;
constexpr uint32_t kCapSncq = 1u << 30;
constexpr uint32_t kCapSss = 1u << 27;
constexpr uint32_t kCapSalp = 1u << 26;
constexpr uint32_t kCapSal = 1u << 25;
constexpr uint32_t kCapSclo = 1u << 24;
constexpr uint32_t kCapSam = 1u << 18;
constexpr uint32_t kCapSsc = 1u << 14;
constexpr uint32_t kCapPsc = 1u << 13;
constexpr uint32_t kCapEms = 1u << 6;
constexpr uint32_t kCapSxs = 1u << 5;

constexpr uint32_t kGhcHr = 1u << 0;
constexpr uint32_t kGhcIe = 1u << 1;
constexpr uint32_t kGhcAe = 1u << 31;

constexpr uint32_t kEmCtlTm = 1u << 8;
constexpr uint32_t kEmCtlRst = 1u << 9;
constexpr uint32_t kEmSuppLed = 1u << 16;
constexpr uint32_t kEmAttrXmt = 1u << 25;

// Port registers (section 3.3).
constexpr uint32_t kPxClb = 0x00;
constexpr uint32_t kPxClbu = 0x04;
constexpr uint32_t kPxFb = 0x08;
constexpr uint32_t kPxFbu = 0x0C;
constexpr uint32_t kPxIs = 0x10;
constexpr uint32_t kPxIe = 0x14;
constexpr uint32_t kPxCmd = 0x18;
constexpr uint32_t kPxTfd = 0x20;
constexpr uint32_t kPxSig = 0x24;
constexpr uint32_t kPxSsts = 0x28;
constexpr uint32_t kPxSctl = 0x2C;
constexpr uint32_t kPxSerr = 0x30;
constexpr uint32_t kPxSact = 0x34;
constexpr uint32_t kPxCi = 0x38;

// PxIS / PxIE.
constexpr uint32_t kIsDhrs = 1u << 0;
constexpr uint32_t kIsPss = 1u << 1;
constexpr uint32_t kIsSdbs = 1u << 3;
constexpr uint32_t kIsUfs = 1u << 4;
constexpr uint32_t kIsDps = 1u << 5;
constexpr uint32_t kIsPcs = 1u << 6;
constexpr uint32_t kIsPrcs = 1u << 22;
constexpr uint32_t kIsOfs = 1u << 24;
constexpr uint32_t kIsInfs = 1u << 26;
constexpr uint32_t kIsIfs = 1u << 27;
constexpr uint32_t kIsHbds = 1u << 28;
constexpr uint32_t kIsHbfs = 1u << 29;
constexpr uint32_t kIsTfes = 1u << 30;
constexpr uint32_t kIsMirrored = kIsUfs | kIsPcs | kIsPrcs;
constexpr uint32_t kIsValid = 0xFDC000FF;

// PxCMD.
constexpr uint32_t kCmdSt = 1u << 0;
constexpr uint32_t kCmdSud = 1u << 1;
constexpr uint32_t kCmdPod = 1u << 2;
constexpr uint32_t kCmdClo = 1u << 3;
constexpr uint32_t kCmdFre = 1u << 4;
constexpr uint32_t kCmdFr = 1u << 14;
constexpr uint32_t kCmdCr = 1u << 15;
constexpr uint32_t kCmdHpcp = 1u << 18;
constexpr uint32_t kCmdEsp = 1u << 21;
constexpr uint32_t kCmdAtapi = 1u << 24;
constexpr uint32_t kCmdDlae = 1u << 25;
constexpr uint32_t kCmdAlpe = 1u << 26;
constexpr uint32_t kCmdAsp = 1u << 27;

// PxSERR.
constexpr uint32_t kSerrValid = 0x07FF0F03;
constexpr uint32_t kErrRecoveredData = 1u << 0;  // ERR.I
constexpr uint32_t kErrTransient = 1u << 8;      // ERR.T
constexpr uint32_t kErrProtocol = 1u << 10;
constexpr uint32_t kDiagCrc = 1u << 21;        // DIAG.C
constexpr uint32_t kDiagHandshake = 1u << 22;  // DIAG.H
constexpr uint32_t kDiagN = 1u << 16;          // PhyRdy change
constexpr uint32_t kDiagW = 1u << 18;          // COMWAKE detected
constexpr uint32_t kDiagF = 1u << 25;          // unknown FIS
constexpr uint32_t kDiagX = 1u << 26;          // exchanged: COMINIT received

// Task file status bits the HBA itself looks at.
constexpr uint32_t kTfdBsy = 0x80;
constexpr uint32_t kTfdDrq = 0x08;
constexpr uint32_t kTfdAfterReset = 0x7F;

// FIS types and the received-FIS area (section 4.2.1).
constexpr uint8_t kFisH2d = 0x27;
constexpr uint8_t kFisD2h = 0x34;
constexpr uint8_t kFisDmaSetup = 0x41;
constexpr uint8_t kFisPioSetup = 0x5F;
constexpr uint8_t kFisSetDeviceBits = 0xA1;
constexpr uint32_t kRfisDma = 0x00;
constexpr uint32_t kRfisPio = 0x20;
constexpr uint32_t kRfisD2h = 0x40;
constexpr uint32_t kRfisSdb = 0x58;

constexpr uint8_t kControlSrst = 0x04;

uint32_t ByteMaskBits(uint32_t byte_mask) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    if (byte_mask & (1u << i)) bits |= 0xFFu << (8 * i);
  }
  return bits;
}

void PutTaskFile(uint8_t* fis, const AtaTaskFile& tf) {
  fis[2] = tf.status;
  fis[3] = tf.error;
  fis[4] = static_cast<uint8_t>(tf.lba);
  fis[5] = static_cast<uint8_t>(tf.lba >> 8);
  fis[6] = static_cast<uint8_t>(tf.lba >> 16);
  fis[7] = tf.device;
  fis[8] = static_cast<uint8_t>(tf.lba >> 24);
  fis[9] = static_cast<uint8_t>(tf.lba >> 32);
  fis[10] = static_cast<uint8_t>(tf.lba >> 40);
  fis[12] = static_cast<uint8_t>(tf.count);
  fis[13] = static_cast<uint8_t>(tf.count >> 8);
}

}  // namespace

// The host side of a command's data: walks the command table's PRD entries (section 4.2.3.3),
// fetching each from memory as the transfer reaches it.
class PrdTransfer : public AtaTransfer {
 public:
  enum class Failure : uint8_t { kNone, kHostBus, kOverflow, kUnderrun };

  PrdTransfer(AhciHba& hba, uint32_t port, uint32_t slot)
      : hba_(hba), port_(port), entry_(hba.ports_[port].slots[slot]) {}

  bool ToHost(const void* data, uint64_t length) override {
    return Move(static_cast<uint8_t*>(const_cast<void*>(data)), length, true);
  }
  bool FromHost(void* data, uint64_t length) override {
    return Move(static_cast<uint8_t*>(data), length, false);
  }
  // The same walk as Move, on a copy of the position: nothing is taken unless every piece lies
  // in mapped memory (else Move walks it again and records the fault).
  bool TakeSpans(uint64_t length, bool to_host, std::vector<Span>* spans) override {
    if (failure_ != Failure::kNone) return false;
    PhysicalMemory& memory = hba_.machine()->memory();
    const size_t first = spans->size();
    bool loaded = loaded_, interrupt = interrupt_, completed = false;
    uint32_t index = index_;
    uint64_t base = base_, size = size_, offset = offset_;
    {
      PhysicalMemory::Lookups lookups(memory);  // the map's lock once for the whole walk
      // The rest of the PRD table, when it lies in one region (it does, in one command table):
      // its entries are then found without a lookup each; else entry by entry.
      const uint32_t table_from = index;
      const uint8_t* table =
          index < entry_.prdtl
              ? lookups.HostOf(entry_.table + 0x80 + 16ull * index, 16ull * (entry_.prdtl - index))
              : nullptr;
      for (uint64_t left = length; left > 0;) {
        if (!loaded) {
          const uint8_t* prd = index >= entry_.prdtl ? nullptr
                               : table != nullptr
                                   ? table + 16ull * (index - table_from)
                                   : lookups.HostOf(entry_.table + 0x80 + 16ull * index, 16);
          if (prd == nullptr) {
            spans->resize(first);
            return false;
          }
          Decode(prd, &base, &size, &interrupt);
          offset = 0;
          loaded = true;
        }
        uint64_t n = std::min(left, size - offset);
        uint8_t* host = lookups.HostOf(base + offset, n);
        if (host == nullptr) {
          spans->resize(first);
          return false;
        }
        if (spans->size() > first && spans->back().data + spans->back().length == host)
          spans->back().length += n;
        else
          spans->push_back(Span{host, n});
        left -= n;
        offset += n;
        if (offset == size) {
          completed = completed || interrupt;
          ++index;
          loaded = false;
        }
      }
    }
    if (!Started(to_host)) {
      spans->resize(first);
      return false;
    }
    loaded_ = loaded;
    interrupt_ = interrupt;
    index_ = index;
    base_ = base;
    size_ = size;
    offset_ = offset;
    bytes_ += length;
    if (completed) hba_.ports_[port_].is |= kIsDps;
    return true;
  }
  uint64_t bytes() const { return bytes_; }
  Failure failure() const { return failure_; }

 private:
  // One PRD entry: its data's address, its byte count (bit 0 always reads as one: every entry
  // holds an even number of bytes) and its interrupt bit.
  void Decode(const uint8_t* prd, uint64_t* base, uint64_t* size, bool* interrupt) const {
    *base = hba_.Address(GetLe32(prd) & ~1u, GetLe32(prd + 4));
    const uint32_t dbc = GetLe32(prd + 12);
    *size = ((dbc & 0x3FFFFF) | 1) + 1;
    *interrupt = (dbc >> 31) != 0;
  }

  // First-party DMA starts with the device naming the command's buffer by its tag.
  bool Started(bool to_host) {
    if (!started_ && entry_.ticket.queued) {
      uint8_t fis[28] = {};
      fis[0] = kFisDmaSetup;
      fis[1] = to_host ? 0x20 : 0x00;
      fis[4] = static_cast<uint8_t>((entry_.command.count >> 3) & 0x1F);  // the tag
      if (!hba_.PostFis(port_, kRfisDma, fis, sizeof(fis))) {
        failure_ = Failure::kHostBus;
        return false;
      }
    }
    started_ = true;
    return true;
  }

  bool Move(uint8_t* data, uint64_t length, bool to_host) {
    if (failure_ != Failure::kNone) return false;
    PhysicalMemory& memory = hba_.machine()->memory();
    if (!Started(to_host)) return false;
    while (length > 0) {
      if (!loaded_) {
        if (index_ >= entry_.prdtl) {
          failure_ = to_host ? Failure::kOverflow : Failure::kUnderrun;
          return false;
        }
        uint8_t prd[16];
        if (!memory.Read(entry_.table + 0x80 + 16ull * index_, prd, sizeof(prd), hba_.Name())) {
          failure_ = Failure::kHostBus;
          return false;
        }
        Decode(prd, &base_, &size_, &interrupt_);
        offset_ = 0;
        loaded_ = true;
      }
      uint64_t n = std::min(length, size_ - offset_);
      bool ok = to_host ? memory.Write(base_ + offset_, data, n, hba_.Name())
                        : memory.Read(base_ + offset_, data, n, hba_.Name());
      if (!ok) {
        failure_ = Failure::kHostBus;
        return false;
      }
      data += n;
      length -= n;
      offset_ += n;
      bytes_ += n;
      if (offset_ == size_) {
        if (interrupt_) hba_.ports_[port_].is |= kIsDps;
        ++index_;
        loaded_ = false;
      }
    }
    return true;
  }

  AhciHba& hba_;
  uint32_t port_;
  const AhciHba::Slot& entry_;
  bool started_ = false;
  bool loaded_ = false;
  uint32_t index_ = 0;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  bool interrupt_ = false;
  uint64_t bytes_ = 0;
  Failure failure_ = Failure::kNone;
};

AhciHba::AhciHba(AhciHbaConfig config)
    : PciFunction(config.name, config.vendor_id, config.device_id, config.subsystem_vendor_id,
                  config.subsystem_id, config.class_code),
      config_(std::move(config)),
      abar_(config_.abar < 6 ? config_.abar : 5) {
  uint32_t ports = std::clamp<uint32_t>(config_.ports, 1, 32);
  pi_ = config_.ports_implemented != 0 ? config_.ports_implemented
                                       : (ports == 32 ? 0xFFFFFFFFu : (1u << ports) - 1);
  uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(pi_));
  ports = std::max(ports, highest + 1);
  uint32_t slots = std::clamp<uint32_t>(config_.command_slots, 1, 32);
  slot_mask_ = slots == 32 ? 0xFFFFFFFFu : (1u << slots) - 1;
  uint32_t speed = std::clamp<uint32_t>(config_.interface_speed, 1, 3);
  cap_ = (ports - 1) | (slots - 1) << 8 | speed << 20;
  if (config_.addressing64) cap_ |= kCapS64a;
  if (config_.ncq) cap_ |= kCapSncq;
  if (config_.staggered_spin_up) cap_ |= kCapSss;
  if (config_.aggressive_link_pm) cap_ |= kCapSalp;
  if (config_.activity_led) cap_ |= kCapSal;
  if (config_.command_list_override) cap_ |= kCapSclo;
  if (config_.ahci_only) cap_ |= kCapSam;
  if (config_.slumber_state) cap_ |= kCapSsc;
  if (config_.partial_state) cap_ |= kCapPsc;
  if (config_.enclosure_management) cap_ |= kCapEms;
  for (uint32_t p = 0; p < 32; ++p) {
    if ((pi_ & (1u << p)) && config_.port[p].external) cap_ |= kCapSxs;
  }
  em_offset_ = kPortBase + kPortStride * ports;
  bar_size_ = 0x800;
  while (bar_size_ < em_offset_ + 8) bar_size_ *= 2;
  SetConfig8(0x08, config_.revision);
  DeclareBar(abar_, bar_size_, false);
  ghc_ = config_.ahci_only ? kGhcAe : 0;
  for (uint32_t p = 0; p < 32; ++p) ResetPortRegisters(p);
}

// ---- Register file ----

uint64_t AhciHba::MmioRead(uint32_t bar, uint64_t offset, uint32_t width) {
  const uint64_t ones = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  if (Removed()) {
    SyncLine();  // removed through the base class: the line still has to drop
    return ones;
  }
  if (bar != abar_ || width == 0 || width > 8 || offset >= bar_size_ ||
      width > bar_size_ - offset) {
    return ones;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint64_t aligned = offset & ~3ull;
  uint64_t value = ReadDword(aligned);
  if (width == 8) value |= static_cast<uint64_t>(ReadDword(aligned + 4)) << 32;
  return (value >> (8 * (offset & 3))) & ones;
}

void AhciHba::MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) {
  if (Removed() || bar != abar_ || width == 0 || width > 8 || offset >= bar_size_ ||
      width > bar_size_ - offset) {
    return;
  }
  std::unique_lock<std::recursive_mutex> guard(lock_);
  const bool before = LineWanted();
  uint64_t aligned = offset & ~3ull;
  if (width == 8) {
    WriteDword(aligned, static_cast<uint32_t>(value), 0xF);
    WriteDword(aligned + 4, static_cast<uint32_t>(value >> 32), 0xF);
  } else {
    uint32_t shift = static_cast<uint32_t>(offset & 3);
    uint32_t byte_mask = ((1u << width) - 1) << shift;
    WriteDword(aligned, static_cast<uint32_t>(value << (8 * shift)), byte_mask & 0xF);
  }
  if (LineWanted() != before || Removed()) LineChanged(guard);
}

void AhciHba::PowerLoss() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (Port& port : ports_) {
    if (port.drive) port.drive->PowerLoss();
  }
}

void AhciHba::ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) {
  PciFunction::ConfigWrite(offset, width, value);
  SyncLine();  // the command register's INTx disable bit gates the line
}

uint32_t AhciHba::ReadDword(uint64_t offset) {
  switch (offset) {
    case kCap:
      return cap_;
    case kGhc:
      return ghc_;
    case kIs:
      return is_;
    case kPi:
      return pi_;
    case kVs:
      return kVersion13;
    case kCccCtl:
      return ccc_ctl_;
    case kEmLoc:
      return config_.enclosure_management ? (em_offset_ / 4) << 16 | 2 : 0;
    case kEmCtl:
      return config_.enclosure_management ? em_ctl_ | kEmSuppLed | kEmAttrXmt : 0;
    default:
      break;
  }
  // The message buffer sits right after the last port.
  if (config_.enclosure_management && offset >= em_offset_ && offset < em_offset_ + 8) {
    return em_buffer_[(offset - em_offset_) / 4];
  }
  if (offset >= kPortBase && offset < em_offset_) {
    uint32_t p = static_cast<uint32_t>((offset - kPortBase) / kPortStride);
    if ((pi_ & (1u << p)) == 0) return 0;
    return ReadPort(p, static_cast<uint32_t>((offset - kPortBase) % kPortStride));
  }
  return 0;
}

void AhciHba::WriteDword(uint64_t offset, uint32_t value, uint32_t byte_mask) {
  const uint32_t bits = ByteMaskBits(byte_mask);
  switch (offset) {
    case kGhc: {
      value = (ghc_ & ~bits) | (value & bits);
      if (ghc_ & kGhcHr) return;  // a reset in progress takes no other write
      if (value & kGhcHr) {
        // The reset happens at once; GHC.HR reads back set until the HBA is done with it.
        HbaReset();
        ghc_ |= kGhcHr;
        uint64_t epoch = ++hba_reset_epoch_;
        if (hba_reset_hangs_) return;
        After(0, config_.hba_reset_delay, false, [this, epoch](uint64_t) {
          if (epoch == hba_reset_epoch_) ghc_ &= ~kGhcHr;
        });
        return;
      }
      bool was_enabled = (ghc_ & kGhcAe) != 0;
      ghc_ = (value & kGhcIe) | (config_.ahci_only ? kGhcAe : value & kGhcAe);
      if (!was_enabled && (ghc_ & kGhcAe)) {
        for (uint32_t p = 0; p < 32; ++p) {
          if (pi_ & (1u << p)) ScheduleKick(p);
        }
      }
      return;
    }
    case kIs:
      // A port whose enabled status is still pending keeps (or gets back) its bit.
      is_ &= ~(value & bits);
      for (uint32_t p = 0; p < 32; ++p) UpdatePortInterrupt(p);
      return;
    case kCccCtl:
      // Coalescing is not offered (CAP.CCCS = 0): CC and TV hold what is written, EN stays 0.
      ccc_ctl_ = ((ccc_ctl_ & ~bits) | (value & bits)) & 0xFFFFFF00;
      return;
    case kEmCtl: {
      if (!config_.enclosure_management) return;
      value &= bits;
      if (value & kEmCtlRst) {
        em_ctl_ = 0;
        em_buffer_ = {};
        return;
      }
      if ((value & kEmCtlTm) && !(em_ctl_ & kEmCtlTm)) {
        em_ctl_ |= kEmCtlTm;
        After(0, 0, false, [this](uint64_t) { SendEnclosureMessage(); });
      }
      return;
    }
    default:
      break;
  }
  if (config_.enclosure_management && offset >= em_offset_ && offset < em_offset_ + 8) {
    // The buffer belongs to the HBA while a message is being sent.
    if (!(em_ctl_ & kEmCtlTm)) {
      uint32_t& word = em_buffer_[(offset - em_offset_) / 4];
      word = (word & ~bits) | (value & bits);
    }
    return;
  }
  if (offset >= kPortBase && offset < em_offset_) {
    uint32_t p = static_cast<uint32_t>((offset - kPortBase) / kPortStride);
    if ((pi_ & (1u << p)) == 0) return;
    WritePort(p, static_cast<uint32_t>((offset - kPortBase) % kPortStride), value, byte_mask);
  }
}

uint32_t AhciHba::PortStatus(const Port& port) const {
  uint32_t is = port.is;
  if (port.serr & kDiagX) is |= kIsPcs;
  if (port.serr & kDiagN) is |= kIsPrcs;
  if (port.serr & kDiagF) is |= kIsUfs;
  return is;
}

uint32_t AhciHba::SStatus(const Port& port) const {
  switch (port.link) {
    case Link::kUp:
      return 0x3u | static_cast<uint32_t>(port.speed) << 4 | static_cast<uint32_t>(port.ipm) << 8;
    case Link::kOffline:
      return 0x4u;
    case Link::kDown:
      // A device is there but the PHY is not ready (COMRESET just released, or listen mode).
      return port.drive && (port.sctl & 0xF) == 0 ? 0x1u : 0x0u;
  }
  return 0;
}

uint32_t AhciHba::ReadPort(uint32_t p, uint32_t reg) {
  const Port& port = ports_[p];
  const bool s64 = (cap_ & kCapS64a) != 0;
  switch (reg) {
    case kPxClb:
      return port.clb;
    case kPxClbu:
      return s64 ? port.clbu : 0;
    case kPxFb:
      return port.fb;
    case kPxFbu:
      return s64 ? port.fbu : 0;
    case kPxIs:
      return PortStatus(port);
    case kPxIe:
      return port.ie;
    case kPxCmd: {
      uint32_t cmd = port.cmd;
      if (cmd & kCmdSt) cmd |= (port.ccs & 0x1F) << 8;
      if (port.cr) cmd |= kCmdCr;
      if (port.fr) cmd |= kCmdFr;
      return cmd;
    }
    case kPxTfd:
      return port.tfd;
    case kPxSig:
      return port.sig;
    case kPxSsts:
      return SStatus(port);
    case kPxSctl:
      return port.sctl;
    case kPxSerr:
      return port.serr;
    case kPxSact:
      return port.sact;
    case kPxCi:
      return port.ci;
    default:
      return 0;
  }
}

void AhciHba::WritePort(uint32_t p, uint32_t reg, uint32_t value, uint32_t byte_mask) {
  Port& port = ports_[p];
  const uint32_t bits = ByteMaskBits(byte_mask);
  const bool s64 = (cap_ & kCapS64a) != 0;
  auto merged = [&](uint32_t current) { return (current & ~bits) | (value & bits); };
  // The list and FIS bases may not move while the engines use them.
  const bool running = (port.cmd & kCmdSt) != 0 || port.cr;
  const bool receiving = (port.cmd & kCmdFre) != 0 || port.fr;
  switch (reg) {
    case kPxClb:
    case kPxClbu:
      // Section 3.3.1: the base may be written only while PxCMD.ST is clear (and, 10.3.1,
      // CR has cleared).
      if (running) {
        Violation(p, "PxCLB written while PxCMD.ST or PxCMD.CR is set");
      } else if (reg == kPxClb) {
        port.clb = merged(port.clb) & ~0x3FFu;
      } else if (s64) {
        port.clbu = merged(port.clbu);
      }
      return;
    case kPxFb:
    case kPxFbu:
      // Section 3.3.3: likewise the FIS base while PxCMD.FRE is set.
      if (receiving) {
        Violation(p, "PxFB written while PxCMD.FRE or PxCMD.FR is set");
      } else if (reg == kPxFb) {
        port.fb = merged(port.fb) & ~0xFFu;
      } else if (s64) {
        port.fbu = merged(port.fbu);
      }
      return;
    case kPxIs:
      port.is &= ~(value & bits & kIsValid & ~kIsMirrored);
      return;
    case kPxIe:
      port.ie = merged(port.ie) & kIsValid;
      UpdatePortInterrupt(p);
      return;
    case kPxCmd:
      WriteCommand(p, (merged(ReadPort(p, kPxCmd)) & ~kCmdClo) | (value & bits & kCmdClo));
      return;
    case kPxSctl:
      // Section 3.3.11: DET may be changed only while PxCMD.ST is clear.
      if ((port.cmd & kCmdSt) != 0 && ((merged(port.sctl) ^ port.sctl) & 0xF) != 0)
        Violation(p, "PxSCTL.DET written while PxCMD.ST is set");
      WriteControl(p, merged(port.sctl) & 0x000FFFFF);
      return;
    case kPxSerr:
      port.serr &= ~(value & bits & kSerrValid);
      return;
    case kPxSact:
      if (port.cmd & kCmdSt) port.sact |= value & bits & slot_mask_;
      return;
    case kPxCi:
      if (port.cmd & kCmdSt) {
        port.ci |= value & bits & slot_mask_;
        ScheduleKick(p);
      }
      return;
    default:
      return;
  }
}

void AhciHba::WriteCommand(uint32_t p, uint32_t value) {
  Port& port = ports_[p];
  const uint32_t old = port.cmd;
  // PMA is read-only without port multiplier support (CAP.SPM is never offered), ALPE and ASP
  // without aggressive link power management.
  uint32_t writable = kCmdSt | kCmdFre | kCmdAtapi | kCmdDlae;
  if (cap_ & kCapSss) writable |= kCmdSud;
  if (cap_ & kCapSalp) writable |= kCmdAlpe | kCmdAsp;
  uint32_t cmd = (old & ~writable) | (value & writable);
  // FIS receive may not stop under a running engine, and the engine may not start without it.
  if ((old & kCmdFre) && !(cmd & kCmdFre) && (cmd & kCmdSt)) cmd |= kCmdFre;
  if (!(old & kCmdSt) && (cmd & kCmdSt) && !(cmd & kCmdFre)) {
    // Section 10.3.1: software sets FRE (and waits for FR) before it sets ST.
    Violation(p, "PxCMD.ST set while PxCMD.FRE is clear");
    cmd &= ~kCmdSt;
  }
  if (!(old & kCmdSt) && (cmd & kCmdSt) && port.cr)
    Violation(p, "PxCMD.ST set again before PxCMD.CR cleared");  // section 10.3.1
  port.cmd = cmd;

  if ((old & kCmdSt) && !(cmd & kCmdSt)) {
    StopEngine(p);
    ScheduleEngineStop(p, false);
  }
  if ((old & kCmdFre) && !(cmd & kCmdFre)) ScheduleEngineStop(p, true);
  if (!(old & kCmdFre) && (cmd & kCmdFre)) {
    port.fr = true;
    ++port.engine_epoch;
  }
  if (!(old & kCmdSt) && (cmd & kCmdSt)) {
    port.cr = true;
    ++port.engine_epoch;
  }
  if (!(old & kCmdFre) && (cmd & kCmdFre) && port.signature_unposted) {
    port.signature_unposted = false;
    PostRegisterFis(p, port.signature, false);
  }
  if (!(old & kCmdSt) && (cmd & kCmdSt)) {
    port.ccs = 0;  // processing starts again at slot 0
    ScheduleKick(p);
  }
  if ((value & kCmdClo) && (cap_ & kCapSclo)) {
    port.tfd &= ~(kTfdBsy | kTfdDrq);
    ScheduleKick(p);
  }
  if (cap_ & kCapSss) {
    if (!(old & kCmdSud) && (cmd & kCmdSud) && (port.sctl & 0xF) == 0) StartLink(p);
    if ((old & kCmdSud) && !(cmd & kCmdSud)) LinkDown(p, false);  // back to listen mode
  }
  ApplyPowerRequest(port, value >> 28);
  UpdatePortInterrupt(p);
}

void AhciHba::WriteControl(uint32_t p, uint32_t value) {
  Port& port = ports_[p];
  const uint32_t old_det = port.sctl & 0xF;
  port.sctl = value;
  const uint32_t det = value & 0xF;
  if (det == old_det) return;
  if (det == 1) {
    ComresetAssert(p);
  } else if (det == 4) {
    DropCommands(p);
    LinkDown(p, true);
  } else if (det == 0) {
    port.link = Link::kDown;
    StartLink(p);
  }
  UpdatePortInterrupt(p);
}

// The engine (or FIS receive) stops some time after software asks; a port told to hang keeps
// reporting it running. Setting ST (FRE) again meanwhile makes the pending stop stale.
void AhciHba::ScheduleEngineStop(uint32_t p, bool fis) {
  Port& port = ports_[p];
  if (Hangs(port, fis ? AhciHang::kFisReceiveStop : AhciHang::kEngineStop)) return;
  uint64_t epoch = port.engine_epoch;
  Machine* m = machine();
  if (m == nullptr) {
    (fis ? port.fr : port.cr) = false;
    return;
  }
  std::weak_ptr<AhciHba> self = weak_from_this();
  m->events().Schedule(fis ? config_.fis_stop_delay : config_.engine_stop_delay,
                       [self, p, fis, epoch] {
                         std::shared_ptr<AhciHba> hba = self.lock();
                         if (!hba) return;
                         std::lock_guard<std::recursive_mutex> guard(hba->lock_);
                         Port& port = hba->ports_[p];
                         if (port.engine_epoch != epoch) return;
                         if (fis && !(port.cmd & kCmdFre)) port.fr = false;
                         if (!fis && !(port.cmd & kCmdSt)) port.cr = false;
                       });
}

void AhciHba::InjectInterfaceError(uint32_t port, AhciInterfaceError error) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (port < 32) ports_[port].interface_errors.push_back(error);
}

void AhciHba::SetExtraLatency(uint32_t port, Nanoseconds extra) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (port < 32) ports_[port].extra_latency = extra;
}

void AhciHba::SetHang(AhciHang what, uint32_t port, bool on) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (what == AhciHang::kHbaReset) {
    hba_reset_hangs_ = on;
    return;
  }
  if (port >= 32) return;
  uint32_t bit = 1u << static_cast<uint32_t>(what);
  ports_[port].hangs = on ? ports_[port].hangs | bit : ports_[port].hangs & ~bit;
}

void AhciHba::ApplyPowerRequest(Port& port, uint32_t request) {
  if (port.link != Link::kUp) return;
  switch (request) {
    case 1:
      port.ipm = 1;
      break;
    case 2:  // partial, unless CAP or PxSCTL.IPM rule it out
      if ((cap_ & kCapPsc) && !((port.sctl >> 8) & 0x1)) port.ipm = 2;
      break;
    case 6:  // slumber
      if ((cap_ & kCapSsc) && !((port.sctl >> 8) & 0x2)) port.ipm = 6;
      break;
    default:
      break;
  }
}

bool AhciHba::SpinUp(const Port& port) const { return !(cap_ & kCapSss) || (port.cmd & kCmdSud); }

void AhciHba::ResetPortRegisters(uint32_t p) {
  Port& port = ports_[p];
  port.is = 0;
  port.ie = 0;
  port.serr = 0;
  port.sact = 0;
  port.ci = 0;
  port.sctl = 0;
  port.cmd =
      kCmdPod | ((cap_ & kCapSss) ? 0 : kCmdSud) |
      // A signal-only external connector (ESP) excludes the joint hot plug connector (HPCP).
      (config_.port[p].external ? kCmdEsp : (config_.port[p].hot_plug_capable ? kCmdHpcp : 0));
  port.tfd = kTfdAfterReset;
  port.sig = 0xFFFFFFFF;
  port.fetched = 0;
  port.queued = 0;
  port.busy_slot = -1;
  port.srst_slot = -1;
  port.in_srst = false;
  port.halted = false;
  port.ccs = 0;
  port.cr = false;
  port.fr = false;
  ++port.engine_epoch;
  port.signature_unposted = false;
}

// GHC.HR: every port goes back to its reset values and is COMRESET; the list and FIS bases
// are kept.
void AhciHba::HbaReset() {
  for (uint32_t p = 0; p < 32; ++p) {
    if ((pi_ & (1u << p)) == 0) continue;
    Port& port = ports_[p];
    DropCommands(p);
    LinkDown(p, false);
    ResetPortRegisters(p);
    if (port.drive) {
      port.drive->Reset();
      if (SpinUp(port)) StartLink(p);
    }
  }
  ghc_ = config_.ahci_only ? kGhcAe : 0;
  is_ = 0;
  ccc_ctl_ = 0x00010100;
  em_ctl_ = 0;
}

void AhciHba::Violation(uint32_t p, const std::string& what) {
  if (machine() != nullptr)
    machine()->ReportViolation(Name(), "port " + std::to_string(p) + ": " + what);
}

// ---- Interrupts ----

void AhciHba::UpdatePortInterrupt(uint32_t p) {
  if ((pi_ & (1u << p)) == 0) return;
  const Port& port = ports_[p];
  if (PortStatus(port) & port.ie) is_ |= 1u << p;
}

// Asked before and after every register write and event: the command register's INTx disable
// bit (bit 10) is read as bit 2 of configuration byte 5, without assembling the word.
bool AhciHba::LineWanted() const {
  return (ghc_ & kGhcIe) && (is_ & pi_) != 0 && (PciFunction::config_[0x05] & 0x04) == 0 &&
         !Removed();
}

// The line is driven outside the register lock, so that whoever takes the interrupt may read
// registers at once; the line lock keeps the levels in order.
void AhciHba::SyncLine() {
  std::lock_guard<std::recursive_mutex> line(line_lock_);
  bool wanted;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    wanted = LineWanted();
  }
  DriveLine(wanted);
}

void AhciHba::LineChanged(std::unique_lock<std::recursive_mutex>& guard) {
  // The line lock comes before the register lock; trying it under the register lock cannot
  // wait on anyone, and when it is free the line follows in this same pass.
  std::unique_lock<std::recursive_mutex> line(line_lock_, std::try_to_lock);
  if (line.owns_lock()) {
    const bool wanted = LineWanted();
    guard.unlock();
    DriveLine(wanted);
    return;
  }
  guard.unlock();
  SyncLine();
}

void AhciHba::DriveLine(bool wanted) {
  if (wanted != line_) {
    line_ = wanted;
    RaiseLevel(wanted);
  }
}

// ---- Events ----

EventQueue::EventId AhciHba::After(uint32_t p, Nanoseconds delay, bool link_event,
                                   std::function<void(uint64_t)> handler) {
  Machine* m = machine();
  if (m == nullptr) return 0;
  const Port& port = ports_[p];
  uint64_t epoch = link_event ? port.link_epoch : port.cmd_epoch;
  std::weak_ptr<AhciHba> self = weak_from_this();
  return m->events().Schedule(delay, [self, handler = std::move(handler), epoch] {
    std::shared_ptr<AhciHba> hba = self.lock();
    if (!hba) return;
    std::unique_lock<std::recursive_mutex> guard(hba->lock_);
    const bool before = hba->LineWanted();
    if (!hba->Removed()) handler(epoch);
    if (hba->LineWanted() != before || hba->Removed()) hba->LineChanged(guard);
  });
}

void AhciHba::ScheduleKick(uint32_t p) {
  After(p, 0, false, [this, p](uint64_t epoch) { OnKick(p, epoch); });
}

void AhciHba::OnKick(uint32_t p, uint64_t epoch) {
  if (epoch == ports_[p].cmd_epoch) Issue(p);
}

void AhciHba::SendEnclosureMessage() {
  // LED message (section 12.2.1): header dword with the message size, then port and LED value.
  uint32_t header = em_buffer_[0];
  uint32_t message = em_buffer_[1];
  if (((header >> 8) & 0xFF) == 4) {
    uint32_t port = message & 0xFF;
    if (port < 32) ports_[port].led = static_cast<uint16_t>(message >> 16);
  }
  em_ctl_ &= ~kEmCtlTm;
}

// ---- Engine ----

void AhciHba::CancelCompletions(uint32_t p, uint32_t slots) {
  Port& port = ports_[p];
  Machine* m = machine();
  for (uint32_t slot = 0; slot < 32; ++slot) {
    if ((slots & (1u << slot)) && port.completion[slot] != 0) {
      if (m != nullptr) m->events().Cancel(port.completion[slot]);
      port.completion[slot] = 0;
    }
  }
}

// What is in flight will never complete; the slots stay issued until the engine stops.
void AhciHba::DropCommands(uint32_t p) {
  CancelCompletions(p, 0xFFFFFFFFu);
  ++ports_[p].cmd_epoch;
  ports_[p].queued = 0;
}

// PxCMD.ST cleared: PxCI, PxSACT and CCS are cleared and the engine forgets its commands.
void AhciHba::StopEngine(uint32_t p) {
  Port& port = ports_[p];
  DropCommands(p);
  port.ci = 0;
  port.sact = 0;
  port.fetched = 0;
  port.busy_slot = -1;
  port.srst_slot = -1;
  port.halted = false;
  port.ccs = 0;
}

// The device dropped its queue: the queued commands' completions will not come, and their
// PxSACT bits stay set for software to see.
void AhciHba::AbortQueued(uint32_t p) {
  CancelCompletions(p, ports_[p].queued);
  ports_[p].queued = 0;
}

void AhciHba::HostBusFatal(uint32_t p) {
  Port& port = ports_[p];
  port.is |= kIsHbfs;
  port.halted = true;
  AbortQueued(p);
  UpdatePortInterrupt(p);
}

uint64_t AhciHba::Address(uint32_t low, uint32_t high) const {
  return (cap_ & kCapS64a) ? (static_cast<uint64_t>(high) << 32 | low) : low;
}

bool AhciHba::PostFis(uint32_t p, uint32_t offset, const uint8_t* fis, uint32_t length) {
  const Port& port = ports_[p];
  if (!(port.cmd & kCmdFre) || !(ghc_ & kGhcAe)) return true;
  if (!machine()->memory().Write(Address(port.fb, port.fbu) + offset, fis, length, Name())) {
    HostBusFatal(p);
    return false;
  }
  return true;
}

void AhciHba::SetTaskFile(Port& port, const AtaTaskFile& tf) {
  port.tfd = static_cast<uint32_t>(tf.status) | static_cast<uint32_t>(tf.error) << 8;
}

bool AhciHba::PostRegisterFis(uint32_t p, const AtaTaskFile& tf, bool interrupt) {
  uint8_t fis[20] = {};
  fis[0] = kFisD2h;
  fis[1] = interrupt ? 0x40 : 0x00;
  PutTaskFile(fis, tf);
  SetTaskFile(ports_[p], tf);
  if (!PostFis(p, kRfisD2h, fis, sizeof(fis))) return false;
  if (interrupt) ports_[p].is |= kIsDhrs;
  if (tf.status & ata::kStatusErr) ports_[p].is |= kIsTfes;
  return true;
}

bool AhciHba::FetchSlot(uint32_t p, uint32_t slot, Slot& out, std::array<uint8_t, 64>& cfis) {
  Port& port = ports_[p];
  PhysicalMemory& memory = machine()->memory();
  uint8_t header[32];
  if (!memory.Read(Address(port.clb, port.clbu) + 32ull * slot, header, sizeof(header), Name())) {
    HostBusFatal(p);
    return false;
  }
  // Command header (section 4.2.2): CFL, A, W, P, R, B, C, PMP, PRDTL; then the table base.
  uint32_t dw0 = GetLe32(header);
  out.atapi = (dw0 & (1u << 5)) != 0;
  out.write = (dw0 & (1u << 6)) != 0;
  out.clear_busy = (dw0 & (1u << 10)) != 0;
  out.prdtl = dw0 >> 16;
  out.table = Address(GetLe32(header + 8) & ~0x7Fu, GetLe32(header + 12));
  uint8_t table[0x80];
  if (!memory.Read(out.table, table, sizeof(table), Name())) {
    HostBusFatal(p);
    return false;
  }
  std::memcpy(cfis.data(), table, 64);
  if (out.atapi) std::memcpy(out.packet.data(), table + 0x40, 16);
  AtaCommand& c = out.command;
  c.command = cfis[2];
  c.features = static_cast<uint16_t>(cfis[3] | cfis[11] << 8);
  c.lba = static_cast<uint64_t>(cfis[4]) | static_cast<uint64_t>(cfis[5]) << 8 |
          static_cast<uint64_t>(cfis[6]) << 16 | static_cast<uint64_t>(cfis[8]) << 24 |
          static_cast<uint64_t>(cfis[9]) << 32 | static_cast<uint64_t>(cfis[10]) << 40;
  c.device = cfis[7];
  c.count = static_cast<uint16_t>(cfis[12] | cfis[13] << 8);
  c.icc = cfis[14];
  c.control = cfis[15];
  c.auxiliary = GetLe32(&cfis[16]);
  return true;
}

// Takes commands from PxCI while the device can accept them: queued commands one after the
// other, a non-queued command only when the device is idle (BSY and DRQ clear).
void AhciHba::Issue(uint32_t p) {
  Port& port = ports_[p];
  for (;;) {
    if (Removed() || !(ghc_ & kGhcAe) || !(port.cmd & kCmdSt) || port.halted ||
        port.link != Link::kUp || !port.drive) {
      return;
    }
    if (port.busy_slot >= 0 || (port.tfd & (kTfdBsy | kTfdDrq))) return;
    uint32_t pending = port.ci & ~port.fetched & slot_mask_;
    if (pending == 0) return;
    uint32_t slot = port.ccs;
    while (!(pending & (1u << slot))) slot = (slot + 1) % 32;
    port.ccs = slot;
    const uint32_t bit = 1u << slot;

    Slot entry;
    std::array<uint8_t, 64> cfis{};
    if (!FetchSlot(p, slot, entry, cfis)) return;
    if (cfis[0] != kFisH2d) {
      // Only register FISes are sent to devices; anything else is a protocol failure.
      port.serr |= kErrProtocol;
      port.is |= kIsIfs;
      port.halted = true;
      UpdatePortInterrupt(p);
      return;
    }
    port.fetched |= bit;
    if (!(cfis[1] & 0x80)) {
      ControlFis(p, slot, entry.clear_busy, cfis);
      continue;
    }
    port.ipm = 1;  // a command wakes the link
    entry.ticket = port.drive->Responding() ? port.drive->Arrive(entry.command) : AtaTicket{};
    if (!port.drive->Responding()) entry.ticket.hang = true;
    port.slots[slot] = entry;
    if (entry.ticket.abort_queued) AbortQueued(p);
    if (entry.ticket.reject) {
      port.busy_slot = static_cast<int>(slot);
      EndCommand(p, slot, {AtaProtocol::kNonData, entry.ticket.rejected}, 0);
      return;
    }
    const Nanoseconds latency =
        entry.ticket.latency + port.extra_latency +
        (machine() != nullptr ? machine()->Draw(config_.completion_jitter + 1) : 0);
    if (entry.ticket.queued) {
      // The device takes the command into its queue and answers at once with BSY clear.
      AtaTaskFile accepted;
      accepted.status = ata::kStatusDrdy;
      if (!PostRegisterFis(p, accepted, false)) return;
      port.ci &= ~bit;
      port.fetched &= ~bit;
      port.queued |= bit;
    } else {
      port.busy_slot = static_cast<int>(slot);
      port.tfd |= kTfdBsy;
    }
    if (!entry.ticket.hang) {
      port.completion[slot] =
          After(p, latency, false, [this, p, slot](uint64_t epoch) { Complete(p, slot, epoch); });
    }
    if (!entry.ticket.queued) return;
  }
}

// A register FIS with C = 0 carries the device control register: software reset.
void AhciHba::ControlFis(uint32_t p, uint32_t slot, bool clear_busy,
                         const std::array<uint8_t, 64>& cfis) {
  Port& port = ports_[p];
  const uint32_t bit = 1u << slot;
  const bool srst = (cfis[15] & kControlSrst) != 0;
  if (srst && !port.in_srst) {
    port.in_srst = true;
    AbortQueued(p);
    port.drive->SoftReset();
    port.tfd = (port.tfd & ~0xFFu) | kTfdBsy;
  } else if (!srst && port.in_srst) {
    port.in_srst = false;
    if (port.drive->Responding()) {
      After(p, port.drive->ReadyDelay(), true,
            [this, p](uint64_t epoch) { OnSignature(p, epoch); });
    }
  }
  if (clear_busy) {
    // C bit in the header: the slot is done once the FIS is sent, and BSY is cleared with it.
    port.tfd &= ~kTfdBsy;
    port.ci &= ~bit;
    port.fetched &= ~bit;
  } else {
    // Otherwise the slot waits for a register FIS from the device: the signature after reset.
    port.busy_slot = static_cast<int>(slot);
    if (!srst) port.srst_slot = static_cast<int>(slot);
  }
}

void AhciHba::Complete(uint32_t p, uint32_t slot, uint64_t epoch) {
  Port& port = ports_[p];
  if (epoch != port.cmd_epoch) return;
  port.completion[slot] = 0;
  if (port.halted || !port.drive) return;
  Slot& entry = port.slots[slot];
  if (!port.interface_errors.empty()) {
    AhciInterfaceError error = port.interface_errors.front();
    port.interface_errors.pop_front();
    if (error == AhciInterfaceError::kCrcRecovered) {
      port.serr |= kDiagCrc | kErrRecoveredData;
      port.is |= kIsInfs;
    } else {
      // Section 6.1.2: a fatal interface or host bus data error stops the port; the command
      // stays issued and the device is left waiting.
      if (error == AhciInterfaceError::kCrc) port.serr |= kDiagCrc | kErrTransient;
      if (error == AhciInterfaceError::kHandshake) port.serr |= kDiagHandshake | kErrTransient;
      port.is |= error == AhciInterfaceError::kHostBusData ? kIsHbds : kIsIfs;
      port.halted = true;
      port.queued &= ~(1u << slot);
      AbortQueued(p);
      UpdatePortInterrupt(p);
      return;
    }
  }
  PrdTransfer transfer(*this, p, slot);
  // Without the header's A bit the HBA sends no command packet when the device asks for one.
  AtaResult result = port.drive->Execute(entry.command, entry.ticket,
                                         entry.atapi ? entry.packet.data() : nullptr, transfer);
  switch (transfer.failure()) {
    case PrdTransfer::Failure::kNone:
      EndCommand(p, slot, result, transfer.bytes());
      return;
    case PrdTransfer::Failure::kHostBus:
      if (!(port.is & kIsHbfs)) HostBusFatal(p);
      break;
    case PrdTransfer::Failure::kOverflow:
      // The device had more data than the PRD table holds.
      port.is |= kIsOfs;
      break;
    case PrdTransfer::Failure::kUnderrun:
      // The PRD table ended before the data the device asked for.
      port.serr |= kErrProtocol;
      port.is |= kIsIfs;
      break;
  }
  // The transfer broke off: the port stops, and the device waits for data that never comes.
  port.halted = true;
  port.queued &= ~(1u << slot);
  AbortQueued(p);
  UpdatePortInterrupt(p);
}

void AhciHba::EndCommand(uint32_t p, uint32_t slot, const AtaResult& result, uint64_t bytes) {
  Port& port = ports_[p];
  const uint32_t bit = 1u << slot;
  uint8_t prdbc[4];
  PutLe32(prdbc, static_cast<uint32_t>(bytes));
  if (!machine()->memory().Write(Address(port.clb, port.clbu) + 32ull * slot + 4, prdbc, 4,
                                 Name())) {
    HostBusFatal(p);
    return;
  }
  const AtaTaskFile& tf = result.output;
  const bool error = (tf.status & ata::kStatusErr) != 0;
  if (result.protocol == AtaProtocol::kQueued) {
    port.queued &= ~bit;
    // The device completes by tag; PxSACT follows the SActive bits it sends. Software that
    // gives a command a tag other than its slot sees the wrong bit clear, as on hardware.
    const uint32_t tag_bit = 1u << ((port.slots[slot].command.count >> 3) & 0x1F);
    const bool clears = !error || config_.port[p].error_clears_sactive;
    uint8_t fis[8] = {};
    fis[0] = kFisSetDeviceBits;
    fis[1] = 0x40;  // I
    fis[2] = tf.status & 0x77;
    fis[3] = tf.error;
    PutLe32(fis + 4, clears ? tag_bit : 0);
    if (!PostFis(p, kRfisSdb, fis, sizeof(fis))) return;
    port.tfd = (port.tfd & 0x88) | (tf.status & 0x77) | static_cast<uint32_t>(tf.error) << 8;
    port.is |= kIsSdbs;
    if (clears) port.sact &= ~tag_bit;
    if (error) {
      port.is |= kIsTfes;
      port.halted = true;
      AbortQueued(p);
    }
  } else {
    port.fetched &= ~bit;
    if (port.busy_slot == static_cast<int>(slot)) port.busy_slot = -1;
    bool posted;
    if (!error && result.protocol == AtaProtocol::kPioIn) {
      // PIO data-in ends with the PIO setup FIS's ending status; no register FIS follows.
      uint8_t fis[20] = {};
      fis[0] = kFisPioSetup;
      fis[1] = 0x20 | 0x40;  // device to host, I
      PutTaskFile(fis, tf);
      fis[2] = ata::kStatusDrdy | ata::kStatusDrq;
      fis[15] = tf.status;
      fis[16] = static_cast<uint8_t>(std::min<uint64_t>(bytes, 512));
      fis[17] = static_cast<uint8_t>(std::min<uint64_t>(bytes, 512) >> 8);
      posted = PostFis(p, kRfisPio, fis, sizeof(fis));
      if (posted) port.is |= kIsPss;
      SetTaskFile(port, tf);
    } else {
      if (!error &&
          (result.protocol == AtaProtocol::kPioOut || result.protocol == AtaProtocol::kPacketPio)) {
        uint8_t fis[20] = {};
        fis[0] = kFisPioSetup;
        fis[1] = result.protocol == AtaProtocol::kPacketPio ? 0x20 : 0x00;
        fis[2] = ata::kStatusDrdy | ata::kStatusDrq;
        fis[15] = tf.status;
        if (!PostFis(p, kRfisPio, fis, sizeof(fis))) return;
      }
      posted = PostRegisterFis(p, tf, true);
    }
    if (!posted) return;
    if (error) {
      port.is |= kIsTfes;
      port.halted = true;  // the failed slot stays in PxCI; PxCMD.CCS names it
    } else {
      port.ci &= ~bit;
    }
  }
  if (port.ci == 0 && port.sact == 0 && (port.cmd & kCmdAlpe)) {
    ApplyPowerRequest(port, (port.cmd & kCmdAsp) ? 6 : 2);
  }
  UpdatePortInterrupt(p);
  if (!port.halted) Issue(p);
}

// ---- Link ----

void AhciHba::LinkDown(uint32_t p, bool offline) {
  Port& port = ports_[p];
  if (port.link == Link::kUp) port.serr |= kDiagN;
  port.link = offline ? Link::kOffline : Link::kDown;
  port.speed = 0;
  port.ipm = 0;
  ++port.link_epoch;
}

// PxSCTL.DET = 1: the device is reset and the link stays down until DET goes back to 0.
void AhciHba::ComresetAssert(uint32_t p) {
  Port& port = ports_[p];
  DropCommands(p);
  LinkDown(p, false);
  port.tfd = kTfdAfterReset;
  port.sig = 0xFFFFFFFF;
  port.in_srst = false;
  port.signature_unposted = false;
  if (port.drive) port.drive->Reset();
}

void AhciHba::StartLink(uint32_t p) {
  Port& port = ports_[p];
  if (!port.drive || !SpinUp(port) || (port.sctl & 0xF) != 0) return;
  if (Hangs(port, AhciHang::kComreset)) return;  // the PHY never gets ready
  After(p, config_.link_up_delay, true, [this, p](uint64_t epoch) { OnLinkUp(p, epoch); });
}

void AhciHba::OnCominit(uint32_t p, uint64_t epoch) {
  Port& port = ports_[p];
  if (epoch != port.link_epoch || !port.drive) return;
  port.serr |= kDiagX;
  UpdatePortInterrupt(p);
  if (port.link != Link::kUp) StartLink(p);
}

void AhciHba::OnLinkUp(uint32_t p, uint64_t epoch) {
  Port& port = ports_[p];
  if (epoch != port.link_epoch || !port.drive || !SpinUp(port) || (port.sctl & 0xF) != 0) return;
  uint32_t limit = (port.sctl >> 4) & 0xF;
  uint32_t speed = std::min<uint32_t>((cap_ >> 20) & 0xF, port.drive->Generation());
  if (limit != 0) speed = std::min(speed, limit);
  port.link = Link::kUp;
  port.speed = static_cast<uint8_t>(std::max<uint32_t>(speed, 1));
  port.ipm = 1;
  port.serr |= kDiagX | kDiagW | kDiagN;
  port.tfd = (port.tfd & ~0xFFu) | kTfdBsy;  // the device runs its reset until the signature
  UpdatePortInterrupt(p);
  if (port.drive->Responding()) {
    After(p, port.drive->ReadyDelay(), true, [this, p](uint64_t e) { OnSignature(p, e); });
  }
}

void AhciHba::OnSignature(uint32_t p, uint64_t epoch) {
  Port& port = ports_[p];
  if (epoch != port.link_epoch || !port.drive || port.link != Link::kUp) return;
  const AtaTaskFile sig = port.drive->Signature();
  port.signature = sig;
  port.sig = (sig.count & 0xFF) | static_cast<uint32_t>(sig.lba & 0xFFFFFF) << 8;
  if (port.cmd & kCmdFre) {
    port.signature_unposted = false;
    if (!PostRegisterFis(p, sig, false)) return;
  } else {
    SetTaskFile(port, sig);
    port.signature_unposted = true;
  }
  if (port.srst_slot >= 0) {
    const uint32_t bit = 1u << port.srst_slot;
    port.ci &= ~bit;
    port.fetched &= ~bit;
    if (port.busy_slot == port.srst_slot) port.busy_slot = -1;
    port.srst_slot = -1;
  }
  UpdatePortInterrupt(p);
  Issue(p);
}

// ---- Drives and hot plug ----

void AhciHba::AttachDrive(uint32_t p, std::shared_ptr<AtaDevice> drive) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (p >= 32 || (pi_ & (1u << p)) == 0 || !drive) return;
    Port& port = ports_[p];
    DropCommands(p);
    LinkDown(p, false);
    port.drive = std::move(drive);
    port.drive->PowerOn();
    if (SpinUp(port) && (port.sctl & 0xF) == 0) {
      // The power-on link initialisation is long over when the driver first looks.
      port.link = Link::kUp;
      port.speed =
          static_cast<uint8_t>(std::min<uint32_t>((cap_ >> 20) & 0xF, port.drive->Generation()));
      port.ipm = 1;
      port.serr |= kDiagX | kDiagN;
      if (port.drive->Responding()) {
        port.signature = port.drive->Signature();
        port.sig = (port.signature.count & 0xFF) |
                   static_cast<uint32_t>(port.signature.lba & 0xFFFFFF) << 8;
        SetTaskFile(port, port.signature);
        port.signature_unposted = true;
      } else {
        port.tfd = kTfdBsy;
      }
    }
    UpdatePortInterrupt(p);
  }
  SyncLine();
}

void AhciHba::InsertDrive(uint32_t p, std::shared_ptr<AtaDevice> drive) {
  if (p >= 32) return;
  RemoveDrive(p);  // a drive already there is pulled first
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (p >= 32 || (pi_ & (1u << p)) == 0 || !drive || Removed()) return;
    Port& port = ports_[p];
    port.drive = std::move(drive);
    port.drive->PowerOn();
    After(p, 0, true, [this, p](uint64_t epoch) { OnCominit(p, epoch); });
  }
  SyncLine();
}

std::shared_ptr<AtaDevice> AhciHba::RemoveDrive(uint32_t p) {
  std::shared_ptr<AtaDevice> drive;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (p >= 32 || (pi_ & (1u << p)) == 0) return nullptr;
    Port& port = ports_[p];
    drive = std::move(port.drive);
    port.drive.reset();
    if (!drive) return nullptr;
    drive->PowerLoss();  // pulled out, it loses its power and what its cache held
    DropCommands(p);
    LinkDown(p, false);
    port.signature_unposted = false;
    UpdatePortInterrupt(p);
  }
  SyncLine();
  return drive;
}

std::shared_ptr<AtaDevice> AhciHba::Drive(uint32_t p) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return p < 32 ? ports_[p].drive : nullptr;
}

void AhciHba::SurpriseRemoval() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SurpriseRemove();
    for (uint32_t p = 0; p < 32; ++p) {
      DropCommands(p);
      ++ports_[p].link_epoch;
    }
  }
  SyncLine();
}

uint16_t AhciHba::EnclosureLed(uint32_t p) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return p < 32 ? ports_[p].led : 0;
}

}  // namespace sim
