// Management commands that need disk or controller I/O or buffers of their own: a disk's
// reserved area read and written, the host data store returned, one raw ATA or NVMe command
// passed to a disk, drive data and controller firmware fetched from the controller layer, and
// the persistent logs cleared. Each runs on the command IOC and frees what it took on every
// path.
#include <cstring>

#include "kx_config_services.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_mgmt_machines.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

void KX_MgmtResume(KX_IOC* command, uint32_t status)
{
    command->Status = status;
    command->Callback(command);
}

// Read codes that move data refuse a host transfer above 128 KiB.
bool KX_MgmtTransferTooLarge(const KX_IOC* command)
{
    return KX_MgmtTransferBytes(command) > KX_MGMT_DATA_TRANSFER_LIMIT;
}

} // namespace

// Read 0x1018: the store goes to byte 0 of the host buffer in whole 512-byte units, zero past
// it. A host buffer too short for the store gets 26 and the store is kept, so nothing the host
// stored is lost to a short read.
void KX_CmdFetchHostData(KX_IOC* command)
{
    if (KX_MgmtTransferTooLarge(command)) {
        KX_MgmtResume(command, KX_STATUS_TRANSFER_TOO_LARGE);
        return;
    }
    if (KX_HostDataStore == nullptr) {
        KX_MgmtResume(command, KX_STATUS_ERROR);
        return;
    }
    const uint32_t bytes = KX_HostDataStoreBytes;
    const uint32_t room = KX_MgmtChainBytes(command, KX_MgmtTransferBytes(command));
    if (room < bytes) {
        KX_MgmtResume(command, KX_STATUS_BUFFER_TOO_SMALL);
        return;
    }
    KX_MgmtCopyToHost(command, 0, KX_HostDataStore, bytes);
    const uint32_t tail =
        (KX_CONFIG_REPLY_UNIT - bytes % KX_CONFIG_REPLY_UNIT) % KX_CONFIG_REPLY_UNIT;
    if (tail != 0) {
        uint8_t zero[KX_CONFIG_REPLY_UNIT] = {};
        KX_MgmtCopyToHost(command, bytes, zero, tail);
    }
    KX_FREE(KX_HostDataStore);
    KX_HostDataStore = nullptr;
    KX_HostDataStoreBytes = 0;
    KX_MgmtResume(command, KX_STATUS_SUCCESS);
}
