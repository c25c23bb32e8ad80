// The HBA model against a driver that knows only the AHCI standard: bring-up, the engine rules,
// interrupts, link control, hot plug, surprise removal and DMA faults.
#include <gtest/gtest.h>

#include <functional>

#include "ahci_test_driver.h"

namespace {

using namespace ahci_test;

sim::AhciHbaConfig FourPorts() {
  sim::AhciHbaConfig config;
  config.ports = 4;
  return config;
}

TEST(AhciBringUp, ResetEnableComresetAndIdentify) {
  sim::AhciHbaConfig config = FourPorts();
  config.device_id = 0xA186;
  config.subsystem_id = 0x1234;
  Rig rig(config);
  sim::SataDiskConfig disk;
  disk.model = "KXSIM TEST MODEL";
  disk.serial = "SER-0001";
  disk.firmware = "FW12";
  disk.rotation_rate = 1;
  rig.hba->AttachDrive(1, MakeDisk(disk, 1ull << 30));
  TestDriver& d = *rig.driver;

  EXPECT_EQ(rig.hba->ConfigRead(0x00, 4), 0xA1868086u);
  EXPECT_EQ(rig.hba->ConfigRead(0x2C, 4), 0x12348086u);
  EXPECT_EQ(rig.hba->ConfigRead(0x08, 4) >> 8, 0x010601u);
  EXPECT_GE(rig.hba->BarSize(5), 0x100u + 4 * 0x80u);

  uint32_t cap = d.Read(CAP);
  EXPECT_EQ(cap & 0x1F, 3u);          // NP: four ports
  EXPECT_EQ((cap >> 8) & 0x1F, 31u);  // NCS: 32 slots
  EXPECT_TRUE(cap & (1u << 30));      // SNCQ
  EXPECT_TRUE(cap & (1u << 31));      // S64A
  EXPECT_FALSE(cap & (1u << 18));     // SAM: legacy mode exists, AE must be set
  EXPECT_TRUE(cap & (1u << 6));       // EMS
  EXPECT_EQ(d.Read(PI), 0xFu);
  EXPECT_EQ(d.Read(VS), 0x00010300u);

  d.ResetHba();
  EXPECT_EQ(d.Read(GHC), GHC_AE);
  ASSERT_TRUE(d.PortUp(1));
  EXPECT_EQ(d.PortRead(1, PxSSTS), 0x133u);  // device present, Gen 3, active
  EXPECT_EQ(d.PortRead(1, PxSIG), 0x00000101u);
  EXPECT_EQ(d.PortRead(1, PxTFD) & 0xFF, 0x50u);
  // The signature register FIS reached the FIS area once FIS receive ran.
  EXPECT_EQ(d.Fis(1)[0x40], 0x34);
  EXPECT_EQ(d.Fis(1)[0x40 + 12], 0x01);

  std::vector<uint16_t> id = d.Identify(1);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(IdentifyString(id, 27, 20), "KXSIM TEST MODEL");
  EXPECT_EQ(IdentifyString(id, 10, 10), "SER-0001");
  EXPECT_EQ(IdentifyString(id, 23, 4), "FW12");
  uint64_t sectors = (1ull << 30) / 512;
  EXPECT_EQ(id[100] | uint64_t{id[101]} << 16 | uint64_t{id[102]} << 32, sectors);
  EXPECT_EQ(id[60] | uint32_t{id[61]} << 16, sectors);
  EXPECT_EQ(id[75], 31);               // queue depth 32
  EXPECT_TRUE(id[76] & (1u << 8));     // NCQ
  EXPECT_TRUE(id[83] & (1u << 10));    // 48-bit
  EXPECT_EQ(id[82] & 0x0008, 0x0008);  // power management, mandatory
  EXPECT_EQ(id[85] & 0x0008, 0x0008);
  EXPECT_EQ(id[217], 1);  // non-rotating
  EXPECT_EQ(id[106], 0x4000);
  EXPECT_EQ(id[255] & 0xFF, 0xA5);
  uint8_t sum = 0;
  for (uint16_t w : id) sum = static_cast<uint8_t>(sum + (w & 0xFF) + (w >> 8));
  EXPECT_EQ(sum, 0);
  // PIO data-in ends with a PIO setup FIS carrying the ending status, and PRDBC counts bytes.
  EXPECT_TRUE(d.PortRead(1, PxIS) & IS_PSS);
  EXPECT_EQ(d.Fis(1)[0x20], 0x5F);
  EXPECT_EQ(d.Fis(1)[0x20 + 15], 0x50);

  // The other ports are empty.
  EXPECT_EQ(d.PortRead(0, PxSSTS), 0u);
  EXPECT_EQ(d.PortRead(2, PxSIG), 0xFFFFFFFFu);
}

TEST(AhciBringUp, AhciOnlyHbaKeepsAeAndPortsCanBeSparse) {
  sim::AhciHbaConfig config;
  config.ahci_only = true;
  config.ports = 6;
  config.ports_implemented = 0x25;  // ports 0, 2 and 5
  config.addressing64 = false;
  config.ncq = false;
  Rig rig(config);
  TestDriver& d = *rig.driver;
  EXPECT_EQ(d.Read(CAP) & 0x1F, 5u);
  EXPECT_FALSE(d.Read(CAP) & (1u << 30));
  EXPECT_EQ(d.Read(PI), 0x25u);
  EXPECT_EQ(d.Read(GHC) & GHC_AE, GHC_AE);
  d.Write(GHC, 0);
  EXPECT_EQ(d.Read(GHC) & GHC_AE, GHC_AE);
  // Without 64-bit addressing the upper base registers read zero.
  d.PortWrite(0, PxCLBU, 0x12345678);
  EXPECT_EQ(d.PortRead(0, PxCLBU), 0u);
  // A port that is not implemented is reserved space.
  d.PortWrite(1, PxIE, 0xFFFFFFFF);
  EXPECT_EQ(d.PortRead(1, PxIE), 0u);
}

TEST(AhciBringUp, PxCmdBitsFollowTheCapabilities) {
  constexpr uint32_t kPma = 1u << 17, kHpcp = 1u << 18, kEsp = 1u << 21, kAtapi = 1u << 24,
                     kDlae = 1u << 25;
  constexpr uint32_t kCapSxs = 1u << 5;
  struct Case {
    const char* name;
    bool link_pm;  // CAP.SALP
    bool external, hot_plug;
    uint32_t writable;  // of PMA, ALPE, ASP, ATAPI, DLAE
    uint32_t fixed;     // HPCP and ESP as the port reports them
    bool sxs;
  };
  const std::vector<Case> cases = {
      {"link power management offered", true, false, true, CMD_ALPE | CMD_ASP | kAtapi | kDlae,
       kHpcp, false},
      {"no link power management", false, false, true, kAtapi | kDlae, kHpcp, false},
      {"eSATA port: signal-only, not hot plug capable", true, true, true,
       CMD_ALPE | CMD_ASP | kAtapi | kDlae, kEsp, true},
      {"fixed internal port", true, false, false, CMD_ALPE | CMD_ASP | kAtapi | kDlae, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AhciHbaConfig config = FourPorts();
    config.aggressive_link_pm = c.link_pm;
    config.port[0].external = c.external;
    config.port[0].hot_plug_capable = c.hot_plug;
    Rig rig(config);
    TestDriver& d = *rig.driver;
    EXPECT_EQ((d.Read(CAP) & kCapSxs) != 0, c.sxs);
    const uint32_t probe = kPma | CMD_ALPE | CMD_ASP | kAtapi | kDlae;
    EXPECT_EQ(d.PortRead(0, PxCMD) & (kHpcp | kEsp), c.fixed);
    d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | probe | kHpcp | kEsp);
    EXPECT_EQ(d.PortRead(0, PxCMD) & (probe | kHpcp | kEsp), c.writable | c.fixed);
    d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) & ~(probe | kHpcp | kEsp));
    EXPECT_EQ(d.PortRead(0, PxCMD) & (probe | kHpcp | kEsp), c.fixed);
  }
}

TEST(AhciEngine, StrictModeRecordsWritesThatBreakTheEngineRules) {
  Rig rig(FourPorts());
  rig.hba->AttachDrive(0, MakeDisk());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  ASSERT_TRUE(rig.machine.Violations().empty());
  struct Case {
    uint32_t reg, value;
    const char* violation;
  };
  for (const Case& k : {Case{PxCLB, 0x10000, "PxCLB written while PxCMD.ST or PxCMD.CR is set"},
                        Case{PxFB, 0x20000, "PxFB written while PxCMD.FRE or PxCMD.FR is set"},
                        Case{PxSCTL, 1, "PxSCTL.DET written while PxCMD.ST is set"}}) {
    d.PortWrite(0, k.reg, k.value);
    auto violations = rig.machine.Violations();
    rig.machine.ClearViolations();
    ASSERT_EQ(violations.size(), 1u) << k.violation;
    EXPECT_EQ(violations[0], std::string("protocol violation: ahci: port 0: ") + k.violation);
  }
  // The same writes with the engines stopped are the protocol.
  d.PortWrite(0, PxSCTL, 0);
  rig.machine.ClearViolations();
  d.StopPort(0);
  d.PortWrite(0, PxCLB, 0x10000);
  d.PortWrite(0, PxFB, 0x20000);
  EXPECT_TRUE(rig.machine.Violations().empty());
}

// What software waits for takes time, and a fault plan can make it never end.
TEST(AhciEngine, EngineStopsResetsAndLinksTakeTimeAndCanHang) {
  struct Case {
    const char* what;
    std::function<void(sim::AhciHba&)> hang;    // null: nothing hangs
    std::function<void(TestDriver&)> start;     // asks for the step
    std::function<bool(TestDriver&)> finished;  // the step is done
  };
  auto cmd = [](TestDriver& d) { return d.PortRead(0, PxCMD); };
  auto stop_engine = [&](TestDriver& d) { d.PortWrite(0, PxCMD, cmd(d) & ~CMD_ST); };
  auto stop_fis = [&](TestDriver& d) {
    stop_engine(d);
    ASSERT_TRUE(d.RunUntil([&] { return (cmd(d) & CMD_CR) == 0; }));
    d.PortWrite(0, PxCMD, cmd(d) & ~CMD_FRE);
  };
  auto comreset = [&](TestDriver& d) {
    d.StopPort(0);
    d.Comreset(0);
  };
  auto hba_reset = [](TestDriver& d) { d.Write(GHC, GHC_AE | GHC_HR); };
  auto cr_clear = [&](TestDriver& d) { return (cmd(d) & CMD_CR) == 0; };
  auto fr_clear = [&](TestDriver& d) { return (cmd(d) & CMD_FR) == 0; };
  auto link_up = [](TestDriver& d) { return (d.PortRead(0, PxSSTS) & 0xF) == 3; };
  auto hr_clear = [](TestDriver& d) { return (d.Read(GHC) & GHC_HR) == 0; };
  auto hang = [](sim::AhciHang what) {
    return [what](sim::AhciHba& hba) { hba.SetHang(what, 0, true); };
  };
  const Case cases[] = {
      {"engine stop", nullptr, stop_engine, cr_clear},
      {"engine stop hangs", hang(sim::AhciHang::kEngineStop), stop_engine, cr_clear},
      {"FIS receive stop", nullptr, stop_fis, fr_clear},
      {"FIS receive stop hangs", hang(sim::AhciHang::kFisReceiveStop), stop_fis, fr_clear},
      {"COMRESET", nullptr, comreset, link_up},
      {"COMRESET hangs", hang(sim::AhciHang::kComreset), comreset, link_up},
      {"HBA reset", nullptr, hba_reset, hr_clear},
      {"HBA reset hangs", hang(sim::AhciHang::kHbaReset), hba_reset, hr_clear},
  };
  for (const Case& k : cases) {
    Rig rig(FourPorts());
    rig.hba->AttachDrive(0, MakeDisk());
    TestDriver& d = *rig.driver;
    d.ResetHba();
    ASSERT_TRUE(d.PortUp(0)) << k.what;
    if (k.hang) k.hang(*rig.hba);
    k.start(d);
    EXPECT_FALSE(k.finished(d)) << k.what << ": done at once";
    // Each step may take what the standard allows it (500 ms for the engines, 1 s for the HBA).
    bool finished = d.RunUntil([&] { return k.finished(d); }, 1 * kSecond);
    EXPECT_EQ(finished, k.hang == nullptr) << k.what;
    EXPECT_TRUE(rig.machine.Violations().empty()) << k.what;
  }
}

TEST(AhciEngine, InjectedInterfaceErrorsAreReportedAsTheStandardSays) {
  struct Case {
    sim::AhciInterfaceError error;
    bool completes;
    uint32_t is, serr;  // PxIS and PxSERR bits expected
  };
  constexpr uint32_t kDiagC = 1u << 21, kDiagH = 1u << 22, kErrI = 1u << 0, kErrT = 1u << 8;
  const Case cases[] = {
      {sim::AhciInterfaceError::kCrcRecovered, true, IS_INFS, kDiagC | kErrI},
      {sim::AhciInterfaceError::kCrc, false, IS_IFS, kDiagC | kErrT},
      {sim::AhciInterfaceError::kHandshake, false, IS_IFS, kDiagH | kErrT},
      {sim::AhciInterfaceError::kHostBusData, false, IS_HBDS, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.error));
    Rig rig(FourPorts());
    rig.hba->AttachDrive(0, MakeDisk());
    TestDriver& d = *rig.driver;
    d.ResetHba();
    ASSERT_TRUE(d.PortUp(0));
    rig.hba->InjectInterfaceError(0, k.error);
    Outcome out = d.Exec(0, 4, {0x25, 0, 1, 0}, d.ScratchPrd(0, 512), false);
    EXPECT_EQ(out.completed, k.completes);
    EXPECT_EQ(out.is & (IS_INFS | IS_IFS | IS_HBDS), k.is);
    EXPECT_EQ(d.PortRead(0, PxSERR) & (kDiagC | kDiagH | kErrI | kErrT), k.serr);
    // A fatal error leaves the command issued until the driver stops the engine.
    EXPECT_EQ(d.PortRead(0, PxCI), k.completes ? 0u : 1u << 4);
    // The next command goes through once the driver has restarted the port.
    if (!k.completes) {
      ASSERT_TRUE(d.PortUp(0));
    }
    EXPECT_TRUE(d.Exec(0, 4, {0x25, 0, 1, 0}, d.ScratchPrd(0, 512), false).completed);
  }
}

TEST(AhciLatency, ASlowPortCompletesLate) {
  Rig rig(FourPorts());
  rig.hba->AttachDrive(0, MakeDisk());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  rig.hba->SetExtraLatency(0, 2 * kSecond);
  sim::Nanoseconds start = d.events().Now();
  EXPECT_FALSE(d.Exec(0, 4, {0x25, 0, 1, 0}, d.ScratchPrd(0, 512), false).completed);  // 1 s
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(0, PxCI) == 0; }, 2 * kSecond));
  EXPECT_EQ(d.events().Now() - start, 2 * kSecond);
}

TEST(AhciEngine, StartingTheEngineBeforeItHasStoppedIsAViolation) {
  Rig rig(FourPorts());
  rig.hba->AttachDrive(0, MakeDisk());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) & ~CMD_ST);
  ASSERT_TRUE(d.PortRead(0, PxCMD) & CMD_CR);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | CMD_ST);
  EXPECT_EQ(rig.machine.Violations(),
            std::vector<std::string>{
                "protocol violation: ahci: port 0: PxCMD.ST set again before PxCMD.CR cleared"});
  rig.machine.ClearViolations();
  // The engine runs, and a stop that was still pending does not clear CR under it.
  d.Run(1 * kMs);
  EXPECT_EQ(d.PortRead(0, PxCMD) & (CMD_ST | CMD_CR), CMD_ST | CMD_CR);
}

TEST(AhciEngine, StartStopRulesAndSoftResetAfterAHang) {
  Rig rig(FourPorts());
  auto disk = MakeDisk();
  rig.hba->AttachDrive(0, disk);
  TestDriver& d = *rig.driver;
  d.ResetHba();

  // PxCI is ignored while the engine is stopped, and the engine does not start without FIS
  // receive.
  d.PortWrite(0, PxCI, 1);
  EXPECT_EQ(d.PortRead(0, PxCI), 0u);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | CMD_ST);
  EXPECT_EQ(d.PortRead(0, PxCMD) & (CMD_ST | CMD_CR), 0u);
  ASSERT_TRUE(d.PortUp(0));
  EXPECT_EQ(d.PortRead(0, PxCMD) & (CMD_CR | CMD_FR), CMD_CR | CMD_FR);
  // FIS receive cannot stop under a running engine, and the list base is locked while it runs.
  uint32_t clb = d.PortRead(0, PxCLB);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) & ~CMD_FRE);
  EXPECT_TRUE(d.PortRead(0, PxCMD) & CMD_FR);
  d.PortWrite(0, PxCLB, clb + 0x400);
  EXPECT_EQ(d.PortRead(0, PxCLB), clb);
  // Both breaches are also recorded as the driver's protocol violations.
  EXPECT_EQ(
      rig.machine.Violations(),
      (std::vector<std::string>{
          "protocol violation: ahci: port 0: PxCMD.ST set while PxCMD.FRE is clear",
          "protocol violation: ahci: port 0: PxCLB written while PxCMD.ST or PxCMD.CR is set"}));
  rig.machine.ClearViolations();

  // A command that never completes keeps BSY, PxCI and CCS.
  disk->faults().Clear();
  disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
  Ata read{0x25, 0, 1, 0};
  d.Build(0, 3, read, d.ScratchPrd(0, 512), false);
  d.Issue(0, 1u << 3);
  d.PortWrite(0, PxSACT, 0);  // writing zeros to PxSACT or PxCI changes nothing
  d.Run(100 * kMs);
  EXPECT_EQ(d.PortRead(0, PxCI), 1u << 3);
  EXPECT_EQ((d.PortRead(0, PxCMD) >> 8) & 0x1F, 3u);
  EXPECT_TRUE(d.PortRead(0, PxTFD) & TFD_BSY);

  // Clearing ST clears PxCI, PxSACT and CCS at once and CR once the engine has stopped; BSY
  // stays, so the driver uses CLO and a software reset to get the device back.
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) & ~CMD_ST);
  EXPECT_EQ(d.PortRead(0, PxCI), 0u);
  EXPECT_EQ(d.PortRead(0, PxCMD) & (0x1Fu << 8), 0u);
  ASSERT_TRUE(d.RunUntil([&] { return (d.PortRead(0, PxCMD) & CMD_CR) == 0; }, 500 * kMs));
  EXPECT_TRUE(d.PortRead(0, PxTFD) & TFD_BSY);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | CMD_CLO);
  EXPECT_EQ(d.PortRead(0, PxCMD) & CMD_CLO, 0u);
  EXPECT_EQ(d.PortRead(0, PxTFD) & (TFD_BSY | TFD_DRQ), 0u);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | CMD_ST);

  std::array<uint8_t, 20> srst{};
  srst[0] = 0x27;
  srst[15] = 0x04;                                                     // SRST
  d.BuildRaw(0, 0, srst, {}, false, nullptr, (1u << 8) | (1u << 10));  // R and C
  d.Issue(0, 1);
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(0, PxCI) == 0; }));
  srst[15] = 0x00;
  d.BuildRaw(0, 1, srst, {}, false);
  d.Issue(0, 1u << 1);
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(0, PxCI) == 0; }));
  EXPECT_EQ(d.PortRead(0, PxTFD) & 0xFF, 0x50u);
  EXPECT_EQ(d.PortRead(0, PxSIG), 0x101u);
  EXPECT_EQ(d.Identify(0).size(), 256u);
}

TEST(AhciEngine, HbaResetReturnsRegistersToTheirResetValues) {
  Rig rig(FourPorts());
  rig.hba->AttachDrive(2, MakeDisk());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(2));
  d.PortWrite(2, PxIE, 0xFFFFFFFF);
  d.Write(GHC, GHC_AE | GHC_IE);
  uint32_t clb = d.PortRead(2, PxCLB);

  // The reset happens at once; HR reads back set until the HBA is done.
  d.Write(GHC, GHC_AE | GHC_HR);
  EXPECT_EQ(d.Read(GHC), GHC_HR);
  EXPECT_EQ(d.PortRead(2, PxCMD) & (CMD_ST | CMD_FRE | CMD_CR | CMD_FR), 0u);
  EXPECT_EQ(d.PortRead(2, PxIE), 0u);
  EXPECT_EQ(d.PortRead(2, PxTFD), 0x7Fu);
  EXPECT_EQ(d.PortRead(2, PxCLB), clb);
  ASSERT_TRUE(d.RunUntil([&] { return (d.Read(GHC) & GHC_HR) == 0; }));
  EXPECT_EQ(d.Read(GHC), 0u);
  // The reset COMRESETs every port: the link and the signature come back by themselves.
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(2, PxSSTS) == 0x133; }));
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(2, PxSIG) == 0x101; }));
}

TEST(AhciInterrupts, LevelLineFollowsIsPiAndGhcIe) {
  Rig rig(FourPorts());
  rig.hba->AttachDrive(1, MakeDisk());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(1));
  auto line = [&] { return rig.machine.LevelAsserted(rig.hba.get()); };

  d.PortWrite(1, PxIE, IS_PSS | IS_DHRS | IS_TFES);
  d.Write(GHC, GHC_AE | GHC_IE);
  EXPECT_FALSE(line());
  ASSERT_EQ(d.Identify(1).size(), 256u);
  EXPECT_EQ(d.Read(IS), 1u << 1);
  EXPECT_TRUE(line());

  // IS is set again while the port's enabled status is still pending.
  d.Write(IS, 1u << 1);
  EXPECT_EQ(d.Read(IS), 1u << 1);
  EXPECT_TRUE(line());
  // GHC.IE and the PCI INTx disable bit both gate the line.
  d.Write(GHC, GHC_AE);
  EXPECT_FALSE(line());
  d.Write(GHC, GHC_AE | GHC_IE);
  EXPECT_TRUE(line());
  rig.hba->ConfigWrite(0x04, 2, 0x0406);
  EXPECT_FALSE(line());
  rig.hba->ConfigWrite(0x04, 2, 0x0006);
  EXPECT_TRUE(line());
  // PxIS first, then IS: the line drops.
  d.PortWrite(1, PxIS, 0xFFFFFFFF);
  d.Write(IS, 1u << 1);
  EXPECT_EQ(d.Read(IS), 0u);
  EXPECT_FALSE(line());
  // Status that is not enabled in PxIE raises nothing; enabling it later does.
  d.PortWrite(1, PxIE, 0);
  ASSERT_EQ(d.Identify(1).size(), 256u);
  EXPECT_EQ(d.Read(IS), 0u);
  d.PortWrite(1, PxIE, IS_PSS);
  EXPECT_EQ(d.Read(IS), 1u << 1);
  EXPECT_TRUE(line());
}

TEST(AhciLink, SpeedLimitOfflineAndPowerStates) {
  Rig rig(FourPorts());
  sim::SataDiskConfig gen2;
  gen2.sata_generation = 2;
  rig.hba->AttachDrive(0, MakeDisk(gen2));
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  EXPECT_EQ(d.PortRead(0, PxSSTS), 0x123u);  // the slower side sets the speed

  d.StopPort(0);
  d.PortWrite(0, PxSCTL, 0x10);  // limit to Gen 1
  d.Comreset(0);
  EXPECT_EQ(d.PortRead(0, PxSSTS) & 0xF, 1u);  // device seen, PHY not ready yet
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(0, PxSSTS) == 0x113; }));
  d.PortWrite(0, PxSCTL, 0x14);
  EXPECT_EQ(d.PortRead(0, PxSSTS), 0x4u);  // PHY offline

  d.PortWrite(0, PxSCTL, 0x00);
  ASSERT_TRUE(d.PortUp(0));
  // Software-requested partial and slumber; a command wakes the link again.
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | (2u << 28));
  EXPECT_EQ(d.PortRead(0, PxSSTS) >> 8, 2u);
  EXPECT_EQ(d.PortRead(0, PxCMD) >> 28, 0u);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | (6u << 28));
  EXPECT_EQ(d.PortRead(0, PxSSTS) >> 8, 6u);
  ASSERT_EQ(d.Identify(0).size(), 256u);
  EXPECT_EQ(d.PortRead(0, PxSSTS) >> 8, 1u);
  // PxSCTL.IPM can forbid the transitions; aggressive link power management enters slumber
  // by itself once the port is idle.
  d.PortWrite(0, PxSCTL, 0x300);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | (6u << 28));
  EXPECT_EQ(d.PortRead(0, PxSSTS) >> 8, 1u);
  d.PortWrite(0, PxSCTL, 0x000);
  d.PortWrite(0, PxCMD, d.PortRead(0, PxCMD) | CMD_ALPE | CMD_ASP);
  ASSERT_EQ(d.Identify(0).size(), 256u);
  EXPECT_EQ(d.PortRead(0, PxSSTS) >> 8, 6u);
}

TEST(AhciHotPlug, InsertionAndRemovalAsOnHardware) {
  Rig rig(FourPorts());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_FALSE(d.PortUp(3));  // nothing there
  EXPECT_EQ(d.PortRead(3, PxSSTS), 0u);
  d.PortWrite(3, PxSERR, 0xFFFFFFFF);
  d.PortWrite(3, PxIS, 0xFFFFFFFF);
  d.Write(IS, 0xF);
  d.PortWrite(3, PxIE, IS_PCS | IS_PRCS);
  d.Write(GHC, GHC_AE | GHC_IE);
  ASSERT_FALSE(rig.machine.LevelAsserted(rig.hba.get()));

  sim::SataDiskConfig config;
  config.serial = "HOTPLUG-1";
  config.ready_delay = 5 * kMs;  // spin-up after the link comes up
  rig.hba->InsertDrive(3, MakeDisk(config));
  ASSERT_TRUE(d.RunUntil([&] { return (d.PortRead(3, PxSSTS) & 0xF) == 3; }));
  EXPECT_EQ(d.PortRead(3, PxSERR) & (SERR_DIAG_X | SERR_DIAG_N), SERR_DIAG_X | SERR_DIAG_N);
  EXPECT_EQ(d.PortRead(3, PxIS) & (IS_PCS | IS_PRCS), IS_PCS | IS_PRCS);
  EXPECT_EQ(d.Read(IS), 1u << 3);
  EXPECT_TRUE(rig.machine.LevelAsserted(rig.hba.get()));
  EXPECT_TRUE(d.PortRead(3, PxTFD) & TFD_BSY);  // still spinning up
  // PCS and PRCS follow DIAG.X and DIAG.N; writing PxIS does not clear them.
  d.PortWrite(3, PxIS, IS_PCS | IS_PRCS);
  EXPECT_EQ(d.PortRead(3, PxIS) & (IS_PCS | IS_PRCS), IS_PCS | IS_PRCS);
  d.PortWrite(3, PxSERR, SERR_DIAG_X | SERR_DIAG_N);
  EXPECT_EQ(d.PortRead(3, PxIS) & (IS_PCS | IS_PRCS), 0u);
  d.Write(IS, 1u << 3);
  EXPECT_FALSE(rig.machine.LevelAsserted(rig.hba.get()));

  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(3, PxSIG) == 0x101; }));
  ASSERT_TRUE(d.PortUp(3));
  std::vector<uint16_t> id = d.Identify(3);
  ASSERT_EQ(id.size(), 256u);
  EXPECT_EQ(IdentifyString(id, 10, 10), "HOTPLUG-1");

  // Pulled while a slow command runs: PhyRdy drops, and the command never completes.
  d.PortWrite(3, PxIS, 0xFFFFFFFF);
  d.Write(IS, 0xF);
  auto disk = std::static_pointer_cast<sim::SataDisk>(rig.hba->Drive(3));
  disk->faults().Clear();
  disk->faults().AddCommand({1, sim::FaultAction::kHang, 0, false});
  Ata read{0x25, 0, 1, 0};
  d.Build(3, 0, read, d.ScratchPrd(3, 512), false);
  d.Issue(3, 1);
  d.Run(1 * kMs);
  EXPECT_EQ(rig.hba->RemoveDrive(3), disk);
  EXPECT_EQ(d.PortRead(3, PxSSTS), 0u);
  EXPECT_EQ(d.PortRead(3, PxSERR) & (SERR_DIAG_X | SERR_DIAG_N), SERR_DIAG_N);
  EXPECT_TRUE(d.PortRead(3, PxIS) & IS_PRCS);
  EXPECT_TRUE(rig.machine.LevelAsserted(rig.hba.get()));
  d.Run(1 * kSecond);
  EXPECT_EQ(d.PortRead(3, PxCI), 1u);
  d.StopPort(3);
  EXPECT_EQ(d.PortRead(3, PxCI), 0u);
}

TEST(AhciHotPlug, StaggeredSpinUpKeepsPortsInListenModeUntilSud) {
  sim::AhciHbaConfig config = FourPorts();
  config.staggered_spin_up = true;
  Rig rig(config);
  rig.hba->AttachDrive(0, MakeDisk());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  EXPECT_TRUE(d.Read(CAP) & (1u << 27));
  EXPECT_EQ(d.PortRead(0, PxCMD) & CMD_SUD, 0u);
  d.Run(10 * kMs);
  EXPECT_EQ(d.PortRead(0, PxSSTS), 0x1u);  // seen, but not spun up

  // A device plugged into a listening port is noticed (DIAG.X) without bringing its link up.
  d.PortWrite(1, PxSERR, 0xFFFFFFFF);
  rig.hba->InsertDrive(1, MakeDisk());
  d.Run(10 * kMs);
  EXPECT_EQ(d.PortRead(1, PxSERR) & (SERR_DIAG_X | SERR_DIAG_N), SERR_DIAG_X);
  EXPECT_EQ(d.PortRead(1, PxSSTS), 0x1u);

  for (uint32_t p : {0u, 1u}) {
    d.PortWrite(p, PxCMD, d.PortRead(p, PxCMD) | CMD_SUD);
    ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(p, PxSIG) == 0x101; }));
    EXPECT_EQ(d.PortRead(p, PxSSTS), 0x133u);
    ASSERT_TRUE(d.PortUp(p));
    EXPECT_EQ(d.Identify(p).size(), 256u);
  }
}

TEST(AhciSurpriseRemoval, RegistersAndConfigReadAllOnesAndNothingCompletes) {
  // The HBA's own call, and the generic one of every PCI function (the line drops once anyone
  // looks at the registers, and pending work finds the HBA gone).
  for (bool generic : {false, true}) {
    SCOPED_TRACE(generic ? "PciFunction::SurpriseRemove" : "AhciHba::SurpriseRemoval");
    Rig rig(FourPorts());
    sim::SataDiskConfig config;
    config.command_latency = 2 * kMs;
    auto disk = MakeDisk(config);
    rig.hba->AttachDrive(0, disk);
    TestDriver& d = *rig.driver;
    d.ResetHba();
    ASSERT_TRUE(d.PortUp(0));
    d.PortWrite(0, PxIE, 0xFFFFFFFF);
    d.Write(GHC, GHC_AE | GHC_IE);

    std::vector<uint8_t> pattern(512);
    Fill(pattern.data(), pattern.size(), 7);
    disk->store().Write(0, pattern.data(), pattern.size());
    ASSERT_EQ(d.Identify(0).size(), 256u);  // leaves an interrupt pending
    ASSERT_TRUE(rig.machine.LevelAsserted(rig.hba.get()));
    Ata read{0x25, 0, 1, 0};
    d.Build(0, 0, read, d.ScratchPrd(0, 512), false);
    d.Issue(0, 1);
    d.Run(1 * kMs);

    if (generic) {
      rig.hba->SurpriseRemove();
    } else {
      rig.hba->SurpriseRemoval();
      EXPECT_FALSE(rig.machine.LevelAsserted(rig.hba.get()));
    }
    EXPECT_EQ(rig.hba->MmioRead(5, CAP, 4), 0xFFFFFFFFu);
    EXPECT_FALSE(rig.machine.LevelAsserted(rig.hba.get()));
    EXPECT_EQ(rig.hba->MmioRead(5, 0x100 + PxCMD, 4), 0xFFFFFFFFu);
    EXPECT_EQ(rig.hba->MmioRead(5, 0x100 + PxTFD, 1), 0xFFu);
    EXPECT_EQ(rig.hba->MmioRead(5, 0x100 + PxTFD, 2), 0xFFFFu);
    EXPECT_EQ(rig.hba->MmioRead(5, 0x100 + PxCLB, 8), ~0ull);
    EXPECT_EQ(rig.hba->ConfigRead(0x00, 4), 0xFFFFFFFFu);
    d.Write(GHC, GHC_HR);  // ignored
    d.Run(10 * kMs);
    // The read in flight never lands.
    EXPECT_EQ(std::memcmp(d.Scratch(0).host(), std::vector<uint8_t>(512, 0).data(), 512), 0);
    EXPECT_EQ(d.Read(IS), 0xFFFFFFFFu);
    EXPECT_TRUE(rig.machine.events().Empty());
  }
}

TEST(AhciDmaFault, BadAddressesAreHostBusFatalErrors) {
  Rig rig(FourPorts());
  rig.hba->AttachDrive(0, MakeDisk());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  d.PortWrite(0, PxIE, IS_HBFS);
  d.Write(GHC, GHC_AE | GHC_IE);

  struct Case {
    const char* what;
    bool bad_table;
  };
  for (const Case& c : {Case{"PRD data address", false}, Case{"command table", true}}) {
    SCOPED_TRACE(c.what);
    rig.machine.memory().ClearFaults();
    Ata read{0x25, 0, 8, 0};
    const uint64_t unmapped = 0x40000;  // below every mapping
    d.Build(0, 2, read, {{unmapped, 4096}}, false);
    if (c.bad_table) d.SetTableAddress(0, 2, unmapped);
    d.Issue(0, 1u << 2);
    Outcome out = d.Wait(0, 2);
    EXPECT_FALSE(out.completed);
    EXPECT_TRUE(out.is & IS_HBFS);
    EXPECT_EQ(d.PortRead(0, PxCI), 1u << 2);
    EXPECT_EQ(d.Read(IS), 1u);
    EXPECT_TRUE(rig.machine.LevelAsserted(rig.hba.get()));
    std::vector<sim::DmaFault> faults = rig.machine.memory().Faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].device, "ahci");
    EXPECT_EQ(faults[0].physical, unmapped);
    EXPECT_EQ(faults[0].write, !c.bad_table);

    // Recovery: a port reset brings the device back.
    rig.machine.memory().ClearFaults();
    d.Write(IS, 1);
    ASSERT_TRUE(d.PortUp(0));
    EXPECT_EQ(d.Identify(0).size(), 256u);
    EXPECT_TRUE(rig.machine.memory().Faults().empty());
  }
}

TEST(AhciPrd, EntriesHoldAnEvenNumberOfBytes) {
  // Bit 0 of a PRD byte count always reads as one, whatever the driver wrote there, so an
  // entry written with an even count holds one byte more than it says.
  Rig rig(FourPorts());
  auto disk = MakeDisk();
  rig.hba->AttachDrive(0, disk);
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  std::vector<uint8_t> sector(512);
  Fill(sector.data(), sector.size(), 21);
  disk->store().Write(0, sector.data(), sector.size());

  struct Case {
    uint32_t dbc;    // as written into the first entry
    uint32_t first;  // bytes that land in it
  };
  for (const Case& c : {Case{0x0FF, 256}, Case{0x100, 258}, Case{0x000, 2}, Case{0x1FE, 512}}) {
    SCOPED_TRACE(c.dbc);
    DmaMemory buffer(rig.machine, 2 * 4096);
    std::memset(buffer.host(), 0xEE, buffer.size());
    Outcome out = d.Exec(0, 0, {0x25, 0, 1, 0},
                         {{buffer.base(), c.dbc + 1}, {buffer.base() + 4096, 512}}, false);
    ASSERT_TRUE(out.completed);
    EXPECT_EQ(out.prdbc, 512u);
    EXPECT_EQ(std::memcmp(buffer.host(), sector.data(), c.first), 0);
    EXPECT_EQ(buffer.host()[c.first], 0xEE);
    EXPECT_EQ(std::memcmp(buffer.host() + 4096, sector.data() + c.first, 512 - c.first), 0);
    EXPECT_EQ(buffer.host()[4096 + 512 - c.first], 0xEE);
  }
}

TEST(AhciLatency, CommandsOverlapOnTheVirtualClock) {
  Rig rig(FourPorts());
  sim::SataDiskConfig config;
  config.command_latency = 1 * kMs;
  rig.hba->AttachDrive(0, MakeDisk(config));
  rig.hba->AttachDrive(1, MakeDisk(config));
  TestDriver& d = *rig.driver;
  d.ResetHba();
  ASSERT_TRUE(d.PortUp(0));
  ASSERT_TRUE(d.PortUp(1));

  // Zero-latency work still completes from the event queue, never inside the register write.
  const sim::Nanoseconds start = d.events().Now();
  Ata read{0x25, 0, 1, 0};
  d.Build(0, 0, read, d.ScratchPrd(0, 512), false);
  d.Build(1, 0, read, d.ScratchPrd(1, 512), false);
  d.Issue(0, 1);
  d.Issue(1, 1);
  EXPECT_EQ(d.PortRead(0, PxCI), 1u);
  ASSERT_TRUE(d.Wait(0, 0).completed);
  ASSERT_TRUE(d.Wait(1, 0).completed);
  EXPECT_EQ(d.events().Now() - start, 1 * kMs);  // the two ports ran side by side

  // Queued commands on one port overlap too; non-queued ones run one after the other.
  d.PortWrite(0, PxIS, 0xFFFFFFFF);
  const sim::Nanoseconds queued_start = d.events().Now();
  for (uint32_t tag = 0; tag < 4; ++tag) {
    Ata ncq{0x60, 1, static_cast<uint16_t>(tag << 3), tag};
    d.Build(0, tag, ncq, {{d.Scratch(0).base() + 512 * tag, 512}}, false);
  }
  d.Issue(0, 0xF, true);
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(0, PxSACT) == 0; }));
  EXPECT_EQ(d.events().Now() - queued_start, 1 * kMs);
  const sim::Nanoseconds serial_start = d.events().Now();
  for (uint32_t slot = 0; slot < 3; ++slot) d.Build(0, slot, read, d.ScratchPrd(0, 512), false);
  d.Issue(0, 0x7);
  ASSERT_TRUE(d.RunUntil([&] { return d.PortRead(0, PxCI) == 0; }));
  EXPECT_EQ(d.events().Now() - serial_start, 3 * kMs);
}

TEST(AhciEnclosure, LedMessagesReachTheEnclosure) {
  Rig rig(FourPorts());
  TestDriver& d = *rig.driver;
  d.ResetHba();
  uint32_t loc = d.Read(EM_LOC);
  uint32_t buffer = (loc >> 16) * 4;
  EXPECT_EQ(loc & 0xFFFF, 2u);
  EXPECT_GE(buffer, 0x100u + 4 * 0x80u);
  EXPECT_TRUE(d.Read(EM_CTL) & (1u << 16));   // LED messages supported
  d.Write(buffer, 4u << 8);                   // header: 4-byte message
  d.Write(buffer + 4, 2u | (0x0041u << 16));  // port 2: activity on, fault
  d.Write(EM_CTL, 1u << 8);                   // transmit
  EXPECT_TRUE(d.Read(EM_CTL) & (1u << 8));
  ASSERT_TRUE(d.RunUntil([&] { return (d.Read(EM_CTL) & (1u << 8)) == 0; }));
  EXPECT_EQ(rig.hba->EnclosureLed(2), 0x0041);
  EXPECT_EQ(rig.hba->EnclosureLed(1), 0);
}

}  // namespace
