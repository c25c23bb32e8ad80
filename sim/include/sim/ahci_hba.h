// An AHCI 1.3 host bus adapter: a PCI function whose ABAR holds the generic host control
// registers and up to 32 ports, each holding one ATA device (or none).
//
// Register writes only record what the driver asked for; commands are fetched, run and completed
// from the machine's event queue, after the latency the device gives, so a driver sees the same
// asynchronous behaviour as on hardware (also with zero latency). DMA goes through the machine's
// physical memory map only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ata_drive.h"
#include "sim/machine.h"

namespace sim {

struct AhciPortConfig {
  bool external = false;         // PxCMD.ESP: an eSATA connector (sets CAP.SXS, excludes HPCP)
  bool hot_plug_capable = true;  // PxCMD.HPCP
  // The drive's Set Device Bits FIS for a failed queued command carries that command's tag as
  // well, so that its PxSACT bit clears as if it had succeeded (an emulator's drive does this).
  bool error_clears_sactive = false;
};

struct AhciHbaConfig {
  std::string name = "ahci";
  uint16_t vendor_id = 0x8086;
  uint16_t device_id = 0xA356;
  uint16_t subsystem_vendor_id = 0x8086;
  uint16_t subsystem_id = 0x7270;
  uint32_t class_code = 0x010601;  // mass storage, SATA, AHCI
  uint8_t revision = 0x10;
  uint32_t abar = 5;                  // BAR index of the register block
  uint32_t ports = 6;                 // CAP.NP + 1, 1..32
  uint32_t ports_implemented = 0;     // PI; 0 = the first `ports` ports
  uint32_t command_slots = 32;        // CAP.NCS + 1, 1..32
  bool ncq = true;                    // CAP.SNCQ
  bool addressing64 = true;           // CAP.S64A
  bool ahci_only = false;             // CAP.SAM: GHC.AE is then fixed at 1
  bool enclosure_management = true;   // CAP.EMS with LED messages
  bool staggered_spin_up = false;     // CAP.SSS: ports stay in listen mode until PxCMD.SUD
  bool aggressive_link_pm = true;     // CAP.SALP
  bool partial_state = true;          // CAP.PSC
  bool slumber_state = true;          // CAP.SSC
  bool command_list_override = true;  // CAP.SCLO
  bool activity_led = true;           // CAP.SAL
  uint8_t interface_speed = 3;        // CAP.ISS: fastest generation, 1..3
  std::array<AhciPortConfig, 32> port{};
  Nanoseconds link_up_delay = 10'000;  // COMRESET release (or a device's COMINIT) to PHY ready
  // How long the HBA takes for what software waits on (section 10.1.2 allows 500 ms for CR and
  // FR to clear, 10.4.3 one second for GHC.HR).
  Nanoseconds engine_stop_delay = 2'000;  // PxCMD.ST cleared to PxCMD.CR clear
  Nanoseconds fis_stop_delay = 1'000;     // PxCMD.FRE cleared to PxCMD.FR clear
  Nanoseconds hba_reset_delay = 50'000;   // GHC.HR set to GHC.HR clear
  // Up to this much added to each command's latency, drawn from the machine's seed (the host's
  // machines set it, so that NCQ completions pass one another from seed to seed).
  Nanoseconds completion_jitter = 0;
};

// Errors on the link or the host bus that the HBA reports for a command (section 6.1).
enum class AhciInterfaceError : uint8_t {
  kCrcRecovered,  // CRC error the HBA recovered: PxSERR.DIAG.C and ERR.I, PxIS.INFS; completes
  kCrc,           // CRC error on the data FIS: DIAG.C and ERR.T, PxIS.IFS; the port stops
  kHandshake,     // the device answered R_ERR: DIAG.H and ERR.T, PxIS.IFS; the port stops
  kHostBusData,   // data error on the host bus: PxIS.HBDS; the port stops
};

// What a fault plan can make the HBA never finish, so that a driver's escalation is reached.
enum class AhciHang : uint8_t {
  kEngineStop,      // PxCMD.CR stays set after ST is cleared
  kFisReceiveStop,  // PxCMD.FR stays set after FRE is cleared
  kComreset,        // the link never comes up after COMRESET (PxSSTS.DET stays 1)
  kHbaReset,        // GHC.HR never clears (the port argument is ignored)
};

class AhciHba : public PciFunction, public std::enable_shared_from_this<AhciHba> {
 public:
  explicit AhciHba(AhciHbaConfig config);

  uint64_t MmioRead(uint32_t bar, uint64_t offset, uint32_t width) override;
  void MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) override;
  void ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) override;
  void PowerLoss() override;

  // A drive that is there at power-on: its link is up and its signature is in when the driver
  // first looks. Call before the driver starts.
  void AttachDrive(uint32_t port, std::shared_ptr<AtaDevice> drive);
  // Hot plug. Insertion: the device's COMINIT (PxSERR.DIAG.X, PxIS.PCS), then the link comes up
  // (DIAG.N, PRCS) and the signature follows. Removal: the link drops (DIAG.N, PRCS) and what
  // the device held never completes. Removal returns the drive.
  void InsertDrive(uint32_t port, std::shared_ptr<AtaDevice> drive);
  std::shared_ptr<AtaDevice> RemoveDrive(uint32_t port);
  std::shared_ptr<AtaDevice> Drive(uint32_t port) const;
  // The whole HBA leaves the bus: registers and configuration space read all ones from now on,
  // the interrupt line drops and nothing in flight completes.
  void SurpriseRemoval();

  // From now on (or, with `on` false, no longer) `what` never finishes on `port`.
  void SetHang(AhciHang what, uint32_t port, bool on);
  // The next command of `port` to finish meets `error` instead (a fatal one leaves it in
  // PxCI and the port halted until PxCMD.ST is cleared).
  void InjectInterfaceError(uint32_t port, AhciInterfaceError error);
  // Every command of `port` takes this much longer (a slow link, a drive retrying).
  void SetExtraLatency(uint32_t port, Nanoseconds extra);

  // The last enclosure-management LED message for a port (activity, locate, fault bits).
  uint16_t EnclosureLed(uint32_t port) const;
  const AhciHbaConfig& config() const { return config_; }

 private:
  struct Slot {
    uint32_t prdtl = 0;
    uint64_t table = 0;  // command table address
    bool write = false;
    bool atapi = false;
    bool clear_busy = false;  // header C bit
    AtaCommand command;
    std::array<uint8_t, 16> packet{};
    AtaTicket ticket;
  };
  enum class Link : uint8_t { kDown, kOffline, kUp };
  struct Port {
    uint32_t clb = 0, clbu = 0, fb = 0, fbu = 0;
    uint32_t is = 0, ie = 0, cmd = 0, tfd = 0x7F, sig = 0xFFFFFFFF;
    uint32_t sctl = 0, serr = 0, sact = 0, ci = 0;
    std::shared_ptr<AtaDevice> drive;
    Link link = Link::kDown;
    uint8_t speed = 0;                // negotiated generation while the link is up
    uint8_t ipm = 0;                  // interface power state while the link is up
    uint64_t link_epoch = 0;          // bumped when the link changes, to drop stale link events
    uint64_t cmd_epoch = 0;           // bumped when the engine stops, to drop stale command events
    bool signature_unposted = false;  // a signature register FIS waits for FIS receive
    AtaTaskFile signature;
    uint32_t fetched = 0;  // slots taken from PxCI and not yet ended
    uint32_t queued = 0;   // slots accepted by the device as queued commands
    int busy_slot = -1;    // the non-queued command the device works on
    int srst_slot = -1;    // a software-reset FIS waiting for the signature
    bool in_srst = false;
    bool halted = false;        // stopped by an error until PxCMD.ST is cleared
    uint32_t ccs = 0;           // PxCMD.CCS: the slot issued last
    bool cr = false;            // PxCMD.CR: the command engine runs (it stops some time after ST)
    bool fr = false;            // PxCMD.FR: FIS receive runs (it stops some time after FRE)
    uint64_t engine_epoch = 0;  // bumped when ST or FRE is set, to drop stale stop events
    uint32_t hangs = 0;         // AhciHang bits
    std::deque<AhciInterfaceError> interface_errors;  // for the next commands to finish
    Nanoseconds extra_latency = 0;
    std::array<Slot, 32> slots{};
    std::array<EventQueue::EventId, 32>
        completion{};  // pending completion event per slot, 0 = none
    uint16_t led = 0;
  };
  friend class PrdTransfer;

  // Register file.
  uint32_t ReadDword(uint64_t offset);
  void WriteDword(uint64_t offset, uint32_t value, uint32_t byte_mask);
  uint32_t ReadPort(uint32_t p, uint32_t reg);
  void WritePort(uint32_t p, uint32_t reg, uint32_t value, uint32_t byte_mask);
  void WriteCommand(uint32_t p, uint32_t value);
  void WriteControl(uint32_t p, uint32_t value);
  uint32_t PortStatus(const Port& port) const;  // PxIS with its mirrored bits
  uint32_t SStatus(const Port& port) const;
  void HbaReset();
  void ScheduleEngineStop(uint32_t p, bool fis);
  bool Hangs(const Port& port, AhciHang what) const {
    return (port.hangs & (1u << static_cast<uint32_t>(what))) != 0;
  }
  // A driver's breach of the port's register protocol (recorded in strict mode).
  void Violation(uint32_t p, const std::string& what);
  void ResetPortRegisters(uint32_t p);

  // Interrupts.
  void UpdatePortInterrupt(uint32_t p);
  bool LineWanted() const;
  void SyncLine();
  // With line_lock_ held: the line to `wanted` (LineWanted under the register lock).
  void DriveLine(bool wanted);
  // A register write and an event ask LineWanted before and after, under the register lock,
  // and take the line lock only when what the line wants changed: otherwise the line is
  // already where the last change put it, or that change is about to drive it. Every other
  // change (the configuration space, an injected fault) drives the line itself; a removal,
  // through the base class, does not, so a write or event after it drives the line too.
  // LineChanged: with the register lock held by `guard`, drives the line and lets it go.
  void LineChanged(std::unique_lock<std::recursive_mutex>& guard);

  // Engine.
  void StopEngine(uint32_t p);
  void CancelCompletions(uint32_t p, uint32_t slots);
  void DropCommands(uint32_t p);
  void ScheduleKick(uint32_t p);
  void Issue(uint32_t p);
  bool FetchSlot(uint32_t p, uint32_t slot, Slot& out, std::array<uint8_t, 64>& cfis);
  void ControlFis(uint32_t p, uint32_t slot, bool clear_busy, const std::array<uint8_t, 64>& cfis);
  void Complete(uint32_t p, uint32_t slot, uint64_t epoch);
  void EndCommand(uint32_t p, uint32_t slot, const AtaResult& result, uint64_t bytes);
  void AbortQueued(uint32_t p);
  void HostBusFatal(uint32_t p);
  bool PostFis(uint32_t p, uint32_t offset, const uint8_t* fis, uint32_t length);
  bool PostRegisterFis(uint32_t p, const AtaTaskFile& tf, bool interrupt);
  void SetTaskFile(Port& port, const AtaTaskFile& tf);
  // Runs `handler` from the event queue after `delay` with the HBA locked, unless the HBA is
  // gone. It gets the port's link or command epoch as it was when scheduled.
  EventQueue::EventId After(uint32_t p, Nanoseconds delay, bool link_event,
                            std::function<void(uint64_t)> handler);
  uint64_t Address(uint32_t low, uint32_t high) const;

  // Link.
  void ComresetAssert(uint32_t p);
  void StartLink(uint32_t p);
  void LinkDown(uint32_t p, bool offline);
  void OnCominit(uint32_t p, uint64_t epoch);
  void OnLinkUp(uint32_t p, uint64_t epoch);
  void OnSignature(uint32_t p, uint64_t epoch);
  void OnKick(uint32_t p, uint64_t epoch);
  void SendEnclosureMessage();
  void ApplyPowerRequest(Port& port, uint32_t request);
  bool SpinUp(const Port& port) const;

  const AhciHbaConfig config_;
  const uint32_t abar_;
  uint32_t cap_ = 0;
  uint32_t pi_ = 0;
  uint32_t slot_mask_ = 0;
  uint64_t bar_size_ = 0;
  uint32_t em_offset_ = 0;  // enclosure message buffer, from the start of the ABAR
  mutable std::recursive_mutex lock_;
  std::recursive_mutex line_lock_;
  bool line_ = false;
  uint32_t ghc_ = 0;
  uint32_t is_ = 0;
  uint32_t ccc_ctl_ = 0x00010100;
  uint32_t em_ctl_ = 0;
  std::array<uint32_t, 2> em_buffer_{};
  std::array<Port, 32> ports_{};
  bool hba_reset_hangs_ = false;
  uint64_t hba_reset_epoch_ = 0;
};

}  // namespace sim
