// Serial ATA devices as an AHCI port sees them, and the SATA disk model.
//
// The HBA owns the link and the FIS traffic; a device only turns command registers into data
// and ending registers. The HBA asks the device about a command when the command FIS arrives
// (`Arrive`: how long it takes, whether it is queued, whether it hangs) and runs it once the
// modelled time has passed (`Execute`), moving the data through the HBA's PRD tables.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/block_store.h"
#include "sim/fault_plan.h"
#include "sim/machine.h"
#include "sim/volatile_cache.h"

namespace sim {

namespace ata {
// Status register (ACS).
constexpr uint8_t kStatusErr = 0x01;  // CHECK for packet devices
constexpr uint8_t kStatusDrq = 0x08;
constexpr uint8_t kStatusDsc = 0x10;
constexpr uint8_t kStatusDf = 0x20;
constexpr uint8_t kStatusDrdy = 0x40;
constexpr uint8_t kStatusBsy = 0x80;
// Error register.
constexpr uint8_t kErrorAbrt = 0x04;
constexpr uint8_t kErrorIdnf = 0x10;
constexpr uint8_t kErrorUnc = 0x40;
}  // namespace ata

// The registers of one command, as a host-to-device register FIS carries them.
struct AtaCommand {
  uint8_t command = 0;
  uint16_t features = 0;  // bits 15:8 from the FIS's features (exp)
  uint16_t count = 0;     // bits 15:8 from count (exp)
  uint64_t lba = 0;       // 48 bits
  uint8_t device = 0;
  uint8_t control = 0;
  uint8_t icc = 0;
  uint32_t auxiliary = 0;
};

// The registers a device returns when a command ends.
struct AtaTaskFile {
  uint8_t status = 0;
  uint8_t error = 0;
  uint64_t lba = 0;
  uint16_t count = 0;
  uint8_t device = 0;
};

// How a command's end looks on the wire, which decides the FISes the HBA receives.
enum class AtaProtocol : uint8_t {
  kNonData,    // register FIS
  kPioIn,      // PIO setup FIS carrying the ending status (a register FIS on error)
  kPioOut,     // PIO setup, data, register FIS
  kDma,        // data, register FIS
  kQueued,     // first-party DMA: DMA setup, data, set device bits FIS
  kPacketPio,  // PACKET with PIO data: PIO setup, data, register FIS
  kPacketDma,  // PACKET with DMA data: data, register FIS
};

struct AtaResult {
  AtaProtocol protocol = AtaProtocol::kNonData;
  AtaTaskFile output;
};

// What the device decided when the command FIS arrived.
struct AtaTicket {
  Nanoseconds latency = 0;
  bool queued = false;        // accepted into the device's queue (NCQ)
  bool hang = false;          // the command never ends
  bool reject = false;        // refused on arrival; `rejected` is the register FIS sent back
  bool abort_queued = false;  // the device dropped every queued command it held
  bool fail = false;          // the fault plan fails this command when it runs
  uint16_t fail_code = 0;
  AtaTaskFile rejected;
};

// The host side of a command's data: the HBA walks its PRD table behind these calls.
class AtaTransfer {
 public:
  virtual ~AtaTransfer() = default;
  // Both return false when the host side cannot go on (its buffers end, or memory faulted). The
  // device then stops the command, and the HBA reports the failure in its own registers.
  virtual bool ToHost(const void* data, uint64_t length) = 0;
  virtual bool FromHost(void* data, uint64_t length) = 0;
  // The host memory the next `length` bytes move to (`to_host`) or from, taken as moved, so
  // that the device reads or writes it in place. False, with nothing taken, where the device
  // must go through ToHost and FromHost (a transfer that cannot, memory that is not mapped).
  virtual bool TakeSpans(uint64_t length, bool to_host, std::vector<Span>* spans) {
    (void)length, (void)to_host, (void)spans;
    return false;
  }
};

class AtaDevice {
 public:
  virtual ~AtaDevice() = default;

  // The register FIS the device sends when it is ready after a reset (its signature).
  virtual AtaTaskFile Signature() const = 0;
  // Fastest SATA generation the device links at (1 = 1.5 Gb/s, 2 = 3 Gb/s, 3 = 6 Gb/s).
  virtual uint8_t Generation() const = 0;
  // From link up to the signature: spin-up and power-on diagnostics.
  virtual Nanoseconds ReadyDelay() const = 0;
  // COMRESET: queued commands are gone, the signature comes again.
  virtual void Reset() = 0;
  // Software reset (SRST): as COMRESET, except that settings are always kept.
  virtual void SoftReset() { Reset(); }
  // Power applied (inserted): as Reset, and settings go back to their power-on values.
  virtual void PowerOn() = 0;
  // The machine's power failed: what the device held only in volatile memory is lost.
  virtual void PowerLoss() {}
  virtual AtaTicket Arrive(const AtaCommand& command) = 0;
  // `packet` is the 16-byte command packet of a PACKET command, null when the host sent none.
  virtual AtaResult Execute(const AtaCommand& command, const AtaTicket& ticket,
                            const uint8_t* packet, AtaTransfer& transfer) = 0;

  // A drive that stops answering completes no command and sends no signature after a reset.
  bool Responding() const { return responding_.load(); }
  void SetResponding(bool responding) { responding_.store(responding); }
  // Medium faults and failing or hanging commands. Codes of ATA faults carry the status register
  // in their high byte and the error register in their low byte; a zero part takes the default
  // (ABRT for a failed command or a write to a bad sector, UNC for a read of one). Packet devices
  // report medium faults as MEDIUM ERROR sense data.
  FaultPlan& faults() { return faults_; }

 protected:
  FaultPlan faults_;

 private:
  std::atomic<bool> responding_{true};
};

struct SmartAttribute {
  uint8_t id = 0;
  uint16_t flags = 0;  // bit 0: pre-failure
  uint8_t value = 100;
  uint8_t worst = 100;
  uint8_t threshold = 0;
  uint64_t raw = 0;  // 48 bits
};

std::vector<SmartAttribute> DefaultSmartAttributes();

struct SataDiskConfig {
  std::string model = "KXSIM SATA DISK";
  std::string serial = "KXS0000000000001";
  std::string firmware = "KX01";
  uint64_t capacity = 0;               // logical sectors; 0 = what the store holds
  uint32_t logical_sector_size = 512;  // 512 or 4096
  uint32_t physical_sector_size = 0;   // 0 = the logical size; 4096 over 512 = 512e
  uint32_t ncq_depth = 32;             // 0 = no NCQ, else 1..32
  bool write_cache = true;             // supported
  bool write_cache_enabled = true;     // at power-on
  bool look_ahead = true;
  bool smart = true;
  bool smart_enabled = true;  // as shipped; SMART ENABLE/DISABLE then persists
  std::vector<SmartAttribute> smart_attributes = DefaultSmartAttributes();
  uint8_t short_self_test_minutes = 2;
  uint8_t extended_self_test_minutes = 120;
  uint8_t conveyance_self_test_minutes = 5;
  uint16_t offline_collection_seconds = 600;
  uint16_t rotation_rate = 7200;  // 1 = solid state
  uint8_t form_factor = 2;        // IDENTIFY word 168: 2 = 3.5", 3 = 2.5"
  bool trim = false;
  uint16_t trim_max_blocks = 8;  // 512-byte blocks of range entries per DATA SET MANAGEMENT
  bool apm = true;
  uint8_t apm_level = 0x80;  // at power-on; 0 = APM disabled
  bool aam = false;
  uint8_t aam_recommended = 0xFE;
  uint8_t aam_level = 0;  // at power-on; 0 = the recommended level
  // CFA feature set (IDENTIFY words 83 and 86 bit 2): SET FEATURES 01h/81h (8-bit PIO).
  bool cfa = false;
  // SERVICE interrupt (words 82 and 85 bit 8): SET FEATURES 5Eh/DEh; enabled at power-on.
  bool service_interrupt = false;
  bool epc = false;
  uint8_t sata_generation = 3;
  uint16_t sata_features = 0x004C;  // IDENTIFY word 78: auto-activate, DIPM, settings preservation
  uint16_t sata_features_enabled = 0x0040;
  uint64_t wwn = 0;                     // 0 = derived from the serial number
  std::string firmware_after_download;  // revision after a microcode download; empty = unchanged
  Nanoseconds command_latency = 0;
  Nanoseconds sector_latency = 0;  // added per logical sector moved
  Nanoseconds ready_delay = 0;     // spin-up: link up to signature
  // The NCQ command error log (10h). Without it READ LOG EXT of the log is refused, so nothing
  // names the queued command that failed, and only a reset takes queued commands again (an
  // emulator's drive behaves so).
  bool ncq_error_log = true;
  // IDENTIFY DEVICE data as an odd or damaged drive sends it: called on the words once they
  // are built and sealed. Null: as built.
  std::function<void(std::array<uint16_t, 256>&)> identify_override;
};

// A SATA disk over a block store (a sparse image file or memory).
class SataDisk : public AtaDevice {
 public:
  SataDisk(SataDiskConfig config, std::shared_ptr<BlockStore> store);

  AtaTaskFile Signature() const override;
  uint8_t Generation() const override { return config_.sata_generation; }
  Nanoseconds ReadyDelay() const override { return config_.ready_delay; }
  void Reset() override;
  void SoftReset() override;
  void PowerOn() override;
  AtaTicket Arrive(const AtaCommand& command) override;
  AtaResult Execute(const AtaCommand& command, const AtaTicket& ticket, const uint8_t* packet,
                    AtaTransfer& transfer) override;

  const SataDiskConfig& config() const { return config_; }
  BlockStore& store() { return *store_; }
  uint64_t Capacity() const { return capacity_; }
  // IDENTIFY DEVICE data as the drive would return it now.
  std::array<uint16_t, 256> Identify() const;

  // Changes one SMART attribute's normalized value and raw value (adds it when missing).
  void SetSmartAttribute(uint8_t id, uint8_t value, uint64_t raw);
  std::vector<std::vector<uint8_t>> MicrocodeDownloads() const;
  bool WriteCacheEnabled() const;
  // SCT error recovery control timers, in 100 ms units (0 = disabled).
  uint16_t ReadRecoveryTimer() const;
  uint16_t WriteRecoveryTimer() const;
  uint64_t FlushCount() const;
  // The commands the disk received outside the queued and the read/write ones, in order (the
  // first 1024).
  std::vector<AtaCommand> Commands() const;
  // Writes in the volatile cache that the medium does not hold yet.
  size_t UnflushedWrites() const;
  void PowerLoss() override;
  // Called with every command as it arrives, queued and read/write ones too, before the fault
  // plan counts it, for tests that check the order of a host's commands (or fault the one that
  // comes): on the thread the command arrives on, with the disk locked, so it may change the
  // fault plan but not call the disk. Null stops it.
  using CommandObserver = std::function<void(const AtaCommand&)>;
  void SetCommandObserver(CommandObserver observer);

 private:
  void ApplyCacheSetting();
  struct Settings {
    bool write_cache = false;
    bool look_ahead = false;
    bool smart = false;
    bool autosave = true;
    uint8_t apm_level = 0;  // 0 = disabled
    uint8_t aam_level = 0;  // 0 = disabled
    bool service_interrupt = false;
    bool cfa_8bit = false;
    bool epc = false;
    uint16_t sata_enabled = 0;
    uint8_t udma_mode = 6;  // 0xFF = none selected
    uint8_t mwdma_mode = 0xFF;
    uint8_t pio_mode = 4;
    std::array<uint16_t, 5> epc_timers{};  // standby_z, standby_y, idle_a, idle_b, idle_c
    std::array<bool, 5> epc_timer_enabled{};
  };
  struct NcqError {
    bool pending = false;  // the device refuses queued commands until log 10h is read
    bool non_queued = false;
    uint8_t tag = 0;
    AtaTaskFile output;
    uint16_t count = 0;
  };

  void PowerOnLocked();
  std::array<uint16_t, 256> IdentifyLocked() const;
  AtaTicket ArriveLocked(const AtaCommand& command);
  AtaTaskFile Good() const;
  static AtaTaskFile Error(uint8_t error, uint64_t lba = 0);
  AtaTaskFile FaultOutput(uint16_t code, uint8_t default_error, uint64_t lba) const;
  AtaResult ReadWrite(const AtaCommand& command, const AtaTicket& ticket, AtaTransfer& transfer);
  AtaResult IdentifyDevice(AtaTransfer& transfer);
  AtaResult Trim(const AtaCommand& command, AtaTransfer& transfer);
  AtaResult SetFeatures(const AtaCommand& command);
  AtaResult SetEpc(const AtaCommand& command);
  AtaResult Smart(const AtaCommand& command, AtaTransfer& transfer);
  AtaResult ReadLog(uint8_t address, uint32_t page, uint32_t count, bool general,
                    AtaTransfer& transfer);
  AtaResult WriteLog(uint8_t address, uint32_t page, uint32_t count, bool general,
                     AtaTransfer& transfer);
  AtaResult SctCommand(const std::vector<uint8_t>& request, AtaProtocol protocol);
  AtaResult ExecuteOffline(uint8_t subcommand);
  AtaResult WriteUncorrectable(const AtaCommand& command);
  AtaResult DownloadMicrocode(const AtaCommand& command, AtaTransfer& transfer);
  uint32_t LogPages(uint8_t address, bool general) const;
  std::vector<uint8_t> LogPage(uint8_t address, uint32_t page, bool general) const;
  size_t PutSelfTests(uint8_t* at, size_t room, size_t stride, int lba_bytes) const;
  std::array<uint8_t, 512> SmartData() const;
  std::array<uint8_t, 512> SmartThresholds() const;
  bool ThresholdExceeded() const;
  void EnterNcqError(bool non_queued, uint8_t tag, const AtaTaskFile& output, uint16_t count);

  const SataDiskConfig config_;
  std::shared_ptr<BlockStore> store_;     // the medium
  std::shared_ptr<VolatileCache> cache_;  // in front of it
  uint64_t capacity_ = 0;
  uint64_t wwn_ = 0;
  mutable std::mutex lock_;
  Settings settings_;
  bool powered_ = false;  // has been powered on once: the persistent settings are in settings_
  std::string firmware_;
  std::vector<SmartAttribute> attributes_;
  uint32_t queued_ = 0;  // tags the device holds
  NcqError ncq_error_;
  uint8_t offline_status_ = 0;    // SMART data byte 362
  uint8_t self_test_status_ = 0;  // SMART data byte 363
  struct SelfTestEntry {
    uint8_t subcommand;
    uint8_t status;
    uint16_t hours;
    uint64_t failing_lba;
  };
  std::vector<SelfTestEntry> self_tests_;
  std::array<uint8_t, 512> selective_log_{};
  std::vector<std::vector<uint8_t>> host_logs_;  // 0x80..0x9F, 16 pages each
  uint16_t erc_read_ = 0;
  uint16_t erc_write_ = 0;
  uint16_t sct_last_action_ = 0;
  uint16_t sct_last_function_ = 0;
  uint16_t sct_status_code_ = 0;
  std::vector<std::vector<uint8_t>> downloads_;
  uint64_t flushes_ = 0;
  std::vector<AtaCommand> commands_;
  CommandObserver observer_;
  std::vector<Span> spans_;  // a read's or write's host memory, kept for the next command
};

}  // namespace sim
