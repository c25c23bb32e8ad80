// Controller families and the controller table: discovery of each adapter, the controller
// identity (one-wire READ ROM or the family's serial number), final initialisation with the
// DMA shares, and the periodic device timers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_init.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "ntkernel.h"
#include "storport.h"

// Slots may be null, and a record may be moved to another slot, so every walk over this table must
// test the entry.
KX_HW_CommonCtrlInfo* KX_AllControllerInfo[KX_HW_MAX_CONTROLLERS];
// One more than the highest slot ever used, not the number of live controllers.
uint32_t KX_HW_ControllerCount;
uint32_t KX_HW_PrimaryIndex;
volatile uint32_t KX_HW_ControllerTableLock;
KX_HW_CONTROLLER_FAMILY KX_HW_FamilyTable[KX_HW_FAMILY_RECORDS];
uint32_t KX_HW_LayerStarted;
// Set once a discovered family has a device timer; until then KX_HW_CMN_RunDeviceTimers returns at
// once.
uint32_t KX_HW_DeviceTimerWanted;
uint32_t KX_HW_SwapRequested;
// The largest offset of all discovered families. One value serves every IOC, because an IOC is not
// tied to one controller.
uint32_t KX_HW_IocAreaOffset;
uint64_t KX_ControllerDmaBase;
// 0 means that no end is known, and the DMA shares are then handed out without a limit check.
uint64_t KX_ControllerDmaEnd;
uint32_t KX_SataVendorId;
uint64_t KX_ReportMaxValue;

const KX_HW_FLASH_DEVICE KX_HW_FlashDeviceTable[] = {
    {0x1F, 0x46, 0, 4096, "AT26DF161", 2},
};
// Also serves as the "no row" value of FlashDeviceRow, being one past the last valid index.
const uint16_t KX_HW_FlashDeviceRows =
    static_cast<uint16_t>(sizeof(KX_HW_FlashDeviceTable) / sizeof(KX_HW_FlashDeviceTable[0]));

namespace {

constexpr uint32_t kVendorAmd = 0x1022;
constexpr uint32_t kIdentityTries = 30;
constexpr uint32_t kAreaArrays = 2; // vendor-0x1022 SATA-family controllers, everything else

// Private areas, 16-byte aligned so that the families' records may hold any field, and the
// record each one belongs to (null = free). An area stays with its record for the record's
// life, whatever slot the record moves to.
alignas(64) uint8_t KX_HW_PrivateAreas[kAreaArrays][KX_HW_MAX_CONTROLLERS][KX_HW_PRIVATE_AREA_SIZE];
KX_HW_CommonCtrlInfo* KX_HW_AreaOwner[kAreaArrays][KX_HW_MAX_CONTROLLERS];

// One-wire state: only one identity read runs at a time.
KX_HW_CommonCtrlInfo* KX_OneWireController;
uint8_t KX_OneWireCrc;
// While this is non-zero, each bit read from the line is folded into the running CRC.
uint32_t KX_OneWireCrcEnabled;

// Returns the first record that lists the code, and optionally the code's position in that record,
// which later selects the matching entry of CodeList3. Code 0 is refused up front because unused
// entries of the zeroed table would match it.
const KX_HW_CONTROLLER_FAMILY* KX_HW_FindFamily(uint32_t familyCode, uint32_t* position)
{
    if (familyCode == 0) {
        return nullptr;
    }
    for (uint32_t r = 0; r < KX_HW_FAMILY_RECORDS; ++r) {
        for (uint32_t e = 0; e < KX_HW_FAMILY_CODES; ++e) {
            if (KX_HW_FamilyTable[r].FamilyCodes[e] == familyCode) {
                if (position != nullptr) {
                    *position = e;
                }
                return &KX_HW_FamilyTable[r];
            }
        }
    }
    return nullptr;
}

uint32_t KX_HW_AreaArray(const KX_HW_ADAPTER_DESC* a)
{
    return KX_SataVendorId == kVendorAmd && a->AdapterKind == KX_HW_ADAPTER_SATA ? 0 : 1;
}

// Gives up ownership in both arrays but leaves the memory and the record's PrivateArea pointer as
// they were; the next taker clears the area.
void KX_HW_ReleaseArea(KX_HW_CommonCtrlInfo* c)
{
    for (uint32_t a = 0; a < kAreaArrays; ++a) {
        for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
            if (KX_HW_AreaOwner[a][i] == c) {
                KX_HW_AreaOwner[a][i] = nullptr;
            }
        }
    }
}

// The area the record holds already, or the first free one of its array.
bool KX_HW_TakeArea(KX_HW_CommonCtrlInfo* c, uint32_t array)
{
    // A record that already owns an area in this array gets it back uncleared, so a repeated
    // discovery does not use up a second one.
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        if (KX_HW_AreaOwner[array][i] == c) {
            c->PrivateArea = KX_HW_PrivateAreas[array][i];
            c->AreaIndex = i;
            return true;
        }
    }
    // The record may still own an area in the other array; dropping it first keeps each record to
    // a single area.
    KX_HW_ReleaseArea(c);
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        if (KX_HW_AreaOwner[array][i] == nullptr) {
            KX_HW_AreaOwner[array][i] = c;
            c->PrivateArea = KX_HW_PrivateAreas[array][i];
            c->AreaIndex = i;
            // The previous owner's contents may still be here, and the family must start from
            // zeros.
            std::memset(c->PrivateArea, 0, KX_HW_PRIVATE_AREA_SIZE);
            return true;
        }
    }
    return false;
}

// The same controller seen again by a new adapter instance: same PCI ids and location.
bool KX_HW_SameController(const KX_HW_ADAPTER_DESC* a, const KX_HW_ADAPTER_DESC* b)
{
    return a->DeviceId == b->DeviceId && a->VendorId == b->VendorId &&
           a->BusNumber == b->BusNumber && a->SlotNumber == b->SlotNumber &&
           a->DeviceNumber == b->DeviceNumber && a->FunctionNumber == b->FunctionNumber;
}

// Hands a stale record's slot and area to the new record when both describe the same PCI device,
// so that repeated discovery does not fill the table. SATA controllers using the first area array
// are left out. It must run before the new record looks for a slot and an area.
void KX_HW_ReplaceStale(KX_HW_CommonCtrlInfo* c, const KX_HW_ADAPTER_DESC* a)
{
    if (KX_SataVendorId == kVendorAmd && a->AdapterKind == KX_HW_ADAPTER_SATA) {
        return;
    }
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* other = KX_AllControllerInfo[i];
        if (other == nullptr || other == c || other->PrivateArea == nullptr ||
            !KX_HW_SameController(&other->Adapter, a)) {
            continue;
        }
        // The new record takes over the stale one's slot and area.
        std::memset(other->PrivateArea, 0, KX_HW_PRIVATE_AREA_SIZE);
        for (uint32_t arr = 0; arr < kAreaArrays; ++arr) {
            for (uint32_t k = 0; k < KX_HW_MAX_CONTROLLERS; ++k) {
                if (KX_HW_AreaOwner[arr][k] == other) {
                    KX_HW_AreaOwner[arr][k] = c;
                }
            }
        }
        KX_AllControllerInfo[i] = c;
    }
}

// Tries up to 30 times to read the six identity bytes. It returns 1 even if every try failed; the
// identity is then 0, and KX_HW_IdentityAtLocation still turns that into a usable non-zero id.
uint32_t KX_HW_ReadIdentity(KX_HW_CommonCtrlInfo* c, uint64_t* id)
{
    uint8_t buffer[8] = {};
    for (uint32_t t = 1; t <= kIdentityTries; ++t) {
        std::memset(buffer, 0, sizeof(buffer));
        // Bit timing is counted in microseconds and the one-wire state is shared, so each try runs
        // under the controller lock with interrupts off. The lock is dropped between tries so that
        // others are not held up for the whole series.
        uint32_t state = KX_LockControllers();
        uint32_t ok = KX_ReadOneWireSerialNumber(c, buffer, c->Adapter.FamilyCode);
        KX_UnlockControllers(state);
        if (ok == 1) {
            break;
        }
        KX_HW_Print("KX_HW_CMN_ReadSerialNumber: try %d - KX_ReadOneWireSerialNumber failed\n", t);
        // A failed read may have left part of a number in the buffer, which must not become the
        // identity.
        std::memset(buffer, 0, sizeof(buffer));
        if (t == kIdentityTries) {
            KX_HW_Print("KX_HW_CMN_ReadSerialNumber: KX_ReadOneWireSerialNumber failed\n");
            break;
        }
        // Ten stalls of 500 microseconds make a pause of 5 ms before the next try.
        for (uint32_t w = 0; w < 10; ++w) {
            StorPortStallExecution(500);
        }
    }
    uint64_t v = 0;
    // The first byte becomes the lowest: 01 02 03 04 05 06 gives 0x060504030201. The mask keeps
    // the id to those six bytes.
    std::memcpy(&v, buffer, sizeof(v));
    *id = v & 0xFFFFFFFFFFFFull;
    return 1;
}

// The family's identity can be one value shared by every controller of every board (the
// emulated identity of chipset controllers), so that management by id reaches only the first
// and the host serial built from it is everyone's. Folding in the controller's PCI location
// gives each controller its own 48-bit identity, the same at every start, and never 0.
uint64_t KX_HW_IdentityAtLocation(uint64_t identity, const KX_HW_ADAPTER_DESC* a)
{
    // The bus starts at bit 24, the slot at bit 8, the device at bit 3, and the function fills the
    // low bits. Bus 1, slot 2, device 3, function 1 gives 0x01000219.
    uint64_t location = (static_cast<uint64_t>(a->BusNumber) << 24) |
                        (static_cast<uint64_t>(a->SlotNumber) << 8) |
                        (static_cast<uint64_t>(a->DeviceNumber) << 3) | a->FunctionNumber;
    // Adding 1 lets location 0 alter the identity too. These constants and shifts define ids seen
    // outside this layer, so changing them would give every controller a new identity.
    uint64_t x = identity ^ ((location + 1) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    x &= 0xFFFFFFFFFFFFull;
    return x != 0 ? x : location + 1;
}

void KX_HW_OneWireWait(uint32_t microseconds)
{
    StorPortStallExecution(microseconds);
}

// Both bit values fill a 70 microsecond slot and differ in how long the line is held low: 7
// microseconds for a 1, 63 for a 0.
void KX_HW_OneWireWriteBit(uint32_t bit)
{
    KX_OneWireLine(2);
    if (bit != 0) {
        KX_HW_OneWireWait(7);
        KX_OneWireLine(1);
        KX_HW_OneWireWait(63);
    } else {
        KX_HW_OneWireWait(63);
        KX_OneWireLine(1);
        KX_HW_OneWireWait(7);
    }
}

// A short low pulse opens the slot, then the device drives the line. It is sampled about 18
// microseconds after the start, and the final wait lets the slot end before the next one begins.
uint32_t KX_HW_OneWireReadBit(void)
{
    KX_OneWireLine(2);
    KX_HW_OneWireWait(6);
    KX_OneWireLine(1);
    KX_HW_OneWireWait(12);
    uint32_t bit = KX_OneWireLine(3) != 0 ? 1 : 0;
    KX_HW_OneWireWait(60);
    if (KX_OneWireCrcEnabled != 0) {
        KX_OneWireCrc8(bit);
    }
    return bit;
}

// READ ROM of a one-wire serial number device: family byte, six serial bytes, CRC byte.
uint32_t KX_HW_OneWireReadRom(uint8_t* buffer8)
{
    // The line is released and left idle for 10 ms; if it still reads low after that, no transfer
    // is possible.
    KX_OneWireLine(1);
    for (uint32_t i = 0; i < 20; ++i) {
        KX_HW_OneWireWait(500);
    }
    if (KX_OneWireLine(3) == 0) {
        return 0;
    }
    // The reset pulse holds the line low for 560 microseconds. A device answers by pulling the
    // line low, which is sampled 70 microseconds after the release.
    KX_OneWireLine(2);
    KX_HW_OneWireWait(500);
    KX_HW_OneWireWait(60);
    KX_OneWireLine(1);
    KX_HW_OneWireWait(70);
    if (KX_OneWireLine(3) != 0) {
        return 0; // no presence pulse
    }
    // Lets the presence pulse finish; together with the 70 microseconds above, the recovery time
    // is 480.
    KX_HW_OneWireWait(410);
    // The READ ROM command goes out lowest bit first, so 0x33 is sent as 1, 1, 0, 0, 1, 1, 0, 0.
    uint8_t command = 0x33;
    for (uint32_t b = 0; b < 8; ++b) {
        KX_HW_OneWireWriteBit((command >> b) & 1);
    }
    // The CRC covers the family byte and everything after it, so it is cleared only once the
    // command has been sent.
    KX_OneWireCrc = 0;
    KX_OneWireCrcEnabled = 1;
    uint8_t family = KX_OneWireReadByte();
    // The top bit is ignored, so both 0x01 and 0x81 are accepted. CRC folding must be switched off
    // on this early exit as well.
    if ((family & 0x7F) != 1) {
        KX_OneWireCrcEnabled = 0;
        return 0;
    }
    for (uint32_t i = 0; i < 6; ++i) {
        buffer8[i] = KX_OneWireReadByte();
    }
    // The CRC byte is read only for its effect on the running CRC, which ends at 0 when the data
    // and the CRC byte agree.
    KX_OneWireReadByte();
    KX_OneWireCrcEnabled = 0;
    return KX_OneWireCrc == 0 ? 1 : 0;
}

} // namespace

// Formats into a local line, cutting text beyond 511 characters, and passes it on through "%s" so
// that a percent sign in the finished text is not read as a format again.
void KX_HW_Print(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    DbgPrint("%s", line);
}

// Bounds the slot by the table size, not by the count, and returns null for an empty slot, so
// callers must test the result.
KX_HW_CommonCtrlInfo* KX_HW_Controller(uint32_t slot)
{
    return slot < KX_HW_MAX_CONTROLLERS ? KX_AllControllerInfo[slot] : nullptr;
}

// Only the low 48 bits of the id are compared. A controller whose id is still 0 is never found,
// not even by asking for 0.
KX_HW_CommonCtrlInfo* KX_HW_ControllerById(uint64_t id)
{
    id &= 0xFFFFFFFFFFFFull;
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c != nullptr && c->ControllerId != 0 && c->ControllerId == id) {
            return c;
        }
    }
    return nullptr;
}

// Returns a pointer to the live word inside the private area, so a write through it changes the
// controller's own state. Null means that the word does not exist here. An NVMe controller has its
// port words at port 0 only, while its port count is answered for every valid port.
uint32_t* KX_HW_PortWord(KX_HW_CommonCtrlInfo* c, uint32_t port, uint32_t which)
{
    if (c == nullptr || c->PrivateArea == nullptr || port >= KX_HW_PORTS_PER_CONTROLLER) {
        return nullptr;
    }
    if (KX_HW_IsNvme(c)) {
        KX_HW_NVME_PRIVATE* priv = static_cast<KX_HW_NVME_PRIVATE*>(c->PrivateArea);
        switch (which) {
        case KX_HW_PORT_WORD_STATE:
            return port == 0 ? &priv->PortState[0] : nullptr;
        case KX_HW_PORT_WORD_CAPABILITY:
            return port == 0 ? &priv->Port[0].Capability : nullptr;
        case KX_HW_PORT_WORD_CAPABILITY2:
            return port == 0 ? &priv->Port[0].Capability2 : nullptr;
        case KX_HW_PORT_WORD_PORT_COUNT:
            return &priv->PortCount;
        }
        return nullptr;
    }
    if (c->Family.PortWord == nullptr) {
        return nullptr;
    }
    return c->Family.PortWord(c->PrivateArea, port, which);
}

// Before the OS services exist and initialisation is done, events go to the ring instead, so early
// discovery can post them too.
void KX_HW_PostEvent(uint16_t code, uint32_t argument1, uint32_t argument2)
{
    if (KX_OsServices != nullptr && KX_InitDone != 0) {
        KX_PostEvent(KX_OsServices->AlarmState, code, argument1, argument2, 0, 0, 0, 0, 0, 0);
    } else {
        KX_LogEventToRing(code, argument1, argument2, 0);
    }
}

uint32_t KX_HW_CMN_FindControllerIndex(const void* privateArea)
{
    // Both addresses are rounded up to 16 bytes, so a pointer taken before alignment still
    // matches: 0x1008 and 0x1010 both become 0x1010.
    uintptr_t wanted = (reinterpret_cast<uintptr_t>(privateArea) + 15) & ~uintptr_t{15};
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c == nullptr || c->PrivateArea == nullptr) {
            continue;
        }
        uintptr_t own = (reinterpret_cast<uintptr_t>(c->PrivateArea) + 15) & ~uintptr_t{15};
        if (own == wanted) {
            return i;
        }
    }
    return KX_HW_NO_CONTROLLER;
}

// Registers one adapter: copies its family's routines, gives it a slot and a private area, runs
// the first initialisation and reads the identity. It returns the DMA bytes the adapter needs, or
// 0 on failure. KX_HW_CMN_FinalInitialization later hands out that memory and starts the
// controller.
uint32_t KX_HW_CMN_DiscoverAdapter(KX_HW_ADAPTER_DESC* a)
{
    KX_HW_CommonCtrlInfo* c = a != nullptr ? a->Common : nullptr;
    if (c == nullptr) {
        return 0;
    }
    // Wipes the record even on a repeated discovery. Area ownership lives outside the record, so
    // its earlier area can still be found.
    std::memset(c, 0, sizeof(*c));
    c->Adapter.DeviceId = a->DeviceId;
    a->ControllerId = 0;

    uint32_t position = 0;
    if (a->AdapterKind == KX_HW_ADAPTER_SATA) {
        const KX_HW_CONTROLLER_FAMILY* family = KX_HW_FindFamily(a->FamilyCode, &position);
        if (family == nullptr) {
            return 0;
        }
        // A family whose record does not fit the static areas cannot be served.
        if (family->ControllerExtensionSize > KX_HW_PRIVATE_AREA_SIZE) {
            KX_HW_Print("KX_HW_CMN_DiscoverAdapter: private area of %u bytes too large\n",
                        family->ControllerExtensionSize);
            return 0;
        }
        // Only SATA-family adapters get routines; for the others the zeroed record leaves every
        // routine pointer null.
        c->Family = *family;
    }
    if (c->Family.DeviceTimer != nullptr) {
        c->TimerAccumulator = 0;
        KX_HW_DeviceTimerWanted = 1;
    }

    KX_HW_ReplaceStale(c, a);

    uint32_t slot = KX_HW_MAX_CONTROLLERS;
    // A slot already holding this record counts as free, which covers a repeated discovery and a
    // slot just taken over from a stale record.
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        if (KX_AllControllerInfo[i] == nullptr || KX_AllControllerInfo[i] == c) {
            slot = i;
            break;
        }
    }
    if (slot == KX_HW_MAX_CONTROLLERS || !KX_HW_TakeArea(c, KX_HW_AreaArray(a))) {
        return 0;
    }
    c->State = KX_CTRL_ADDED;
    KX_AllControllerInfo[slot] = c;
    c->Index = slot;
    if (KX_HW_ControllerCount < slot + 1) {
        KX_HW_ControllerCount = slot + 1;
    }

    a->Flags &= ~KX_HW_ADAPTER_FLAG_BIT0;
    a->PrivateArea = c->PrivateArea;
    c->Adapter = *a;
    if (a->AdapterKind == KX_HW_ADAPTER_SATA) {
        c->InitFailed = c->Family.Initialize(a) == 0 ? 1 : 0;
        // Initialize works on the caller's descriptor, so the copy is taken again to pick up what
        // it changed.
        c->Adapter = *a;
    }
    if ((a->Flags & KX_HW_ADAPTER_FLAG_PRIMARY) != 0) {
        KX_HW_PrimaryIndex = c->Index;
    }
    c->FlashRoutines[0] = c->Family.flashRdByte;
    c->FlashRoutines[1] = c->Family.flashWrByte;
    c->FlashRoutines[2] = c->Family.SpiflashIdentify;
    c->FlashRoutines[3] = c->Family.SpiflashSecErase;
    c->FlashRoutines[4] = c->Family.flashSpiReadBuf;
    c->FlashRoutines[5] = c->Family.flashSpiWriteBuf;

    if (a->AdapterKind == KX_HW_ADAPTER_SATA) {
        if (c->Family.GetDeviceHandle == nullptr ||
            c->Family.GetDeviceHandle(c->PrivateArea) == nullptr) {
            return 0;
        }
        // No flash identification: the identified ids are 0 and no row matches them.
        uint16_t row = KX_HW_FlashDeviceRows;
        for (uint16_t r = 0; r < KX_HW_FlashDeviceRows; ++r) {
            if (KX_HW_FlashDeviceTable[r].ManufacturerId == 0 &&
                KX_HW_FlashDeviceTable[r].DeviceId == 0) {
                row = r;
                break;
            }
        }
        c->FlashDeviceRow = row;
        if (c->Family.FlashAccessDone != nullptr) {
            c->Family.FlashAccessDone(c->PrivateArea, row);
        }
        // The raw identity must be read before the PCI location is mixed into it; the mixed value
        // is what KX_HW_ControllerById compares.
        KX_HW_ReadIdentity(c, &c->ControllerId);
        c->ControllerId = KX_HW_IdentityAtLocation(c->ControllerId, a);
    }

    a->ControllerId = c->ControllerId;
    const KX_HW_CONTROLLER_FAMILY* family = KX_HW_FindFamily(a->FamilyCode, nullptr);
    uint32_t memory = family != nullptr ? family->ControllerMemorySize : 0;
    a->ExtensionSize = family != nullptr ? family->ControllerExtensionSize : 0;
    a->IocAreaOffset = family != nullptr ? family->IocAreaOffset : 0;
    // Rounding down after adding 0x1010 gives whole pages with more than 16 bytes to spare behind
    // the family's memory; the last 16 become DmaScratch. A need of 0x5FF0 gives 0x7000, and one
    // of 0x5FEF gives 0x6000.
    a->DmaSize = (memory + 0x1010) & ~0xFFFu;
    if (a->IocAreaOffset > KX_HW_IocAreaOffset) {
        KX_HW_IocAreaOffset = a->IocAreaOffset;
    }
    // The record's copy was taken before these values were known, and the final initialisation
    // reads them from the copy.
    c->Adapter.ControllerId = a->ControllerId;
    c->Adapter.ExtensionSize = a->ExtensionSize;
    c->Adapter.IocAreaOffset = a->IocAreaOffset;
    c->Adapter.DmaSize = a->DmaSize;

    return a->DmaSize;
}

// Picks the way to read the identity by family code and returns 1 for success. The controller is
// stored first because the line routines find their hardware through it, so callers must hold the
// controller lock.
uint32_t KX_ReadOneWireSerialNumber(KX_HW_CommonCtrlInfo* controller, uint8_t* buffer8,
                                    uint32_t familyCode)
{
    KX_OneWireController = controller;
    switch (familyCode) {
    case 7:
    case 8:
        if (controller->Family.OneWireRead == nullptr ||
            controller->Family.OneWireWrite == nullptr) {
            return 0;
        }
        return KX_HW_OneWireReadRom(buffer8);
    case 15:
    case 19:
    case 21:
        if (controller->Family.ReadSerialNumber == nullptr) {
            // Without a read routine this counts as success and the buffer stays as it was, so
            // KX_HW_ReadIdentity ends with identity 0 and no retries.
            return 1;
        }
        // The family's routine answers 0 for success, the reverse of this function.
        return controller->Family.ReadSerialNumber(controller, buffer8) == 0 ? 1 : 0;
    }
    return 0;
}

// Op 1 releases the line, op 2 pulls it low and op 3 samples it. The family's two line routines
// are called without a test here; KX_ReadOneWireSerialNumber has checked them before any transfer
// starts.
uint32_t KX_OneWireLine(uint32_t op)
{
    KX_HW_CommonCtrlInfo* c = KX_OneWireController;
    if (c == nullptr) {
        return 0;
    }
    switch (op) {
    case 1:
        c->Family.OneWireWrite(c->PrivateArea, 1);
        return 0;
    case 2:
        c->Family.OneWireWrite(c->PrivateArea, 0);
        return 0;
    case 3:
        return c->Family.OneWireRead(c->PrivateArea);
    }
    return 0;
}

// Bits arrive lowest first, so bit b goes straight to its place in the byte.
uint8_t KX_OneWireReadByte(void)
{
    uint8_t value = 0;
    for (uint32_t b = 0; b < 8; ++b) {
        value |= static_cast<uint8_t>(KX_HW_OneWireReadBit() << b);
    }
    return value;
}

// One step of the one-wire CRC-8 in its reflected form, with 0x8C as the polynomial. From a CRC of
// 0, a 1 bit gives 0x8C, and a following 0 bit gives 0x46.
void KX_OneWireCrc8(uint32_t bit)
{
    uint32_t feedback = (KX_OneWireCrc ^ bit) & 1;
    KX_OneWireCrc = static_cast<uint8_t>(KX_OneWireCrc >> 1);
    if (feedback != 0) {
        KX_OneWireCrc ^= 0x8C;
    }
}

// Gives each SATA-family controller a page-aligned share of the DMA range, initialises it again
// with that memory, rescans the drives and then starts the controllers. Every adapter must have
// been discovered before this runs, because the shares depend on their DMA sizes.
void KX_HW_CMN_FinalInitialization(void)
{
    // Shares start on a page: a base of 0x10000800 moves up to 0x10001000, and a share of 0x6000
    // then ends at 0x10007000.
    uint64_t start = (KX_ControllerDmaBase + 0xFFF) & ~0xFFFull;
    KX_HW_CommonCtrlInfo* previous = nullptr;
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c == nullptr || KX_HW_IsNvme(c)) {
            continue;
        }
        if (c == previous || (c->Adapter.Flags & KX_HW_ADAPTER_FLAG_DMA_ASSIGNED) != 0) {
            KX_HW_Print("STOP: i %x, pCtlr %p, pMappable %x\n", i, static_cast<void*>(c),
                        c->Adapter.Flags);
            // The share of a controller served earlier stays its own: later shares start
            // behind it.
            uint64_t end = c->Adapter.DmaBase + c->Adapter.DmaSize;
            if (c->Adapter.DmaBase != 0 && end > start) {
                start = end;
            }
            previous = c;
            continue;
        }
        previous = c;
        start = (start + 0xFFF) & ~0xFFFull;
        if (KX_ControllerDmaEnd != 0 && start + c->Adapter.DmaSize > KX_ControllerDmaEnd) {
            KX_HW_Print("KX_HW_CMN_FinalInitialization: no DMA memory for controller %d\n", i);
            // The failure mark keeps this controller unstarted below. The start stays where it
            // was, so a later controller with a smaller need may still fit.
            c->InitFailed = 1;
            continue;
        }
        c->Adapter.Flags |= KX_HW_ADAPTER_FLAG_DMA_ASSIGNED;
        // A base that was set beforehand is kept and its memory is not cleared; the next share
        // then starts behind it.
        if (c->Adapter.DmaBase == 0) {
            c->Adapter.DmaBase = start;
            std::memset(reinterpret_cast<void*>(start), 0, c->Adapter.DmaSize);
        }
        KX_HW_PostEvent(1126, c->Adapter.FamilyCode, c->Adapter.SecondCode);
        // This result replaces that of the first call in discovery, so a controller that failed
        // then can still come up now.
        c->InitFailed = c->Family.Initialize(&c->Adapter) == 0 ? 1 : 0;
        uint32_t position = 0;
        if (KX_HW_FindFamily(c->Adapter.FamilyCode, &position) != nullptr) {
            c->Class = c->Family.CodeList3[position];
        }
        start = c->Adapter.DmaBase + c->Adapter.DmaSize;
        // The last 16 bytes of the share, which the size calculation keeps clear of the family's
        // own memory.
        c->DmaScratch = reinterpret_cast<void*>(start - 16);
    }

    KX_HW_CMN_RescanAll();
    KX_HW_LayerStarted = 1;

    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c == nullptr) {
            continue;
        }
        if (KX_HW_IsNvme(c)) {
            // Only a controller still in the added state is moved on, so a state set elsewhere is
            // not overwritten.
            if (c->State == KX_CTRL_ADDED) {
                c->State = KX_CTRL_STARTED;
            }
            continue;
        }
        // A controller whose set-up failed has no usable registers: it stays unstarted, so
        // that no I/O, interrupt or management path touches it.
        if (c->InitFailed != 0) {
            continue;
        }
        // The state is set and the family told of the start before interrupts are enabled, so an
        // interrupt arriving at once finds a started controller.
        c->State = KX_CTRL_STARTED;
        c->Family.SetStarted(c->PrivateArea, 1);
        c->Family.EnableInterrupts(c->PrivateArea, -1);
        uint8_t identity[KX_HW_IDENTITY_RECORD_SIZE] = {};
        c->Family.ReadIdentity(c->PrivateArea, identity);
        std::memcpy(c->Adapter.Name, identity, sizeof(c->Adapter.Name));
    }
}

// Adds the elapsed time to each started controller of the wanted kind and runs its timer once when
// the sum exceeds the period. With period 1000 and steps of 700, the second step fires and carries
// 400 over. In dump mode only the SATA timers run.
void KX_HW_CMN_RunDeviceTimers(uint32_t elapsedMicroseconds, uint32_t sata)
{
    if (KX_HW_DeviceTimerWanted == 0 || (sata == 0 && KX_DumpMode != 0)) {
        return;
    }
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (!KX_HW_IsStarted(c) || c->Family.DeviceTimer == nullptr ||
            KX_HW_IsSata(c) != (sata != 0)) {
            continue;
        }
        c->TimerAccumulator += elapsedMicroseconds;
        if (c->TimerAccumulator > c->Family.TimerPeriod) {
            c->Family.DeviceTimer(c->PrivateArea);
            c->TimerAccumulator -= c->Family.TimerPeriod;
            if (c->TimerAccumulator > c->Family.TimerPeriod) {
                // After a long gap the missed periods are dropped, not made up: with period 1000,
                // a step of 5000 fires once and leaves 0.
                c->TimerAccumulator = 0;
            }
        }
    }
}

// Turns interrupts off on this processor, then spins for the lock. It returns whether interrupts
// were on (bit 0x200 of the flags), and that value must be passed to KX_UnlockControllers. The
// lock is not recursive: taking it twice on one processor never returns.
uint32_t KX_LockControllers(void)
{
    uint32_t previous = (__readeflags() & 0x200) != 0 ? 1 : 0;
    _disable();
    while (InterlockedExchange(reinterpret_cast<volatile LONG*>(&KX_HW_ControllerTableLock), 1) !=
           0) {
        // Waits on plain reads, so that the processors do not fight over the cache line with
        // exchanges while the lock is held.
        while (KX_HW_ControllerTableLock != 0) {
        }
    }
    return previous;
}

void KX_UnlockControllers(uint32_t previous)
{
    // The lock is released before interrupts come back on; otherwise an interrupt routine here
    // that wanted the lock would spin on it forever.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&KX_HW_ControllerTableLock), 0);
    if (previous != 0) {
        _enable();
    }
}

// Forgets all controllers and families, so the family table must be filled again before a SATA
// adapter can be discovered. The private areas are not cleared here; each is cleared when a record
// next takes it.
void KX_HW_CMN_ResetFamilyState(void)
{
    std::memset(KX_AllControllerInfo, 0, sizeof(KX_AllControllerInfo));
    std::memset(KX_HW_AreaOwner, 0, sizeof(KX_HW_AreaOwner));
    std::memset(KX_HW_FamilyTable, 0, sizeof(KX_HW_FamilyTable));
    KX_HW_ControllerCount = 0;
    KX_HW_PrimaryIndex = 0;
    KX_HW_ControllerTableLock = 0;
    KX_HW_LayerStarted = 0;
    KX_HW_DeviceTimerWanted = 0;
    KX_HW_SwapRequested = 0;
    KX_HW_IocAreaOffset = 0;
    KX_ControllerDmaBase = 0;
    KX_ControllerDmaEnd = 0;
    KX_SataVendorId = 0;
    KX_OneWireController = nullptr;
    KX_OneWireCrc = 0;
    KX_OneWireCrcEnabled = 0;
}

void KX_HW_CMN_ResetLayer(void)
{
    KX_HW_CMN_ResetFamilyState();
    KX_HW_CMN_ResetDispatchState();
    KX_HW_CMN_ResetRescanState();
    KX_HW_CMN_ResetDeferredState();
    KX_HW_CMN_ResetInterruptState();
    KX_HW_CMN_ResetMgmtState();
    KX_HW_CMN_ResetHotPlugState();
}
