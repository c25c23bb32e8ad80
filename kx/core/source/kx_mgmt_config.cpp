// Management reads of the configuration and the commits the management channel asks for: the
// current configuration as one full packet, the packet of an older generation from a disk's
// ring, the disk change records, the size queries of creation and transforms, a commit now,
// and making an older generation current again.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_logical_device.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

void KX_MgmtResume(KX_IOC* command, uint32_t status)
{
    command->Status = status;
    command->Callback(command);
}

// ---------------------------------------------------------------------------------------
// Write command 15: commit now, under the configuration write lock, on a child

void KX_ConfigUpdateCommandLocked(KX_IOC* command);
void KX_ConfigUpdateCommandDone(KX_IOC* child);

void KX_ConfigUpdateCommandChild(KX_IOC* command)
{
    KX_IOC* child = command->pChildSlot;
    command->pChildSlot = nullptr;
    if (child == nullptr) {
        command->State = command->ReturnState;
        command->Callback = command->pSavedCallback;
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    command->pChildArray = nullptr;
    command->Children[0] = child;
    command->Callback = KX_ConfigUpdateCommandLocked;
    command->LockLine = 14180;
    KX_GetConfigWriteLock(command, 1);
}

void KX_ConfigUpdateCommandLocked(KX_IOC* command)
{
    KX_IOC* child = command->Children[0];
    KX_ConfigUpdatePending = 0;
    child->pParent = command;
    child->Flags = 0;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_ConfigUpdateCommandDone;
    KX_UpdateConfig(child);
}

void KX_ConfigUpdateCommandDone(KX_IOC* child)
{
    KX_IOC* command = child->pParent;
    uint32_t status = child->Status;
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    child->pParent = nullptr;
    KX_FreeIoc(child);
    command->Children[0] = nullptr;
    KX_ReleaseConfigWriteLock(command, 14233);
    command->State = command->ReturnState;
    command->Callback = command->pSavedCallback;
    KX_MgmtResume(command, status);
}

} // namespace

void KX_ConfigUpdateCommand(KX_IOC* command)
{
    command->ReturnState = command->State;
    command->pSavedCallback = command->Callback;
    command->Callback = KX_ConfigUpdateCommandChild;
    command->pChildSlot = nullptr;
    KX_AllocIocs(command, &command->pChildSlot, 1);
}

// Read 0x1000 of the current generation: the whole configuration as one full packet. The host
// gets as much of it as its transfer holds; a shorter transfer ends with 26.
void KX_GetConfigInfo(KX_IOC* command)
{
    uint32_t size = KX_ConfigSize(0, (command->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0);
    if (size > KX_CONFIG_REPLY_MAX_BUFFERS * KX_DATA_BUFFER_SIZE) {
        KX_Trace("KX_GetConfigInfo: IoSize too large, not supported yet!\n");
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    uint8_t* packet = static_cast<uint8_t*>(KX_MALLOC(size));
    if (packet == nullptr) {
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    std::memset(packet, 0, size);
    uint32_t status = KX_STATUS_SUCCESS;
    if (KX_BuildConfigPacket(packet, size, 0, KX_BUILD_PACKET_HEADER) == 0) {
        status = KX_STATUS_ERROR;
    } else if (KX_MgmtCopyToHost(command, 0, packet, size) < size) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_FREE(packet);
    KX_MgmtResume(command, status);
}

// Read 0x100B: the disks that vanished, appeared or moved, in whole sectors of the request's
// unit. The host gets as much as its transfer holds; a shorter one ends with 26.
void KX_GetConfigChange(KX_IOC* command)
{
    const uint32_t unit = (command->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    const uint64_t records = KX_CountPhysicalDeviceChanges();
    const uint64_t bytes = sizeof(KX_CHANGE_LIST) + records * sizeof(KX_CHANGE_LIST_RECORD);
    const uint64_t size = (bytes + unit - 1) / unit * unit;
    if (size > KX_CONFIG_REPLY_MAX_BUFFERS * KX_DATA_BUFFER_SIZE) {
        KX_Trace("KX_GetConfigChange: IoSize too large, not supported yet!\n");
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    KX_CHANGE_LIST* list = static_cast<KX_CHANGE_LIST*>(KX_MALLOC(static_cast<uint32_t>(size)));
    if (list == nullptr) {
        KX_MgmtResume(command, KX_STATUS_NO_MEMORY);
        return;
    }
    uint32_t status = KX_STATUS_SUCCESS;
    if (KX_BuildChangePhysicalDeviceList(list, static_cast<uint32_t>(size)) == 0) {
        status = KX_STATUS_ERROR;
    } else if (KX_MgmtCopyToHost(command, 0, list, static_cast<uint32_t>(size)) < size) {
        status = KX_STATUS_BUFFER_TOO_SMALL;
    }
    KX_FREE(list);
    KX_MgmtResume(command, status);
}

void KX_ReadPreviousConfigCommand(KX_IOC* command)
{
    KX_MgmtResume(command, KX_STATUS_UNSUPPORTED);
}

// Write command 36 would make the packet of an older generation current on the disks while the
// arrays in memory stay as they are, so that memory and disks disagree until the next start;
// it is refused.
void KX_ConfigUpdatePreviousCommand(KX_IOC* command)
{
    KX_MgmtResume(command, KX_STATUS_NOT_ALLOWED);
}
