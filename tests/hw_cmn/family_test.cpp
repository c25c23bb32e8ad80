// The controller table: discovery in different PCI orders, final initialisation and the DMA
// shares, replacement of stale records, identities (one-wire READ ROM and the family's serial
// number), the drive table and the device report the core receives.
#include <algorithm>
#include <cstring>
#include <map>

#include "cmn/kx_hw_cmn_internal.h"
#include "hw_cmn_fixture.h"
#include "kx_config_format.h"

namespace hwtest {
namespace {

// Adds no controllers of its own, so each test chooses its adapters, their slots and identities,
// and the order in which they are discovered.
class Family : public HwFixture {};

// A packed record's field, by value (the EXPECT macros bind references).
template <class T>
T Val(T v)
{
    return v;
}

TEST_F(Family, DiscoveryInAnyPciOrderGivesTheTableAndDriveTableOfTheModels)
{
    std::map<uint32_t, uint64_t> identityAtSlot; // PCI slot -> identity, across all orders
    // Each entry lists indexes into hbas in discovery order. With {2, 0, 1} the adapter in PCI
    // slot 9 is found first and must become controller 0.
    const std::vector<std::vector<size_t>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& order : orders) {
        // The layer's tables are global, so each order starts from a reset. The family is
        // registered again before discovery, and the models are rebuilt so that nothing carries
        // over from the previous pass except identityAtSlot.
        KX_HW_CMN_ResetLayer();
        RegisterFamily();
        hbas.clear();
        AddHba(0xA256, 3, 0x111111, 2);
        AddHba(0xA206, 5, 0x222222, 3);
        AddHba(0xA1D6, 9, 0x333333, 1);
        Discover(order);
        FinalInit();

        ASSERT_EQ(KX_HW_ControllerCount, 3u);
        // The model: controllers in discovery order (all SATA), drives in port order.
        std::vector<const FakeDrive*> expected;
        for (uint32_t slot = 0; slot < 3; ++slot) {
            const FakeHba& h = *hbas[order[slot]];
            ASSERT_EQ(KX_AllControllerInfo[slot], &h.common);
            EXPECT_EQ(h.common.Index, slot);
            EXPECT_EQ(h.common.State, KX_CTRL_STARTED);
            // Every controller has its own identity, the same whatever the discovery order.
            EXPECT_NE(h.common.ControllerId, 0u);
            // An identity fits in 48 bits, the six serial bytes that a one-wire ROM carries.
            EXPECT_EQ(h.common.ControllerId >> 48, 0u);
            // emplace leaves an existing entry alone: the first order stores the identity for this
            // PCI slot, and the later orders are compared with that stored value.
            auto known = identityAtSlot.emplace(h.slot, h.common.ControllerId);
            EXPECT_EQ(known.first->second, h.common.ControllerId);
            EXPECT_EQ(std::string(h.common.Adapter.Name), "FAKE" + std::string([&] {
                                                              char t[8];
                                                              std::snprintf(t, sizeof(t), "%04X",
                                                                            h.device);
                                                              return std::string(t);
                                                          }()));
            for (uint32_t p = 0; p < h.ports; ++p) {
                // Zero sectors marks a port without a drive. Such a port takes no row in the drive
                // table.
                if (h.drives[p].sectors != 0) {
                    expected.push_back(&h.drives[p]);
                }
            }
        }
        EXPECT_EQ(KX_HW_PrimaryIndex, 0u) << "the first discovered is primary";
        // This has to be an ASSERT, because the loop below indexes the drive table by the model's
        // count.
        ASSERT_EQ(KX_HW_DeviceSlotCount, expected.size());
        for (uint32_t r = 0; r < expected.size(); ++r) {
            EXPECT_EQ(KX_HW_DeviceSlotTable[r].Drive->DeviceId, expected[r]->id) << r;
        }

        // The device report, field by field against the models.
        std::vector<uint8_t> report(8192, 0);
        KX_IOC* ioc = Mgmt(report, KX_IOC_FLAG_READ);
        // 16 sectors of 512 bytes match the 8192-byte buffer. The answer is then read from
        // buffers[ioc], not from the local vector.
        ioc->SectorCount = 16;
        KX_HW_CMN_GetSystemInfo(ioc);
        ASSERT_EQ(ioc->Status, KX_STATUS_SUCCESS);
        const uint8_t* r = buffers[ioc].data();
        KX_CONFIG_PACKET header;
        std::memcpy(&header, r, sizeof(header));
        EXPECT_EQ(Val(header.Magic), KX_CONFIG_PACKET_MAGIC);
        // A 512-byte header, then 256 bytes per drive, then 128 per controller. With 2 + 3 + 1 = 6
        // drives the controller records start at 2048 and the total is 2432, well within the
        // buffer.
        EXPECT_EQ(Val(header.TotalSize), 512u + 256u * expected.size() + 128u * 3);
        EXPECT_EQ(Val(header.DiskRecordOffset), 512u);
        EXPECT_EQ(Val(header.DiskRecordBytes), 256u * expected.size());
        EXPECT_EQ(Val(header.ControllerRecordOffset), 512u + 256u * expected.size());
        for (uint32_t i = 0; i < expected.size(); ++i) {
            KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL d;
            std::memcpy(&d, r + 512 + 256 * i, sizeof(d));
            EXPECT_EQ(Val(d.Compact.Kind), KX_CONFIG_RECORD_PHYSICAL_DEVICE);
            EXPECT_EQ(Val(d.Compact.DeviceID), expected[i]->id);
            // Device numbers in the report count from 1 while table rows count from 0, so row 0 is
            // reported as 1.
            EXPECT_EQ(Val(d.Compact.HandleLow), i + 1);
            EXPECT_EQ(Val(d.Compact.Capacity), expected[i]->sectors);
            EXPECT_EQ(Val(d.Compact.PresenceCode), KX_CONFIG_PRESENCE_PRESENT);
            EXPECT_EQ(Val(d.Compact.State), KX_HW_DRIVE_ONLINE);
            // The drive's capability bits are reported in the upper half of the flags word, and
            // the lower half must be zero here.
            EXPECT_EQ(Val(d.Compact.DiskFlags), (KX_HW_CAP_WRITE_CACHE | KX_HW_CAP_48BIT) << 16);
            // The field is 20 characters filled with blanks and has no terminator, so the string
            // is built with an explicit length and only the model's own characters are compared.
            EXPECT_EQ(std::string(d.SerialNumber, 20).substr(0, expected[i]->serial.size()),
                      expected[i]->serial);
            EXPECT_EQ(d.SerialNumber[19], ' ') << "blank-filled";
            EXPECT_EQ(d.PortRole, 'M');
        }
        for (uint32_t c = 0; c < 3; ++c) {
            const uint8_t* rec = r + header.ControllerRecordOffset + 128 * c;
            KX_CONFIG_CONTROLLER_RECORD cr;
            std::memcpy(&cr, rec, sizeof(cr));
            EXPECT_EQ(Val(cr.Kind), KX_CONFIG_RECORD_CONTROLLER);
            EXPECT_EQ(Val(cr.ControllerId), hbas[order[c]]->common.ControllerId);
            EXPECT_EQ(Val(cr.Index), c);
            // These two fields are read by byte offset from the raw record rather than through the
            // struct, which pins their position in the layout.
            EXPECT_EQ(KX_HW_Get16(rec, 110), hbas[order[c]]->device);
            EXPECT_EQ(KX_HW_Get32(rec, 104), 4u) << "port count";
        }
        // The request blocks are given back at the end of each pass. The list is emptied
        // afterwards so that the next pass does not free them a second time.
        for (KX_IOC* t : taken) {
            KX_FreeIoc(t);
        }
        taken.clear();
    }
    // Checked before the lookups below, since operator[] on a missing slot would quietly insert an
    // identity of zero.
    ASSERT_EQ(identityAtSlot.size(), 3u);
    EXPECT_NE(identityAtSlot[3], identityAtSlot[5]);
    EXPECT_NE(identityAtSlot[5], identityAtSlot[9]);
    EXPECT_NE(identityAtSlot[3], identityAtSlot[9]);
}

TEST_F(Family, ControllersSharingTheFamilysIdentityAreToldApartAndNoneHasZero)
{
    AddHba(0xA256, 3, 0x123456, 1);
    AddHba(0xA206, 4, 0x123456, 1); // the same emulated identity
    AddHba(0xA1D6, 5, 0, 1);        // none at all
    Discover({0, 1, 2});
    uint64_t a = hbas[0]->common.ControllerId;
    uint64_t b = hbas[1]->common.ControllerId;
    uint64_t c = hbas[2]->common.ControllerId;
    EXPECT_NE(a, b);
    EXPECT_NE(c, 0u);
    EXPECT_EQ(KX_HW_ControllerById(b), &hbas[1]->common) << "management reaches the second";
    EXPECT_EQ(hbas[1]->desc.ControllerId, b) << "the description carries the same identity";
    // The same controller started again keeps its identity.
    Discover({1});
    // Discovery meets the identity shared with the first controller once more, and must arrive at
    // the same distinct value as before instead of making a new one.
    EXPECT_EQ(hbas[1]->common.ControllerId, b);
}

TEST_F(Family, TheSameControllerSeenAgainReplacesItsStaleRecordButTwinsAtOtherSlotsStay)
{
    // hbas holds pointers, so these references stay valid when AddHba makes the vector grow later
    // in the test.
    FakeHba& first = AddHba(0xA256, 3, 0x111, 1);
    FakeHba& twin = AddHba(0xA256, 4, 0x222, 1);
    Discover({0, 1});
    EXPECT_EQ(KX_AllControllerInfo[0], &first.common);
    EXPECT_EQ(KX_AllControllerInfo[1], &twin.common) << "a second controller of one model stays";

    // A new adapter instance of the first controller (same ids and location).
    FakeHba& again = AddHba(0xA256, 3, 0x111, 1);
    Discover({2});
    // The new instance takes row 0 from the stale record instead of a third row, so the other
    // controller's index does not move.
    EXPECT_EQ(KX_AllControllerInfo[0], &again.common);
    EXPECT_EQ(again.common.Index, 0u);
    EXPECT_EQ(again.common.PrivateArea, first.common.PrivateArea) << "takes over the stale area";
    EXPECT_EQ(KX_HW_ControllerCount, 2u);

    // Rediscovering a registered record keeps its slot and area.
    void* area = twin.common.PrivateArea;
    Discover({1});
    EXPECT_EQ(KX_AllControllerInfo[1], &twin.common);
    EXPECT_EQ(twin.common.PrivateArea, area);
    EXPECT_EQ(KX_HW_ControllerCount, 2u);
}

// The counterpart of the test above: here two adapters with equal ids, slot and identity must not
// replace one another. The platform's vendor and the adapters' own are both set before discovery.
TEST_F(Family, OnAVendor1022PlatformTheSameControllerKeepsBothSlots)
{
    KX_SataVendorId = 0x1022;
    AddHba(0x7916, 3, 0x111, 1).vendor = 0x1022;
    AddHba(0x7916, 3, 0x111, 1).vendor = 0x1022;
    Discover({0, 1});
    EXPECT_EQ(KX_AllControllerInfo[0], &hbas[0]->common);
    EXPECT_EQ(KX_AllControllerInfo[1], &hbas[1]->common);
}

TEST_F(Family, AFullTableTakesNoFurtherController)
{
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS + 1; ++i) {
        // Device id, slot and identity all differ from one adapter to the next, so none can pass
        // for a rediscovery of another and each asks for a row of its own.
        AddHba(static_cast<uint16_t>(0x1000 + i), i, 0x1000 + i, 0);
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < hbas.size(); ++i) {
        order.push_back(i);
    }
    Discover(order);
    EXPECT_EQ(KX_HW_ControllerCount, KX_HW_MAX_CONTROLLERS);
    // The adapter that found no row is left without a private area and asks for no DMA memory.
    EXPECT_EQ(hbas.back()->common.PrivateArea, nullptr);
    EXPECT_EQ(hbas.back()->desc.DmaSize, 0u);
}

TEST_F(Family, AControllerWithoutIdentityKeepsItsSlotAndHidesNoOther)
{
    AddHba(0xA256, 3, 0x111, 1);
    AddHba(0xA206, 4, 0, 1); // its serial number read answers nothing
    AddHba(0xA1D6, 5, 0x333, 1);
    Discover({0, 1, 2});
    EXPECT_EQ(KX_AllControllerInfo[1], &hbas[1]->common);
    EXPECT_EQ(KX_HW_ControllerCount, 3u) << "the last slot is still walked";
    // Rediscovery never lowers the count.
    Discover({1});
    Discover({2});
    EXPECT_EQ(KX_HW_ControllerCount, 3u);
    FinalInit();
    EXPECT_EQ(KX_HW_DeviceSlotCount, 3u);
    // Row 2 belongs to the third controller's drive, which shows that the controller without an
    // identity in the middle did not end the walk early.
    EXPECT_EQ(KX_HW_DeviceSlotTable[2].Drive->DeviceId, hbas[2]->drives[0].id);
}

TEST_F(Family, FinalInitialisationGivesDisjointSharesOnceAndALateAdapterItsOwn)
{
    AddHba(0xA256, 3, 0x111, 1);
    AddHba(0xA206, 4, 0x222, 1);
    Discover({0, 1});
    FinalInit();
    uint64_t a = hbas[0]->common.Adapter.DmaBase;
    uint64_t b = hbas[1]->common.Adapter.DmaBase;
    uint32_t size = hbas[0]->common.Adapter.DmaSize;
    // 0x3000 + 0x1010 is 0x4010, cut down to 0x4000. Whole pages keep the next share page-aligned
    // too, as it starts exactly where this one ends.
    EXPECT_EQ(size, (0x3000u + 0x1010u) & ~0xFFFu);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(b, a + size);
    // The scratch area is the last 16 bytes of the controller's share, at offset 0x3FF0 of 0x4000.
    EXPECT_EQ(reinterpret_cast<uint64_t>(hbas[1]->common.DmaScratch), b + size - 16);
    EXPECT_EQ(hbas[0]->initializeWithMemory, 1u);

    // Write into the first share; a late adapter's final initialisation must not zero it.
    auto* share = reinterpret_cast<uint8_t*>(a);
    // The pattern is not zero, so a second clearing of this share would show in the last check.
    std::memset(share, 0x5A, size);
    AddHba(0xA1D6, 5, 0x333, 1);
    Discover({2});
    KX_HW_CMN_FinalInitialization();
    EXPECT_EQ(hbas[0]->initializeWithMemory, 1u) << "each share is given once";
    EXPECT_EQ(hbas[2]->initializeWithMemory, 1u);
    // The late share only has to lie beyond the second one. A gap between them is allowed.
    EXPECT_GE(hbas[2]->common.Adapter.DmaBase, b + size);
    EXPECT_TRUE(std::all_of(share, share + size, [](uint8_t v) { return v == 0x5A; }));
}

TEST_F(Family, AControllerWhoseSetUpFailedIsNeverStarted)
{
    AddHba(0xA256, 3, 0x111, 1);
    AddHba(0xA206, 4, 0x222, 1).initFails = true;
    Discover({0, 1});
    FinalInit();
    EXPECT_EQ(hbas[0]->common.State, KX_CTRL_STARTED);
    EXPECT_EQ(hbas[1]->common.State, KX_CTRL_ADDED);
    EXPECT_EQ(hbas[1]->enables, 0u) << "no interrupts on a controller without registers";
    KX_IOC* ioc = Io(2, 0, 1, KX_IOC_FLAG_READ);
    KX_HW_CMN_DeviceIO(ioc);
    // The failed controller's drive still holds number 2, so the request ends as offline and not
    // as "no device".
    EXPECT_EQ(ioc->Status, KX_STATUS_DEVICE_OFFLINE);
}

TEST_F(Family, DeviceTimersRunOnTheirPeriodFromThe30msHousekeeping)
{
    AddHba(0xA256, 3, 0x111, 1);
    AddHba(0xA206, 4, 0x222, 1).initFails = true; // never started: never timed
    DiscoverAll();
    for (uint32_t t = 1; t <= 11; ++t) {
        // The tick is set before the pass because the ticks recorded by the model are what the
        // test compares.
        SetTick(t);
        KX_HW_CMN_RunDeviceTimers(30000, 1);
        KX_HW_CMN_RunDeviceTimers(30000, 0); // the NVMe pass does not serve SATA controllers
    }
    // The ticks fit a 100 ms period whose remainder is carried over: 120 ms at tick 4 leaves 20,
    // 110 at tick 7 leaves 10, exactly 100 at tick 10 is not yet enough, and 130 at tick 11 fires.
    EXPECT_EQ(hbas[0]->timerTicks, (std::vector<uint32_t>{4, 7, 11}));
    EXPECT_TRUE(hbas[1]->timerTicks.empty());
    // A late housekeeping pass runs the timer once and drops what is still above the period.
    SetTick(20);
    // With the 30 ms left over, 280 ms have gathered. One run takes off 100, and the remaining 180
    // is dropped; if it were kept, tick 21 would fire again.
    KX_HW_CMN_RunDeviceTimers(250000, 1);
    SetTick(21);
    KX_HW_CMN_RunDeviceTimers(30000, 1);
    EXPECT_EQ(hbas[0]->timerTicks, (std::vector<uint32_t>{4, 7, 11, 20}));
}

TEST_F(Family, SerialNumbersGiveTheDocumentedDeviceId)
{
    char serial[20];
    std::memset(serial, ' ', sizeof(serial));
    // Three bytes are copied without the terminator, so the field is "abc" followed by 17 blanks.
    // The fixed result below catches a change in the conversion, which would give drives different
    // ids.
    std::memcpy(serial, "abc", 3);
    EXPECT_EQ(KX_HW_CMN_SerialToDeviceId(serial), 0x0FFBA1D87C82B9FDull);
}

// A one-wire serial number device: presence after reset, then the ROM bits in read slots.
struct OneWireDevice {
    // The ROM holds the family code, six serial bytes with the lowest first, and the CRC, which
    // the test fills in.
    uint8_t rom[8] = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0};
    bool low = false;
    uint32_t pulses = 0;   // low pulses since the reset
    bool presence = false; // the sample after the reset pulse
    uint32_t readBit = 0;
    // Set when a read slot opens and cleared by the sample that takes its bit, so one slot yields
    // one bit.
    bool answering = false;
};
// Global because the two callbacks below ignore their context argument.
OneWireDevice wire;

// The one-wire CRC-8, lowest bit first from a start value of 0, with 0x8C as the bit-reversed
// polynomial. A single byte 0x01 gives 0x5E.
uint8_t Crc8(const uint8_t* data, uint32_t n)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        for (int k = 0; k < 8; ++k) {
            // Taken before the shift, which discards the low bit of crc.
            uint8_t mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) {
                crc ^= 0x8C;
            }
            b >>= 1;
        }
    }
    return crc;
}

// Works on the rising edge: a pulse counts when the line is released. Pulse 1 is the reset, pulses
// 2 to 9 are the eight command bits, whose value is not examined, and from pulse 10 on each is a
// read slot.
void WireWrite(void*, uint32_t level)
{
    if (level == 0) {
        wire.low = true;
        return;
    }
    // Only a release that follows a low level counts, so writing high twice adds no pulse.
    if (wire.low) {
        wire.pulses += 1;
        if (wire.pulses == 1) {
            wire.presence = true; // the reset pulse
        } else if (wire.pulses > 9) {
            wire.answering = true;
        }
    }
    wire.low = false;
}

uint32_t WireRead(void*)
{
    // Presence comes before any data and is answered once, by pulling the line low.
    if (wire.presence) {
        wire.presence = false;
        return 0;
    }
    if (wire.answering) {
        wire.answering = false;
        // Bits leave lowest first, byte by byte: readBit 8 is bit 0 of rom[1]. The index must stay
        // below 64, the size of the ROM.
        uint32_t bit = (wire.rom[wire.readBit / 8] >> (wire.readBit % 8)) & 1;
        wire.readBit += 1;
        return bit;
    }
    // With nothing driving it, the released line reads high.
    return 1;
}

TEST_F(Family, OneWireReadRomGivesTheIdentityAndABadCrcGivesNone)
{
    // The table row must be complete before it is copied into the record below. The 7 set here is
    // also the code passed to the read.
    KX_HW_FamilyTable[0].FamilyCodes[1] = 7;
    KX_HW_FamilyTable[0].OneWireRead = WireRead;
    KX_HW_FamilyTable[0].OneWireWrite = WireWrite;
    struct Case {
        bool goodCrc;
        uint64_t identity;
    };
    for (const Case& c : {Case{true, 0x665544332211ull}, Case{false, 0}}) {
        wire = OneWireDevice{};
        // The CRC covers the family code and the six serial bytes. Flipping its lowest bit makes
        // the bad case without touching the serial number.
        wire.rom[7] = Crc8(wire.rom, 7) ^ (c.goodCrc ? 0 : 1);
        KX_HW_CommonCtrlInfo record{};
        record.Family = KX_HW_FamilyTable[0];
        uint8_t out[8] = {};
        // Each try starts a fresh exchange.
        uint32_t ok = 0;
        for (int t = 0; t < 2 && ok == 0; ++t) {
            // The model does not notice a second reset by itself: it counts pulses on from the
            // last try. Both counters are therefore cleared, or a retry would see no presence and
            // read past the ROM.
            wire.pulses = 0;
            wire.readBit = 0;
            ok = KX_ReadOneWireSerialNumber(&record, out, 7);
        }
        uint64_t id = 0;
        // The output holds the serial bytes alone, lowest first and without the family code, so
        // 0x11 to 0x66 read as 0x665544332211.
        std::memcpy(&id, out, 6);
        EXPECT_EQ(ok, c.goodCrc ? 1u : 0u);
        // After a bad CRC only the return value is checked, not what the buffer holds.
        if (c.goodCrc) {
            EXPECT_EQ(id, c.identity);
        }
    }
}

} // namespace
} // namespace hwtest
