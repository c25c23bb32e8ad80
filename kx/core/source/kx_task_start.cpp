// Bringing a task to life: the transform and copy requests of the management path, the setup
// that chooses the task kind, builds the partner and picks a spare, and the start that writes
// the first task logs and the configuration and runs the task machine; when the task ends it
// starts what is pending (a bitmap check or a rebuild) and releases whoever waits for the stop.
#include <cstring>
#include <initializer_list>

#include "kx_config_admin.h"
#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_mgmt_format.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"

namespace {

// KX_TransformDevice states.
constexpr uint32_t KX_TRANSFORM_DEVICE_STATE_LOCK = 2;
// The states from here to the end of the group split between two blocks: LOCK and SCAN are stepped
// through by the caller's block, the later ones by the child block it is granted.
constexpr uint32_t KX_TRANSFORM_DEVICE_STATE_SCAN = 3;
constexpr uint32_t KX_TRANSFORM_DEVICE_STATE_PAUSE_SCAN = 68;
constexpr uint32_t KX_TRANSFORM_DEVICE_STATE_SETUP = 149;
// Handled exactly like KX_TRANSFORM_DEVICE_STATE_SETUP. It marks the path on which the partner's
// bitmap was reset first.
constexpr uint32_t KX_TRANSFORM_DEVICE_STATE_BITMAP_DONE = 150;
constexpr uint32_t KX_TRANSFORM_DEVICE_STATE_FINISH = 221;

// KX_SetupTransform states.
constexpr uint32_t KX_SETUP_STATE_CHOOSE = 2;
constexpr uint32_t KX_SETUP_STATE_FINISH = 228;

// KX_StartTransform states.
constexpr uint32_t KX_START_STATE_GRANTED = 2;
constexpr uint32_t KX_START_STATE_CONFIG = 3;
constexpr uint32_t KX_START_STATE_MEMORY_LOG = 4;
constexpr uint32_t KX_START_STATE_DISK_LOG = 65;
constexpr uint32_t KX_START_STATE_LOCK = 66;
constexpr uint32_t KX_START_STATE_RUN = 67;
constexpr uint32_t KX_START_STATE_FOLLOW_ON = 73;
constexpr uint32_t KX_START_STATE_ENDED = 222;
constexpr uint32_t KX_START_STATE_FOLLOW_ON_DONE = 223;

// Pause between two looks at a scan that is still running. A scan that ends after 600 ms is
// therefore noticed at the third repeat, about 750 ms after the first look.
constexpr uint32_t KX_SCAN_WAIT_MS = 250;
constexpr uint32_t KX_READ_CODE_HEADER = 4;
// The size query's answer: level (+0), size in MiB (+32), spans (+40), members per span (+44).
constexpr uint32_t KX_TRANSFORM_QUERY_ANSWER_BYTES = 48;

// Only the low byte of the key counts, so the result is 0 to 255. The transform request path
// treats 0 as no device.
uint32_t KX_HandleOf(const KX_IOC* ioc)
{
    return ioc->DeviceKey.Internal & 0xFF;
}

// Undoes what the entry functions saved: the caller's State and Callback go back and the block is
// scheduled with its result. A block has one such saved pair, so a block must not enter a second
// operation of this kind before the first has returned. That is why the nested steps run on child
// blocks.
void KX_ReturnToCaller(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. The caller
// must have checked that offset + 4 bytes have arrived.
uint32_t KX_Read32At(const uint8_t* bytes, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

uint64_t KX_Read64At(const uint8_t* bytes, uint32_t offset)
{
    uint64_t value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

// A 16-byte member entry of a packet widened to the core's 20-byte id.
KX_CORE_DEVICE_ID KX_WidenMember(const uint8_t* bytes)
{
    KX_MGMT_DEVICE_ID wire;
    std::memcpy(&wire, bytes, sizeof(wire));
    KX_CORE_DEVICE_ID id{};
    id.DeviceID = wire.DeviceID;
    id.DeviceHandle = wire.DeviceHandle;
    id.Flags = wire.Flags;
    id.SubFlags = wire.SubFlags;
    id.Carried = wire.Carried;
    return id;
}

} // namespace

namespace {

// The request's fields are read at their packet offsets minus (32 - base): base is where the
// request starts in bytes (32 behind a write command's header, 4 behind a read code).
bool KX_CopyTransformRequestAt(KX_TRANSFORM_REQUEST* record, const uint8_t* bytes, uint32_t length,
                               uint32_t base, uint32_t maxMembers)
{
    // The difference between a write packet and the bytes at hand. With base 32 it is 0; with base
    // 4 it is 28, so the member count at packet offset 52 is read from byte 24.
    const uint32_t shift = KX_TRANSFORM_PACKET_REQUEST - base;
    // length + shift is the length the request would have as a write packet, so one limit serves
    // both forms. Passing this test also keeps the subtraction in the member check below from
    // going under zero.
    if (bytes == nullptr || length + shift < KX_TRANSFORM_PACKET_MEMBERS) {
        return false;
    }
    const auto at = [&](uint32_t packetOffset) { return bytes + (packetOffset - shift); };
    uint32_t members;
    std::memcpy(&members, at(52), sizeof(members));
    // The count is checked against what arrived before it is multiplied.
    if (members > maxMembers ||
        members > (length + shift - KX_TRANSFORM_PACKET_MEMBERS) / sizeof(KX_MGMT_DEVICE_ID)) {
        return false;
    }
    // Clears the fixed part and the member entries in one go, so first-list entries that are not
    // filled below stay zero. The record must have been allocated for at least maxMembers members,
    // since members can be as large as that.
    std::memset(record, 0, KX_TransformRequestSize(members));
    std::memcpy(&record->Level, at(32), sizeof(record->Level));
    std::memcpy(&record->DeviceId, at(36), sizeof(record->DeviceId));
    std::memcpy(&record->Device, at(44), sizeof(record->Device));
    record->Option0 = *at(48);
    record->Option1 = *at(49);
    std::memcpy(&record->OptionWord, at(50), sizeof(record->OptionWord));
    record->MemberCount = members;
    std::memcpy(&record->FirstListCount, at(56), sizeof(record->FirstListCount));
    std::memcpy(&record->RequestFlags, at(60), sizeof(record->RequestFlags));
    std::memcpy(&record->SizeMiB, at(64), sizeof(record->SizeMiB));
    std::memcpy(&record->first_count, at(72), sizeof(record->first_count));
    std::memcpy(&record->second_count, at(76), sizeof(record->second_count));
    std::memcpy(&record->ProtectLevel, at(80), sizeof(record->ProtectLevel));
    std::memcpy(&record->PreferredElement, at(84), sizeof(record->PreferredElement));
    std::memcpy(&record->Priority, at(88), sizeof(record->Priority));
    // The loop is capped at the record's own array, whatever count the packet carries.
    const uint32_t first = record->FirstListCount < KX_TRANSFORM_FIRST_LIST_ENTRIES
                               ? record->FirstListCount
                               : KX_TRANSFORM_FIRST_LIST_ENTRIES;
    for (uint32_t i = 0; i < first; ++i) {
        // The first list runs into the member list; an entry past the bytes received is
        // left empty rather than read.
        const uint32_t entry = KX_TRANSFORM_PACKET_FIRST_LIST + i * sizeof(KX_MGMT_DEVICE_ID);
        if (entry + sizeof(KX_MGMT_DEVICE_ID) > length + shift) {
            break;
        }
        record->FirstList[i] = KX_WidenMember(at(entry));
    }
    for (uint32_t i = 0; i < members; ++i) {
        record->Members[i] =
            KX_WidenMember(at(KX_TRANSFORM_PACKET_MEMBERS + i * sizeof(KX_MGMT_DEVICE_ID)));
    }
    return true;
}

} // namespace

// The form for write packets, whose offsets need no shift. A size query, with its shorter header,
// goes through KX_TransformDeviceRequest instead.
bool KX_CopyTransformRequest(KX_TRANSFORM_REQUEST* record, const uint8_t* packet,
                             uint32_t packetBytes, uint32_t maxMembers)
{
    return KX_CopyTransformRequestAt(record, packet, packetBytes, KX_TRANSFORM_PACKET_REQUEST,
                                     maxMembers);
}

// ---------------------------------------------------------------------------------------
// KX_TransformDevice: write commands 8 (transform) and 35 (copy link)

namespace {

// State of one request, hung on the caller's pReadConfigStruct while the request runs. The child
// stages reach it through pParent. At most one of Transform and Copy is set, and that choice
// steers the stages. KX_TransformDeviceEnd frees both records and this one.
struct KX_TRANSFORM_WORK {
    void* CallerRecord; // the command block's own record, given back at the end
    KX_TRANSFORM_REQUEST* Transform;
    KX_COPY_REQUEST* Copy;
    // This is the same buffer the request arrived in. The answer may overwrite it because the
    // request has been copied into its own record by then.
    uint8_t* Reply; // the command's buffer, where a size query answers
    uint32_t ReplyBytes;
    uint32_t ScanPaused; // the array scan was paused here and is resumed at the end
    uint32_t Handle;
};

KX_TRANSFORM_WORK* KX_WorkOf(const KX_IOC* ioc)
{
    return static_cast<KX_TRANSFORM_WORK*>(ioc->pReadConfigStruct);
}

void KX_TransformDeviceStage(KX_IOC* ioc);
void KX_TransformDeviceChildStage(KX_IOC* child);

// The single way out once the work record exists. The caller's own record is put back before the
// work record is freed, and before the caller runs again, so the caller finds its
// pReadConfigStruct as it left it.
void KX_TransformDeviceEnd(KX_IOC* ioc, uint32_t status)
{
    KX_TRANSFORM_WORK* work = KX_WorkOf(ioc);
    ioc->pReadConfigStruct = work->CallerRecord;
    KX_FREE(work->Transform);
    KX_FREE(work->Copy);
    KX_FREE(work);
    KX_ReturnToCaller(ioc, status);
}

// A missing child is noticed here, before the configuration lock is asked for, so this failure has
// no lock to give back.
void KX_TransformDeviceLock(KX_IOC* ioc)
{
    if (ioc->pChildSlot == nullptr) {
        KX_TransformDeviceEnd(ioc, KX_STATUS_NO_MEMORY);
        return;
    }
    ioc->State = KX_TRANSFORM_DEVICE_STATE_SCAN;
    KX_GetConfigWriteLock(ioc, 1);
}

// Runs once the configuration write lock is granted to the caller's block. The child gets only the
// two flags it needs, the request record and the device: the source of a copy, or the device named
// in a transform request. It then goes through KX_ScanDisk and comes back in the PAUSE_SCAN state.
void KX_TransformDeviceScan(KX_IOC* ioc)
{
    KX_TRANSFORM_WORK* work = KX_WorkOf(ioc);
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    child->pParent = ioc;
    child->Flags = ioc->Flags & KX_IOC_FLAG_4K;
    child->Flags3 = ioc->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK;
    child->Status = KX_STATUS_SUCCESS;
    if (work->Copy != nullptr) {
        // With this reason KX_ChooseTaskKind keeps the TaskKind it finds on the device when the
        // setup runs. A transform request instead forces KX_TASK_TRANSFORM.
        child->StartReason = KX_TASK_REASON_KEEP_KIND;
        child->pReadConfigStruct = work->Copy;
        work->Handle = KX_FindLogicalDeviceById(work->Copy->SourceId);
    } else {
        child->StartReason = KX_TASK_REASON_TRANSFORM;
        child->pReadConfigStruct = work->Transform;
        work->Handle = work->Transform->Device.Internal & 0xFF;
    }
    child->Device = static_cast<uint16_t>(work->Handle);
    child->Route = 0;
    child->DeviceKey = {static_cast<uint16_t>(work->Handle), 0};
    child->State = KX_TRANSFORM_DEVICE_STATE_PAUSE_SCAN;
    child->Callback = KX_TransformDeviceChildStage;
    KX_ScanDisk(child);
}

bool KX_IsQuery(const KX_TRANSFORM_WORK* work)
{
    return work->Transform != nullptr &&
           (work->Transform->RequestFlags & KX_TRANSFORM_REQUEST_QUERY) != 0;
}

// A device is taken if a task is running, if a task kind is still assigned, or if its last task
// failed and the partner is still attached. The last case matters because linking a new pair would
// collide with that partner.
bool KX_IsBusy(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->Activity == KX_TASK_STATUS_RUNNING || device->TaskKind != KX_TASK_NOT_ACTIVE ||
           (device->TaskStatus == KX_TASK_STATUS_FAILED && device->Partner != nullptr);
}

// Ends the child's work with a status. The finish stage is reached through the scheduler, so the
// caller of this function must simply return afterwards.
void KX_TransformDeviceFinishChild(KX_IOC* child, uint32_t status)
{
    child->Status = status;
    child->State = KX_TRANSFORM_DEVICE_STATE_FINISH;
    child->Callback = KX_TransformDeviceChildStage;
    KX_ScheduleCallback(child);
}

// Can run several times for one request, because the child keeps the PAUSE_SCAN state while it
// waits for the scan. Whatever stands before the wait must therefore bear repeating; what changes
// the devices comes after it.
void KX_TransformDeviceCheck(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_TRANSFORM_WORK* work = KX_WorkOf(ioc);
    const uint32_t handle = work->Handle;
    KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    if (device == nullptr || (device->Options & KX_OPTION_NO_SCAN) != 0) {
        KX_Trace("%s: WARNING: no logical device to pause BAS\n", "KX_TransformDevice");
    } else {
        // The event is posted only when the pause bit goes from clear to set, so the repeats
        // during the wait do not post it again. A size query pauses the scan as well, but without
        // an event.
        if ((device->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED) == 0 && !KX_IsQuery(work)) {
            KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_SCAN_PAUSED, handle, 0, 0, 0, 0, 0, 0, 0);
        }
        device->TaskControl |= KX_TASK_CONTROL_SCAN_PAUSED;
        work->ScanPaused = 1;
        KX_Trace("%s: Pausing BAS on Logical Device %p:%d -- 0x% I64 x\n", "KX_TransformDevice",
                 device, handle, device->ArrayScanStart);
        // The pause bit is only a request; a scan already under way has to end first. State and
        // Callback are untouched, so the delayed block enters this function again and tests
        // afresh.
        if (device->Activity == KX_TASK_STATUS_SCANNING) {
            KX_Trace("%s: Logical Device %d - waiting for BAS to finish\n", "KX_TransformDevice",
                     handle);
            KX_DelayIoc(child, KX_SCAN_WAIT_MS);
            return;
        }
    }

    if (work->Copy != nullptr) {
        // Both ids are turned into handles here, under the lock, and 0 means not found. The two
        // devices must be different, not failed and not busy before KX_LinkTransformPair may touch
        // them; any refusal ends as a plain KX_STATUS_ERROR.
        const uint32_t source = KX_FindLogicalDeviceById(work->Copy->SourceId);
        const uint32_t target = KX_FindLogicalDeviceById(work->Copy->TargetId);
        KX_CORE_LOGICAL_DEVICE* from = source != 0 ? KX_LogicalDevices[source] : nullptr;
        KX_CORE_LOGICAL_DEVICE* to = target != 0 ? KX_LogicalDevices[target] : nullptr;
        const bool usable = from != nullptr && to != nullptr && from != to &&
                            !KX_IsLogicalDeviceFailed(from) && !KX_IsLogicalDeviceFailed(to) &&
                            !KX_IsBusy(from) && !KX_IsBusy(to);
        if (!usable || KX_LinkTransformPair(work->Copy) != KX_STATUS_SUCCESS) {
            KX_TransformDeviceFinishChild(child, KX_STATUS_ERROR);
            return;
        }
        child->State = KX_TRANSFORM_DEVICE_STATE_SETUP;
        KX_ScheduleCallback(child);
        return;
    }

    uint32_t status = KX_CanStartTask(child);
    if (status != KX_STATUS_SUCCESS) {
        KX_TransformDeviceFinishChild(child, status);
        return;
    }
    // A query gets the same start check as a real transform but leaves before the new array is
    // created. The buffer must hold the whole 48-byte answer: 47 bytes give
    // KX_STATUS_BUFFER_TOO_SMALL and nothing is written.
    if (KX_IsQuery(work)) {
        status = work->Reply != nullptr && work->ReplyBytes >= KX_TRANSFORM_QUERY_ANSWER_BYTES
                     ? KX_CalculateTransformMaxSize(work->Transform, work->Reply)
                     : KX_STATUS_BUFFER_TOO_SMALL;
        KX_TransformDeviceFinishChild(child, status);
        return;
    }
    status = KX_CreateTransformRaidArray(work->Transform);
    if (status != KX_STATUS_SUCCESS) {
        KX_TransformDeviceFinishChild(child, status);
        return;
    }
    // The device is read from the table again after the array was created, rather than relying on
    // the pointer taken before that call.
    device = KX_LogicalDevices[handle];
    KX_CORE_LOGICAL_DEVICE* partner = device != nullptr ? device->Partner : nullptr;
    child->State = KX_TRANSFORM_DEVICE_STATE_SETUP;
    if (partner != nullptr && KX_IsRedundant(partner)) {
        // The new layout starts with every region clean: what the task writes is all it holds.
        child->State = KX_TRANSFORM_DEVICE_STATE_BITMAP_DONE;
        // These two flags are meant for the bitmap call alone and are removed again in
        // KX_TransformDeviceSetup. pLogicalDevice names the partner here, while the child's
        // DeviceKey still names the device being transformed.
        child->Flags3 |= KX_IOC_FLAG3_CLEAR_BITMAP | KX_IOC_FLAG3_CACHED_DEVICE;
        child->pLogicalDevice = partner;
        child->WorkLba = 0;
        child->SectorCount = KX_IOC_WHOLE_DEVICE;
        child->SavedWorkLba = 0;
        child->SavedCount = KX_IOC_WHOLE_DEVICE;
        KX_SetLogicalBitmap(child);
        return;
    }
    KX_ScheduleCallback(child);
}

// Joins the copy path and both transform paths. The bitmap flags go and Status is reset, so the
// outcome reported later is that of the setup and not of the bitmap step.
void KX_TransformDeviceSetup(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    child->Flags3 &= ~(KX_IOC_FLAG3_CLEAR_BITMAP | KX_IOC_FLAG3_CACHED_DEVICE);
    child->Status = KX_STATUS_SUCCESS;
    if ((child->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK) != 0) {
        // KX_TakeStartChild hands LockHandle from block to block, so the handle must be on this
        // child before the setup starts for the nested blocks to work under the same lock.
        child->LockHandle = ioc->LockHandle;
    }
    child->State = KX_TRANSFORM_DEVICE_STATE_FINISH;
    child->Callback = KX_TransformDeviceChildStage;
    KX_SetupTransform(child);
}

// Collects the result in the order the blocks allow: status and flags are read from the child
// before it is freed, and the work record is used before KX_TransformDeviceEnd frees it. Refused
// requests come through here too, so a paused scan is resumed after a failure as well.
void KX_TransformDeviceFinish(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_TRANSFORM_WORK* work = KX_WorkOf(ioc);
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    uint32_t status = child->Status;
    // Having nothing to change is no error for whoever sent the command.
    if (status == KX_STATUS_NO_CHANGE) {
        status = KX_STATUS_SUCCESS;
    }
    // Under a parent's lock the release is left to that parent, unless the child itself turns out
    // to be the owner.
    if ((child->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK) == 0 || KX_OwnsConfigWriteLock(child)) {
        KX_ReleaseConfigWriteLock(ioc, __LINE__);
    }
    if (work->ScanPaused != 0 && work->Handle != 0) {
        KX_ResumeBas(work->Handle);
    }
    child->pParent = nullptr;
    KX_FreeIoc(child);
    KX_TransformDeviceEnd(ioc, status);
}

void KX_TransformDeviceChildStage(KX_IOC* child)
{
    switch (child->State) {
    case KX_TRANSFORM_DEVICE_STATE_PAUSE_SCAN:
        KX_TransformDeviceCheck(child);
        return;
    case KX_TRANSFORM_DEVICE_STATE_BITMAP_DONE:
    case KX_TRANSFORM_DEVICE_STATE_SETUP:
        KX_TransformDeviceSetup(child);
        return;
    case KX_TRANSFORM_DEVICE_STATE_FINISH:
        KX_TransformDeviceFinish(child);
        return;
    default:
        return;
    }
}

void KX_TransformDeviceStage(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_TRANSFORM_DEVICE_STATE_LOCK:
        KX_TransformDeviceLock(ioc);
        return;
    case KX_TRANSFORM_DEVICE_STATE_SCAN:
        KX_TransformDeviceScan(ioc);
        return;
    default:
        return;
    }
}

// The request of the command, converted into its record; a status other than 1 refuses it.
uint32_t KX_TransformDeviceRequest(KX_TRANSFORM_WORK* work, const uint8_t* command,
                                   uint32_t received)
{
    // Fewer than four bytes give code 0. That falls through to the transform path, where the
    // length check refuses it. The error returns in this function free nothing, because the caller
    // passes the partly filled work record to KX_TransformDeviceEnd.
    const uint32_t code = received >= 4 ? KX_Read32At(command, 0) : 0;
    if (code == KX_CMD_START_COPY) {
        if (received < KX_COPY_PACKET_SIZE) {
            return KX_STATUS_INVALID_PARAMETER;
        }
        work->Copy = static_cast<KX_COPY_REQUEST*>(KX_MALLOC(sizeof(KX_COPY_REQUEST)));
        if (work->Copy == nullptr) {
            return KX_STATUS_NO_MEMORY;
        }
        std::memset(work->Copy, 0, sizeof(*work->Copy));
        work->Copy->SourceId = KX_Read64At(command, 32);
        work->Copy->TargetId = KX_Read64At(command, 48);
        work->Copy->Start = KX_Read64At(command, 64);
        work->Copy->Length = KX_Read64At(command, 72);
        work->Copy->Flag = KX_Read32At(command, 80);
        work->Copy->Priority = KX_Read32At(command, 84);
        return KX_STATUS_SUCCESS;
    }
    // A size query (read 0x100C) carries the same request behind its 4-byte read code.
    const uint32_t base =
        code == KX_CMD_QUERY_TRANSFORM_SIZE ? KX_READ_CODE_HEADER : KX_TRANSFORM_PACKET_REQUEST;
    const uint32_t shift = KX_TRANSFORM_PACKET_REQUEST - base;
    if (command == nullptr || received + shift < KX_TRANSFORM_PACKET_MEMBERS) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    uint32_t members;
    // The count is read ahead of the copy only to size the record. The check divides the bytes
    // left for entries by the 16-byte entry: 50 bytes left allow 3 members, and a count of 4 is
    // refused before any memory is taken.
    std::memcpy(&members, command + (52 - shift), sizeof(members));
    if (members > (received + shift - KX_TRANSFORM_PACKET_MEMBERS) / sizeof(KX_MGMT_DEVICE_ID)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    work->Transform =
        static_cast<KX_TRANSFORM_REQUEST*>(KX_MALLOC(KX_TransformRequestSize(members)));
    if (work->Transform == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    if (!KX_CopyTransformRequestAt(work->Transform, command, received, base, members)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    // The read code decides here, whatever flags the request carries; without this bit a size
    // query would go on and create the array. A write packet that carries the bit itself is
    // treated as a query too.
    if (code == KX_CMD_QUERY_TRANSFORM_SIZE) {
        work->Transform->RequestFlags |= KX_TRANSFORM_REQUEST_QUERY;
    }
    work->Reply = const_cast<uint8_t*>(command);
    work->ReplyBytes = received;
    return KX_STATUS_SUCCESS;
}

} // namespace

// Entry point. The work record takes the place of the caller's pReadConfigStruct, so from here on
// every exit must go through KX_TransformDeviceEnd to put it back.
void KX_TransformDevice(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    KX_TRANSFORM_WORK* work = static_cast<KX_TRANSFORM_WORK*>(KX_MALLOC(sizeof(KX_TRANSFORM_WORK)));
    if (work == nullptr) {
        KX_ReturnToCaller(ioc, KX_STATUS_NO_MEMORY);
        return;
    }
    std::memset(work, 0, sizeof(*work));
    work->CallerRecord = ioc->pReadConfigStruct;
    ioc->pReadConfigStruct = work;
    // Only the first scatter entry is read, so the whole request has to lie in it. No entries or a
    // null address count as zero bytes received.
    const KX_SG_ENTRY entry = ioc->Chunk.Entry[0];
    const uint8_t* command =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(entry.Address));
    const uint32_t received = ioc->Chunk.EntryCount != 0 && command != nullptr ? entry.Length : 0;
    const uint32_t status = KX_TransformDeviceRequest(work, command, received);
    if (status != KX_STATUS_SUCCESS) {
        KX_TransformDeviceEnd(ioc, status);
        return;
    }
    // State, Callback and the empty slot are in place before the child is requested, because the
    // grant comes back through them. A slot still null at that point means that no block could be
    // had.
    ioc->State = KX_TRANSFORM_DEVICE_STATE_LOCK;
    ioc->Callback = KX_TransformDeviceStage;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// KX_SetupTransform

namespace {

void KX_SetupStage(KX_IOC* ioc);

// Takes the first four bytes of the request record as its sub code, so it is meaningful only for
// KX_TASK_REASON_MANAGE. Without a record the result is 0.
uint32_t KX_RequestSubCode(const KX_IOC* ioc)
{
    uint32_t subCode = 0;
    if (ioc->pReadConfigStruct != nullptr) {
        std::memcpy(&subCode, ioc->pReadConfigStruct, sizeof(subCode));
    }
    return subCode;
}

bool KX_HasSpareSource(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SpareCount != 0 || KX_GlobalSpareCount != 0 || device->DistributedSpares != 0;
}

// Adding or assigning a spare asks only for redundancy; if no spare source exists, KX_SetupRestore
// later answers KX_STATUS_NO_SPARE. A rebuild checks for a source here as well, so without one it
// yields no task, which the setup reports as success.
uint32_t KX_ChooseTaskKind(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device)
{
    switch (ioc->StartReason) {
    case KX_TASK_REASON_INITIAL:
    case KX_TASK_REASON_RESUME:
    case KX_TASK_REASON_KEEP_KIND:
        return device->TaskKind;
    case KX_TASK_REASON_TRANSFORM:
        return KX_TASK_TRANSFORM;
    case KX_TASK_REASON_MANAGE:
        switch (KX_RequestSubCode(ioc)) {
        case KX_MANAGE_START_CHECK:
            return KX_TASK_CHECK;
        case KX_MANAGE_START_CHECK_BITMAP:
            return KX_TASK_CHECK_BITMAP;
        case KX_MANAGE_START_CREATE:
            return KX_TASK_CREATE;
        case KX_MANAGE_ADD_SPARES:
        case KX_MANAGE_ASSIGN_GLOBAL_SPARE:
            return KX_IsRedundant(device) ? KX_TASK_RESTORE : KX_TASK_NOT_ACTIVE;
        default:
            return KX_TASK_NOT_ACTIVE;
        }
    case KX_TASK_REASON_REBUILD:
        return KX_IsRedundant(device) && KX_HasSpareSource(device) ? KX_TASK_RESTORE
                                                                   : KX_TASK_NOT_ACTIVE;
    default:
        return KX_TASK_NOT_ACTIVE;
    }
}

void KX_SetupFinish(KX_IOC* child, uint32_t status)
{
    child->Status = status;
    child->State = KX_SETUP_STATE_FINISH;
    child->Callback = KX_SetupStage;
    KX_ScheduleCallback(child);
}

void KX_PostUnlessQuiet(const KX_CORE_LOGICAL_DEVICE* device, uint16_t code, uint32_t handle)
{
    if ((device->Options & KX_OPTION_NO_SCAN) == 0) {
        KX_PostEvent(KX_CurrentAlarmLevel(), code, handle, 0, 0, 0, 0, 0, 0, 0);
    }
}

// A Restore that found no spare leaves the device as it was, without a task.
void KX_SetupNoSpare(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, uint32_t stateBefore)
{
    // The kind is cleared before the routes are set and registered, so they are made for a device
    // without a task. State then gets the value it had before the first spare was tried.
    device->TaskKind = KX_TASK_NOT_ACTIVE;
    KX_SetLogicalDeviceRoutes(device);
    KX_RegisterLogicalDeviceRoutes(KX_HandleOf(child));
    device->State = stateBefore;
    KX_SetupFinish(child, KX_STATUS_ERROR);
}

// Tries dedicated, then distributed, then global spares, and stops at the first that yields a
// partner. An existing partner is kept and the search is skipped, as for a Restore that is
// resumed.
void KX_SetupRestore(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t handle = KX_HandleOf(child);
    // A resumed Restore is exempt, because its partner may already be attached although no spare
    // is left to choose from. If it has no partner either, the three attempts below are skipped
    // and it ends in KX_SetupNoSpare.
    if (!KX_HasSpareSource(device) && child->StartReason != KX_TASK_REASON_RESUME) {
        // Nothing could ever serve this Restore: the device forgets it.
        device->TransformFlags = 0;
        device->ProtectSectorCount = 0;
        device->StartIo = KX_RouteFailSlot;
        device->ProtectFirstSector = 0;
        device->TaskKind = KX_TASK_NOT_ACTIVE;
        device->TaskStatus = 0;
        device->Activity = 0;
        if (device->Partner != nullptr) {
            KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
            // The device lets go of the partner before it is freed, so the device does not point
            // at freed memory in between.
            device->Partner = nullptr;
            KX_FreeLogicalDevice(partner);
        }
        KX_SetupFinish(child, KX_STATUS_NO_SPARE);
        return;
    }
    if (device->Partner == nullptr) {
        const uint32_t stateBefore = device->State;
        uint32_t built = 0;
        KX_Trace("KX_SetupTransform: Checking for Dedicated Spare\n");
        if (device->SpareCount != 0) {
            built = KX_CreateTransformDevice(device, 0);
        }
        if (built == 0) {
            KX_Trace("KX_SetupTransform: Checking for Distributed Spare\n");
            if (device->DistributedSpares != 0) {
                built = KX_CreateTransformProtectDevice(device);
            }
        }
        if (built == 0) {
            KX_Trace("KX_SetupTransform: Checking for Global Spare\n");
            if (KX_GlobalSpareCount != 0) {
                built = KX_CreateTransformDevice(device, 1);
            }
        }
        // A non-zero result alone is not enough: the device must really have a partner, since the
        // code below works on it.
        if (built == 0 || device->Partner == nullptr) {
            KX_SetupNoSpare(child, device, stateBefore);
            return;
        }
        KX_PostUnlessQuiet(device, KX_EVENT_SCAN_PAUSED, handle);
        KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_RESTORE_SPARE_CHOSEN, handle, 0, 0, 0, 0, 0,
                     0, 0);
    }
    KX_SetLogicalDeviceRoutes(device);
    // Missing members are failed ones for the rebuild: the Restore writes them whole.
    for (KX_CORE_LOGICAL_DEVICE* d : {device, device->Partner}) {
        for (uint32_t span = 0; d != nullptr && span < d->first_count; ++span) {
            for (uint32_t column = 0; column < d->second_count; ++column) {
                KX_CORE_LOGICAL_ELEMENT* element = KX_Element(d, span, column);
                // The test matches members that are offline but not yet marked failed. One with
                // both flags, or with only the failed flag, is left as it is.
                if ((element->Flags & (KX_ELEMENT_OFFLINE | KX_ELEMENT_FAILED)) ==
                    KX_ELEMENT_OFFLINE) {
                    element->Flags |= KX_ELEMENT_FAILED;
                }
            }
        }
    }
    child->State = KX_SETUP_STATE_FINISH;
    child->Callback = KX_SetupStage;
    KX_StartTransform(child);
}

// The child block the parent was granted, set up for the parent's device under its lock; null
// (the parent ended with NO_MEMORY) when none was granted.
KX_IOC* KX_TakeStartChild(KX_IOC* ioc)
{
    // The slot is emptied as soon as the block is taken, so the child has one holder. Used by both
    // KX_SetupChoose and KX_StartGranted.
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    if (child == nullptr) {
        KX_ReturnToCaller(ioc, KX_STATUS_NO_MEMORY);
        return nullptr;
    }
    const uint32_t handle = KX_HandleOf(ioc);
    KX_AimChildAt(child, ioc, {static_cast<uint16_t>(handle), 0}, nullptr);
    child->Flags = ioc->Flags;
    child->LockHandle = ioc->LockHandle;
    // Only the lock bit is inherited. If KX_IOC_FLAG3_OWNS_BUFFERS came along, the child would
    // later free buffers that belong to its parent.
    child->Flags3 = ioc->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK;
    child->StartReason = ioc->StartReason;
    return child;
}

void KX_SetupChoose(KX_IOC* ioc)
{
    KX_IOC* child = KX_TakeStartChild(ioc);
    if (child == nullptr) {
        return;
    }
    const uint32_t handle = KX_HandleOf(ioc);
    // The child needs this record before the first KX_SetupFinish, because KX_SetupDone frees it
    // on each path that leads there.
    auto* record = static_cast<KX_TRANSFORM_REQUEST*>(KX_MALLOC(sizeof(KX_TRANSFORM_REQUEST)));
    if (record == nullptr) {
        child->pParent = nullptr;
        KX_FreeIoc(child);
        KX_ReturnToCaller(ioc, KX_STATUS_NO_MEMORY);
        return;
    }
    std::memset(record, 0, sizeof(*record));
    // Only a transform's record has this layout. A manage request, for example, points at a
    // KX_CORE_MANAGE_DEVICE, so the child's copy stays zero for it.
    if (ioc->StartReason == KX_TASK_REASON_TRANSFORM && ioc->pReadConfigStruct != nullptr) {
        std::memcpy(record, ioc->pReadConfigStruct, sizeof(*record));
    }
    child->pReadConfigStruct = record;

    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device == nullptr) {
        KX_SetupFinish(child, KX_STATUS_NO_DEVICE);
        return;
    }
    // The kind is chosen from the caller's block and not from the child: the manage sub code is in
    // the caller's record, while the child's record is zeroed for that reason.
    const uint32_t kind = KX_ChooseTaskKind(ioc, device);
    device->TaskKind = kind;
    switch (kind) {
    case KX_TASK_NOT_ACTIVE:
        KX_SetupFinish(child, KX_STATUS_SUCCESS);
        return;
    case KX_TASK_CHECK:
    case KX_TASK_CHECK_BITMAP:
    case KX_TASK_CREATE:
    case KX_TASK_ZERO:
        // A device that already has a partner, such as one whose task is resumed, keeps it, and no
        // start event is posted a second time.
        if (device->Partner == nullptr) {
            if (KX_CreateTransformDevice(device, 0) == 0 || device->Partner == nullptr) {
                KX_SetupFinish(child, KX_STATUS_ERROR);
                return;
            }
            KX_SetLogicalDeviceRoutes(device);
            if (kind == KX_TASK_CHECK || kind == KX_TASK_CHECK_BITMAP) {
                KX_PostUnlessQuiet(device, KX_EVENT_SCAN_PAUSED, handle);
                KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_CHECK_STARTED_SETUP, handle, 0, 0, 0,
                             0, 0, 0, 0);
            }
        }
        break;
    // Nothing is built for these kinds. On the way from KX_TransformDevice the new array was
    // created, or the pair linked, before the setup was called.
    case KX_TASK_TRANSFORM:
    case KX_TASK_COPY:
        break;
    case KX_TASK_RESTORE:
        KX_SetupRestore(child, device);
        return;
    default:
        KX_Trace("KX_SetupTransform: Unknown transform type\n");
        KX_SetupFinish(child, KX_STATUS_SUCCESS);
        return;
    }
    child->State = KX_SETUP_STATE_FINISH;
    child->Callback = KX_SetupStage;
    KX_StartTransform(child);
}

// Reached after a refusal by KX_SetupFinish and also when KX_StartTransform answers the child. The
// status is taken out before the block is freed, then handed to the caller.
void KX_SetupDone(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    const uint32_t status = child->Status;
    KX_FREE(child->pReadConfigStruct);
    child->pReadConfigStruct = nullptr;
    child->pParent = nullptr;
    KX_FreeIoc(child);
    KX_ReturnToCaller(ioc, status);
}

void KX_SetupStage(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_SETUP_STATE_CHOOSE:
        KX_SetupChoose(ioc);
        return;
    case KX_SETUP_STATE_FINISH:
        KX_SetupDone(ioc);
        return;
    default:
        return;
    }
}

} // namespace

// The caller must have filled DeviceKey, StartReason and, for a manage request, pReadConfigStruct.
// If it works under a parent's lock, LockHandle and the matching flag must be set too, since the
// child takes them from here.
void KX_SetupTransform(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_SETUP_STATE_CHOOSE;
    ioc->Callback = KX_SetupStage;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// KX_StartTransform

namespace {

void KX_StartStage(KX_IOC* child);

// The lock bit doubles as the waiting mode: a start made under a parent's lock answers when the
// task ends, another one as soon as the task has been launched.
bool KX_ParentWaitsForTask(const KX_IOC* child)
{
    return (child->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK) != 0;
}

// Refuses a device that is gone, offline or without a task kind, and otherwise picks the path.
// With region state A set, the child goes through the logs and the configuration; with only B set
// it goes straight to KX_START_STATE_RUN.
void KX_StartGranted(KX_IOC* ioc)
{
    KX_IOC* child = KX_TakeStartChild(ioc);
    if (child == nullptr) {
        return;
    }
    const uint32_t handle = KX_HandleOf(ioc);
    child->Callback = KX_StartStage;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device == nullptr || device->TaskKind == KX_TASK_NOT_ACTIVE ||
        device->State == KX_LD_STATE_OFFLINE) {
        child->pParent = nullptr;
        KX_FreeIoc(child);
        KX_ReturnToCaller(ioc, KX_STATUS_NOT_ALLOWED);
        return;
    }
    if ((device->TaskControl & KX_TASK_CONTROL_REGION_STATE_B) == 0) {
        device->TaskControl |= KX_TASK_CONTROL_REGION_STATE_A;
    }
    // A log that lies on the free stack no longer belongs to this device, even if the pointer is
    // still there, so a new one is fetched in that case too.
    if (device->TaskLog == nullptr || KX_IsTaskLogOnFreeStack(device->TaskLog, 0, 0)) {
        device->TaskLog = KX_GetTaskLog();
    }
    if ((device->TaskControl & KX_TASK_CONTROL_REGION_STATE_A) != 0) {
        // Set before the memory is requested, so that the end stages know they have buffers to
        // free.
        child->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
        child->State = KX_START_STATE_MEMORY_LOG;
        KX_GetDataMemoryBlocking(child, &child->Chunk, 1, 0, nullptr);
        return;
    }
    child->State = KX_START_STATE_RUN;
    KX_ScheduleCallback(child);
}

void KX_StartLock(KX_IOC* child)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[KX_HandleOf(child)];
    if (device != nullptr && device->TaskKind == KX_TASK_CREATE) {
        child->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
    }
    child->State = KX_START_STATE_CONFIG;
    // A child that already owns the lock must not queue for it again. Either way the next stage is
    // KX_START_STATE_CONFIG.
    if (KX_OwnsConfigWriteLock(child)) {
        KX_ScheduleCallback(child);
        return;
    }
    KX_GetConfigWriteLock(child, 1);
}

// Launches the task in one of two modes. If the caller waits, pParent stays set and
// KX_StartRelease answers with the task's result. Otherwise the caller is answered here, and
// pParent is cleared so that the end of the task does not answer it twice.
void KX_StartRun(KX_IOC* child)
{
    KX_IOC* caller = child->pParent;
    child->Flags3 &= ~KX_IOC_FLAG3_CONFIG_CHANGED;
    // The end of the task comes back through State and Callback, so both must be set before
    // KX_TransformLogicalDevice is called.
    child->State = KX_START_STATE_ENDED;
    child->Callback = KX_StartStage;
    // The lock is given up only when this very block heads the queue. A lock held by a parent
    // stays with the parent.
    if (pConfigWriteLockQueueHead == child) {
        KX_ReleaseConfigWriteLock(child, __LINE__);
    }
    child->Status = KX_STATUS_SUCCESS;
    if (KX_ParentWaitsForTask(child)) {
        KX_TransformLogicalDevice(child);
        return;
    }
    child->pRequest = child;
    KX_TransformLogicalDevice(child);
    child->pParent = nullptr;
    // A task that could not even start says so at once; one that runs answers 1.
    KX_ReturnToCaller(caller, child->Status);
}

// Whoever waits for the device's task to stop goes on.
void KX_ReleaseShutdownChain(KX_CORE_LOGICAL_DEVICE* device, bool keepLogUnlessPaused,
                             const char* text)
{
    // With nobody waiting, nothing changes and the device keeps its log. Otherwise, if
    // keepLogUnlessPaused is true, the log is kept when either the keep-log or the pause bit is
    // set; if it is false, the log is dropped regardless of those bits.
    if (device == nullptr || device->ShutdownIoc == nullptr) {
        return;
    }
    KX_Trace(text, device->ShutdownIoc);
    if (!keepLogUnlessPaused ||
        (device->TaskControl & (KX_TASK_CONTROL_KEEP_LOG | KX_TASK_CONTROL_PAUSE)) == 0) {
        device->TaskLog = nullptr;
    }
    KX_IOC* chain = device->ShutdownIoc;
    // The slot is emptied before the chain is scheduled, so the same chain cannot be released a
    // second time.
    device->ShutdownIoc = nullptr;
    KX_ScheduleCallbackShutdownIoc(chain);
}

// The start block goes; a caller that waited for the task's end is resumed with its status.
void KX_StartRelease(KX_IOC* child, uint32_t status)
{
    // The caller is noted before the link is cleared. It is null when KX_StartRun has already
    // answered, and then only the lock, the buffers and the block are given back.
    KX_IOC* caller = child->pParent;
    KX_ReleaseConfigWriteLock(child, __LINE__);
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    child->pParent = nullptr;
    KX_FreeIoc(child);
    if (caller != nullptr) {
        KX_ReturnToCaller(caller, status);
    }
}

void KX_StartEnded(KX_IOC* child)
{
    // The task's status; the caller that waited takes it at the end.
    child->SavedCount = child->Status;
    // From here the child takes the lock in its own right. Dropping the bit also means that a
    // follow-on task started from this block is not waited for: its start answers once launched,
    // and KX_StartFollowOnDone can run.
    child->Flags3 &= ~KX_IOC_FLAG3_UNDER_PARENT_LOCK;
    child->State = KX_START_STATE_FOLLOW_ON;
    KX_GetConfigWriteLock(child, 1);
}

void KX_StartFollowOn(KX_IOC* child)
{
    const uint32_t handle = KX_HandleOf(child);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // The buffers of the finished task go first, and the bit with them; otherwise KX_StartRelease
    // would free them again.
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
        child->Flags3 &= ~KX_IOC_FLAG3_OWNS_BUFFERS;
    }
    uint32_t subCode = 0;
    // Nothing new is started during a general shutdown or while somebody waits for this device to
    // stop. The two choices exclude each other: a bitmap check needs a device that is not
    // degraded, a rebuild needs one that is degraded, redundant, without a partner and with a
    // spare source.
    if (KX_AllTasksShutdown == 0 && device != nullptr && device->ShutdownIoc == nullptr) {
        if ((device->Options & KX_OPTION_BITMAP_DIRTY) != 0 &&
            KX_CanStartTask(child) == KX_STATUS_SUCCESS && !KX_IsLogicalDeviceDegraded(device)) {
            subCode = KX_MANAGE_START_CHECK_BITMAP;
        } else if (device->Partner == nullptr && KX_IsRedundant(device) &&
                   KX_IsLogicalDeviceDegraded(device) && KX_HasSpareSource(device) &&
                   KX_CanStartTask(child) == KX_STATUS_SUCCESS) {
            subCode = KX_MANAGE_ADD_SPARES;
        }
    }
    KX_CORE_MANAGE_DEVICE* record = nullptr;
    if (subCode != 0) {
        record = static_cast<KX_CORE_MANAGE_DEVICE*>(KX_MALLOC(KX_ManageRequestBytes(0)));
    }
    // Covers both no follow-on and no memory for its request; in either case the finished task is
    // closed normally with its saved status.
    if (record == nullptr) {
        KX_ReleaseShutdownChain(device, true, "KX_StartTransform: 1, Callback shutdown ioc %x\n");
        KX_StartRelease(child, child->SavedCount);
        return;
    }
    std::memset(record, 0, KX_ManageRequestBytes(0));
    record->SubCode = subCode;
    // Region state A makes KX_StartGranted take the log and configuration path for the new task.
    device->TaskControl |= KX_TASK_CONTROL_REGION_STATE_A;
    child->pReadConfigStruct = record;
    child->StartReason = KX_TASK_REASON_MANAGE;
    // KX_SetupTransform saves this state and returns to it, so it must be set before the call. The
    // request record stays with this block until then.
    child->State = KX_START_STATE_FOLLOW_ON_DONE;
    child->Status = KX_STATUS_SUCCESS;
    KX_SetupTransform(child);
}

// The record is freed here because the setup frees only its own copy. A waiter that appeared while
// the follow-on was being set up is released now. The caller still gets the first task's status
// from SavedCount, not that of the follow-on.
void KX_StartFollowOnDone(KX_IOC* child)
{
    KX_FREE(child->pReadConfigStruct);
    child->pReadConfigStruct = nullptr;
    KX_ReleaseShutdownChain(KX_LogicalDevices[KX_HandleOf(child)], false,
                            "KX_StartTransform: 2, Callback shutdown ioc %x\n");
    KX_StartRelease(child, child->SavedCount);
}

// Where a stage makes a call that finishes later, the next state is written first, since the
// completion comes back in through State. Swapping the two would repeat the stage.
void KX_StartStage(KX_IOC* child)
{
    switch (child->State) {
    case KX_START_STATE_MEMORY_LOG:
        child->State = KX_START_STATE_DISK_LOG;
        KX_TransformMemoryLogNextRegion(child);
        return;
    case KX_START_STATE_DISK_LOG:
        child->State = KX_START_STATE_LOCK;
        KX_TransformDiskLogNextRegion(child);
        return;
    case KX_START_STATE_LOCK:
        KX_StartLock(child);
        return;
    case KX_START_STATE_CONFIG:
        KX_UnitRefreshPending = 1;
        child->State = KX_START_STATE_RUN;
        KX_UpdateConfig(child);
        return;
    case KX_START_STATE_RUN:
        KX_StartRun(child);
        return;
    case KX_START_STATE_ENDED:
        KX_StartEnded(child);
        return;
    case KX_START_STATE_FOLLOW_ON:
        KX_StartFollowOn(child);
        return;
    case KX_START_STATE_FOLLOW_ON_DONE:
        KX_StartFollowOnDone(child);
        return;
    default:
        return;
    }
}

// The caller's block has this one stage only; the remaining ones run on the child under
// KX_StartStage.
void KX_StartEntry(KX_IOC* ioc)
{
    if (ioc->State == KX_START_STATE_GRANTED) {
        KX_StartGranted(ioc);
    }
}

} // namespace

// The device must already have its TaskKind, because KX_StartGranted answers KX_STATUS_NOT_ALLOWED
// without one. KX_SetupChoose sets it before it gets here.
void KX_StartTransform(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_START_STATE_GRANTED;
    ioc->Callback = KX_StartEntry;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
