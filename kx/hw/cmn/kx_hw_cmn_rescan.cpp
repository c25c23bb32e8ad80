// Controller rescan: orders the controller table, refreshes the NVMe controllers, lets each
// SATA-family controller report its drives, builds the NVMe drive records from Identify
// data, and rebuilds the drive table whose row + 1 is the device number the core uses. Rows are
// stable: the core renumbers its members only in its own rescan, which a running task puts
// off, so a drive must keep its number across this layer's rescans while it is present.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime_services.h"

KX_HW_DEVICE_SLOT KX_HW_DeviceSlotTable[KX_HW_MAX_DRIVE_SLOTS];
uint32_t KX_HW_DeviceSlotCount;
KX_HW_OTHER_DEVICE_ROW KX_HW_OtherDeviceTable[KX_HW_OTHER_DEVICE_ROWS];
uint32_t KX_HW_OtherDeviceCount;
uint32_t KX_NvmeRemovalPending;
uint32_t KX_ControllerRescanPending;
uint32_t KX_HW_RescanActive;
KX_HW_NVME_OPS KX_HW_NvmeOps;

namespace {

// The maker's PCI vendor id, compared with an NVMe drive's Identify subsystem vendor id.
constexpr uint16_t kMakerVendorId = 0x8086;

// Identify Controller and Identify Namespace offsets (NVM Express 1.4, 5.15.2).
constexpr uint32_t kIdSsvid = 2;
constexpr uint32_t kIdSerial = 4;
constexpr uint32_t kIdModel = 24;
constexpr uint32_t kIdFirmware = 64;
constexpr uint32_t kIdLpa = 261;
constexpr uint32_t kIdFuses = 522;
constexpr uint32_t kIdVwc = 525;
constexpr uint32_t kNsFlbas = 26;
constexpr uint32_t kNsLbaf = 128;

// Sets the state of the core's record of the drive of table row `row` that carries its id.
// The id alone does not name the record: drives that report one serial number share it, so
// the record must also have the row's number.
void KX_HW_SetPhysicalStates(uint64_t id, uint32_t row, uint32_t from, uint32_t to, bool anyState)
{
    uint32_t n = 0;
    for (KX_CORE_PHYSICAL_DEVICE* pd = KX_PhysicalDevices; pd != nullptr && n < 0x10000;
         pd = pd->Next, ++n) {
        if (pd->Id.DeviceID == id && pd->Id.DeviceHandle.Internal == row + 1 &&
            (anyState || pd->State == from)) {
            pd->State = to;
        }
    }
}

// What the NVMe drive's namespaces make of the core's record of it: more than one, unsupported;
// exactly one, an unsupported record is online again. Run once the drive has its row.
void KX_HW_SetNvmeDriveStates(const KX_HW_DRIVE_INFO* d, uint32_t row)
{
    if ((d->DriveFlags & KX_HW_DRIVE_FLAG_NVME) == 0 || d->DeviceId == 0) {
        return;
    }
    if (d->NamespaceCount > 1) {
        KX_HW_SetPhysicalStates(d->DeviceId, row, 0, KX_HW_DRIVE_UNSUPPORTED, true);
    } else if (d->NamespaceCount == 1) {
        KX_HW_SetPhysicalStates(d->DeviceId, row, KX_HW_DRIVE_UNSUPPORTED, KX_HW_DRIVE_ONLINE,
                                false);
    }
}

void KX_HW_OrderTable(void)
{
    KX_HW_CommonCtrlInfo* ordered[KX_HW_MAX_CONTROLLERS] = {};
    uint32_t n = 0;
    for (uint32_t pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
            KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
            if (c != nullptr && KX_HW_IsSata(c) == (pass == 0)) {
                ordered[n++] = c;
            }
        }
    }
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        KX_AllControllerInfo[i] = ordered[i];
        if (ordered[i] != nullptr) {
            ordered[i]->Index = i;
        }
    }
    KX_HW_ControllerCount = n;
}

void KX_HW_CopyText(char* to, const uint8_t* from, uint32_t length)
{
    std::memcpy(to, from, length);
}

void KX_HW_BuildNvmeDrive(KX_HW_CommonCtrlInfo* c)
{
    KX_HW_DRIVE_INFO* d = &c->Drives[0];
    KX_HW_NVME_PRIVATE* priv = static_cast<KX_HW_NVME_PRIVATE*>(c->PrivateArea);
    KX_HW_NVME_IDENTITY identity{};
    bool known = KX_HW_NvmeOps.GetIdentity != nullptr &&
                 KX_HW_NvmeOps.GetIdentity(c->Adapter.NvmeController, &identity) != 0 &&
                 identity.IdentifyController != nullptr;
    if (!known) {
        std::memset(d, 0, sizeof(*d));
        return;
    }
    const uint8_t* id = identity.IdentifyController;
    d->Present = 1;
    d->PortRecord = &priv->Port[0];
    d->DriveState = identity.Namespace != nullptr ? KX_HW_DRIVE_ONLINE : KX_HW_DRIVE_OFFLINE;
    d->DriveFlags |= KX_HW_DRIVE_FLAGS_NVME_SET;
    priv->Port[0].Capability = 0;
    if ((id[kIdVwc] & 1) != 0) {
        priv->Port[0].Capability |= KX_HW_CAP_WRITE_CACHE;
    }
    if ((id[kIdFuses] & 1) != 0) {
        priv->Port[0].Capability |= 0x80000000u;
    }
    priv->Port[0].Capability2 |= 0x20043;
    if ((id[kIdLpa] & 1) != 0) {
        priv->Port[0].Capability2 |= 0x40000000u;
    }
    if (KX_HW_Get16(id, kIdSsvid) == kMakerVendorId) {
        d->DriveFlags |= KX_HW_DRIVE_FLAG_MAKER;
    }
    d->DeviceId = KX_HW_CMN_SerialToDeviceId(reinterpret_cast<const char*>(id + kIdSerial));
    d->Valid = 1;
    KX_HW_CopyText(d->Model, id + kIdModel, sizeof(d->Model));
    KX_HW_CopyText(d->Serial, id + kIdSerial, sizeof(d->Serial));
    KX_HW_CopyText(d->Firmware, id + kIdFirmware, sizeof(d->Firmware));
    std::memcpy(d->Transport, "NVMe    ", sizeof(d->Transport));

    if (identity.NamespaceCount > 1) {
        d->DriveFlags |= KX_HW_DRIVE_FLAG_NAMESPACES;
        if (d->DriveState != KX_HW_DRIVE_OFFLINE) {
            d->DriveState = KX_HW_DRIVE_UNSUPPORTED;
        }
        KX_HW_PostEvent(1165, c->Index, 0);
    }
    if (identity.Namespace != nullptr && identity.NamespaceCount != 0) {
        const uint8_t* ns = identity.Namespace;
        uint32_t format = ns[kNsFlbas] & 0xF;
        uint32_t lbads = ns[kNsLbaf + 4 * format + 2];
        d->NamespaceCount = identity.NamespaceCount;
        d->DriveCapacity = KX_HW_Get64(ns, 0);
        d->Is4K = lbads != 9 ? 1 : 0;
        // The core's record of the drive follows once the drive has its row.
        if (identity.NamespaceCount != 1) {
            d->DriveState = KX_HW_DRIVE_UNSUPPORTED;
        }
    } else {
        d->NamespaceCount = 0;
        d->DriveCapacity = 0;
        d->Is4K = 0;
    }
    priv->PortState[0] = d->DriveState == KX_HW_DRIVE_ONLINE ? 3 : 0;
    c->Class = 1;
    priv->PortCount = 1;
    c->Adapter.Flags |= KX_HW_ADAPTER_FLAG_DMA_ASSIGNED;
}

void KX_HW_ReadName(KX_HW_CommonCtrlInfo* c)
{
    uint8_t identity[KX_HW_IDENTITY_RECORD_SIZE] = {};
    c->Family.ReadIdentity(c->PrivateArea, identity);
    std::memcpy(c->Adapter.Name, identity, sizeof(c->Adapter.Name));
}

// A drive found by the rescan, in controller and port order.
struct KX_HW_FOUND_DRIVE {
    KX_HW_DRIVE_INFO* Drive;
    uint32_t Controller;
    uint32_t Row;
};

// Whether the core still names the drive number (a physical device or an array member):
// its numbers change only in its own rescan, so the row of a drive that went is not handed
// to another drive before then.
bool KX_HW_CoreNamesDriveNumber(uint32_t number)
{
    uint32_t n = 0;
    for (const KX_CORE_PHYSICAL_DEVICE* pd = KX_PhysicalDevices; pd != nullptr && n < 0x10000;
         pd = pd->Next, ++n) {
        if (pd->Id.DeviceHandle.Internal == number) {
            return true;
        }
    }
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        const KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[h];
        if (ld == nullptr || ld->SpanMembers == nullptr) {
            continue;
        }
        for (uint32_t sp = 0; sp < ld->first_count; ++sp) {
            for (uint32_t m = 0; m < ld->second_count; ++m) {
                if (KX_Element(ld, sp, m)->Disk.DeviceHandle.Internal == number) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Gives each found drive a row. `previous` is the table before the rescan, with each row's
// drive id as it was (the reports have since rewritten the drive records). A drive takes
// back the row of its id (or, without an id, of its own record); the others take the lowest
// row that is free, one the core no longer names before one it does. Disks stay below
// `limit`, the last row being kept for the optical drive. Returns the rows in use.
uint32_t KX_HW_AssignRows(KX_HW_FOUND_DRIVE* found, uint32_t count,
                          const KX_HW_DEVICE_SLOT* previous, uint32_t limit)
{
    bool taken[KX_HW_MAX_DRIVE_SLOTS] = {};
    for (uint32_t i = 0; i < count; ++i) {
        found[i].Row = KX_HW_MAX_DRIVE_SLOTS;
    }
    // Drives that report one serial number share an id: a drive first takes back the row it
    // held in its own place, so that another drive of its id never takes that row from it
    // (nor the core's number of it) while it is away; then a moved drive, the row of its id.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < count; ++i) {
            const KX_HW_DRIVE_INFO* d = found[i].Drive;
            for (uint32_t r = 0; r < KX_HW_MAX_DRIVE_SLOTS && found[i].Row == KX_HW_MAX_DRIVE_SLOTS;
                 ++r) {
                const uint64_t id = previous[r].LastDeviceId;
                const bool here = previous[r].Drive == d;
                const bool same =
                    d->DeviceId != 0 ? id == d->DeviceId && (here || pass == 1) : id == 0 && here;
                if (!taken[r] && same) {
                    found[i].Row = r;
                    taken[r] = true;
                }
            }
        }
    }
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const bool optical = (found[i].Drive->DriveFlags & KX_HW_DRIVE_FLAG_OPTICAL) != 0;
        const uint32_t end = optical ? KX_HW_MAX_DRIVE_SLOTS : limit;
        for (uint32_t pass = 0; pass < 2 && found[i].Row == KX_HW_MAX_DRIVE_SLOTS; ++pass) {
            for (uint32_t r = 0; r < end; ++r) {
                if (taken[r] || (pass == 0 && previous[r].LastDeviceId != 0 &&
                                 KX_HW_CoreNamesDriveNumber(r + 1))) {
                    continue;
                }
                found[i].Row = r;
                taken[r] = true;
                break;
            }
        }
        if (found[i].Row == KX_HW_MAX_DRIVE_SLOTS) {
            KX_HW_Print("KX_HW_CMN_RescanAll: drive table full, controller %d port %d\n",
                        found[i].Controller, found[i].Drive->Port);
        } else if (found[i].Row + 1 > used) {
            used = found[i].Row + 1;
        }
    }
    return used;
}

} // namespace

void KX_HW_CMN_RescanAll(void)
{
    KX_HW_RescanActive = 1;
    // The table as it was, with each row's drive id read before the reports rewrite it.
    static KX_HW_DEVICE_SLOT previousRows[KX_HW_MAX_DRIVE_SLOTS];
    std::memcpy(previousRows, KX_HW_DeviceSlotTable, sizeof(previousRows));
    for (uint32_t r = 0; r < KX_HW_MAX_DRIVE_SLOTS; ++r) {
        if (r < KX_HW_DeviceSlotCount && previousRows[r].Drive != nullptr) {
            previousRows[r].LastDeviceId = previousRows[r].Drive->DeviceId;
        }
    }
    static KX_HW_FOUND_DRIVE found[KX_HW_MAX_DRIVE_SLOTS];
    uint32_t foundCount = 0;
    KX_HW_OtherDeviceCount = 0;

    if (KX_NvmeRemovalPending == 0 && KX_ControllerRescanPending == 0) {
        uint32_t n = 0;
        for (KX_CORE_PHYSICAL_DEVICE* pd = KX_PhysicalDevices; pd != nullptr && n < 0x10000;
             pd = pd->Next, ++n) {
            if (pd->Type == 0 && pd->State == 0) {
                pd->State = KX_HW_DRIVE_OFFLINE;
            }
        }
    }
    for (uint32_t i = 1; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (KX_HW_IsNvme(c) && KX_HW_NvmeOps.Running != nullptr) {
            KX_HW_NvmeOps.Running(c->Adapter.NvmeController);
        }
    }
    if (KX_HW_ControllerCount > 1) {
        KX_HW_OrderTable();
    }
    if (KX_HW_SwapRequested != 0 && KX_AllControllerInfo[0] != nullptr &&
        KX_AllControllerInfo[1] != nullptr) {
        KX_HW_CommonCtrlInfo* first = KX_AllControllerInfo[0];
        KX_AllControllerInfo[0] = KX_AllControllerInfo[1];
        KX_AllControllerInfo[1] = first;
        KX_AllControllerInfo[0]->Index = 0;
        KX_AllControllerInfo[1]->Index = 1;
        KX_HW_SwapRequested = 0;
        KX_HW_Print("%s:%d: Reversing SATA controllers, final DevExt 0th:0x%p, 1st:0x%p \n",
                    "KX_HW_CMN_RescanAll", __LINE__,
                    static_cast<void*>(KX_AllControllerInfo[0]->Adapter.DeviceExtension),
                    static_cast<void*>(KX_AllControllerInfo[1]->Adapter.DeviceExtension));
    }
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c != nullptr && (c->Adapter.Flags & KX_HW_ADAPTER_FLAG_PRIMARY) != 0) {
            KX_HW_PrimaryIndex = c->Index;
            break;
        }
    }

    KX_HW_CommonCtrlInfo* opticalController = nullptr;
    uint32_t opticalPort = 0;
    KX_HW_CommonCtrlInfo* previous = nullptr;
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c == nullptr || c == previous) {
            continue;
        }
        previous = c;
        for (uint32_t p = 0; p < KX_HW_PORTS_PER_CONTROLLER; ++p) {
            c->Drives[p].Present = 0;
        }
        for (uint32_t o = 0; o < KX_HW_OTHER_DEVICES_PER_CONTROLLER; ++o) {
            std::memset(c->OtherDevices[o].Bytes, 0, 4);
        }
        if (KX_HW_IsNvme(c)) {
            c->Family.DeviceTimer = KX_HW_NvmeOps.CheckReady;
            c->Family.TimerPeriod = 100000;
            if (KX_HW_NvmeOps.CheckReady != nullptr) {
                KX_HW_DeviceTimerWanted = 1;
            }
            if (c->State == KX_CTRL_GONE || c->State == KX_CTRL_REMOVED) {
                std::memset(&c->Drives[0], 0, sizeof(c->Drives[0]));
            } else {
                KX_HW_BuildNvmeDrive(c);
            }
        } else {
            c->Family.ReportDrives(c->PrivateArea, c->Drives, c->OtherDevices);
        }
        for (uint32_t p = 0; p < KX_HW_PORTS_PER_CONTROLLER; ++p) {
            KX_HW_DRIVE_INFO* d = &c->Drives[p];
            if (d->Present == 0) {
                continue;
            }
            if (d->NeedsAttention == 1) {
                d->DriveState = KX_HW_DRIVE_ATTENTION;
            }
            if ((d->DriveFlags & KX_HW_DRIVE_FLAG_OPTICAL) != 0) {
                opticalController = c;
                opticalPort = p;
                continue;
            }
            // The last place stays for the optical drive, which is always listed last.
            if (foundCount >= KX_HW_MAX_DRIVE_SLOTS - 1) {
                KX_HW_Print("KX_HW_CMN_RescanAll: drive table full, controller %d port %d\n", i, p);
                continue;
            }
            found[foundCount++] = {d, c->Index, 0};
        }
        for (uint32_t o = 0; o < KX_HW_OTHER_DEVICES_PER_CONTROLLER; ++o) {
            if (KX_HW_Get32(c->OtherDevices[o].Bytes, 0) != 0 &&
                KX_HW_OtherDeviceCount < KX_HW_OTHER_DEVICE_ROWS) {
                KX_HW_OtherDeviceTable[KX_HW_OtherDeviceCount++] = {c->Index, &c->OtherDevices[o]};
            }
        }
        if (KX_HW_IsSata(c)) {
            KX_HW_ReadName(c);
        }
    }
    for (uint32_t i = 0; i < KX_HW_ControllerCount; ++i) {
        KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c != nullptr && (c->Adapter.Flags & KX_HW_ADAPTER_FLAG_HOT_PLUGGED) != 0) {
            c->Adapter.Flags &= ~KX_HW_ADAPTER_FLAG_HOT_PLUGGED;
            if (KX_HW_IsNvme(c)) {
                KX_HW_PostEvent(1042, c->Index, 0);
            }
        }
    }
    if (opticalController != nullptr) {
        found[foundCount++] = {&opticalController->Drives[opticalPort], opticalController->Index,
                               0};
    }
    const uint32_t used =
        KX_HW_AssignRows(found, foundCount, previousRows, KX_HW_MAX_DRIVE_SLOTS - 1);
    for (uint32_t r = 0; r < KX_HW_MAX_DRIVE_SLOTS; ++r) {
        KX_HW_DeviceSlotTable[r] = {KX_HW_MAX_CONTROLLERS,       0, nullptr, 0, 0,
                                    previousRows[r].LastDeviceId};
    }
    for (uint32_t i = 0; i < foundCount; ++i) {
        const uint32_t r = found[i].Row;
        if (r == KX_HW_MAX_DRIVE_SLOTS) {
            continue;
        }
        KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[r];
        slot->Controller = found[i].Controller;
        slot->Drive = found[i].Drive;
        slot->LastDeviceId = found[i].Drive->DeviceId;
        KX_HW_SetNvmeDriveStates(slot->Drive, r);
        // An error injection stays with its drive.
        if (previousRows[r].LastDeviceId == slot->LastDeviceId &&
            previousRows[r].Drive == slot->Drive) {
            slot->InjectMode = previousRows[r].InjectMode;
            slot->InjectLba = previousRows[r].InjectLba;
            slot->InjectLeft = previousRows[r].InjectLeft;
        }
    }
    KX_HW_DeviceSlotCount = used;
    KX_HW_RescanActive = 0;
}

uint32_t KX_ListOpticalDevices(KX_HW_OPTICAL_ENTRY* out, uint32_t capacity)
{
    uint32_t limit = capacity < KX_HW_OPTICAL_ENTRIES ? capacity : KX_HW_OPTICAL_ENTRIES;
    uint32_t n = 0;
    for (uint32_t r = 0; r < KX_HW_DeviceSlotCount && n < limit; ++r) {
        const KX_HW_DRIVE_INFO* d = KX_HW_DeviceSlotTable[r].Drive;
        if (d == nullptr || (d->DriveFlags & KX_HW_DRIVE_FLAG_OPTICAL) == 0) {
            continue;
        }
        KX_HW_OPTICAL_ENTRY* e = &out[n++];
        std::memset(e, 0, sizeof(*e));
        e->DeviceId = d->DeviceId;
        e->DeviceNumber = static_cast<uint16_t>(r + 1);
        e->One = 1;
        e->Port = static_cast<uint16_t>(d->Port);
        std::memcpy(e->Vendor, d->Transport, sizeof(e->Vendor));
        bool ended = false;
        for (uint32_t k = 0; k < sizeof(e->Product); ++k) {
            ended = ended || d->Model[k] == 0;
            e->Product[k] = ended ? ' ' : d->Model[k];
        }
        std::memcpy(e->Revision, d->Firmware, sizeof(e->Revision));
        std::memcpy(e->Serial, d->Serial, sizeof(e->Serial));
    }
    return n;
}

void KX_HW_HoldPause(void)
{
    KX_PauseGlobalAdapter(0);
}

void KX_HW_EndHeldPause(void)
{
    if (KX_GlobalDeviceExtension != nullptr && KX_PauseHeld != 0) {
        KX_ResumeGlobalAdapter(0);
    }
}

void KX_HW_CMN_RescanDone(KX_IOC* ioc)
{
    KX_HW_CMN_RescanAll();
    KX_HW_EndHeldPause();
    KX_FreeIoc(ioc);
}

void KX_HW_CMN_ResetRescanState(void)
{
    std::memset(KX_HW_DeviceSlotTable, 0, sizeof(KX_HW_DeviceSlotTable));
    KX_HW_DeviceSlotCount = 0;
    std::memset(KX_HW_OtherDeviceTable, 0, sizeof(KX_HW_OtherDeviceTable));
    KX_HW_OtherDeviceCount = 0;
    KX_NvmeRemovalPending = 0;
    KX_ControllerRescanPending = 0;
    KX_HW_RescanActive = 0;
    KX_HW_NvmeOps = KX_HW_NVME_OPS{};
}
