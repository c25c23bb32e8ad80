// Error-injection points: the three tables and the check every owning stage makes on the block
// it completes.

#include "kx_io_inject.h"

#include <cstring>

#include "kx_cache_tag.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"

// Builds three tables of named error-injection rows and fails a completing block with an I/O error
// when the row of its stage is armed. KX_InitErrorInjection has to run first, because it empties
// the tables and fills them from the constant name lists below. After that KX_FindInjectionRow
// turns a name into a row number, and KX_ErrorInjectionPoint looks up rows by stage address and
// uses up their armed counts. Both read only KX_InjectionPoints. Row 0 stays empty in each table,
// so a row number of 0 means "no row".
KX_ERROR_INJECTION_TABLE KX_InjectionPoints;
KX_ERROR_INJECTION_TABLE KX_InjectionBbr;
KX_ERROR_INJECTION_TABLE KX_InjectionMem;

// The RAID5 stages that test their own rows.
void KX_ReadRebuildDoneRead(KX_IOC* child);
void KX_UncachedRMWStripeDoneRead(KX_IOC* child);
void KX_UncachedRMWStripeDoneWrites(KX_IOC* child);
void KX_UncachedRMWStripeDoneRebuildRead(KX_IOC* child);
void KX_StripeReadDoneRead(KX_IOC* child);
void KX_StripeReadRebuildDoneRead(KX_IOC* child);
void KX_UncachedStripeWriteWritesDone(KX_IOC* child);
void KX_UncachedNonStripeWriteDoneOldDataReads(KX_IOC* child);
void KX_UncachedNonStripeWriteDataRebuildDoneReadData(KX_IOC* child);
void KX_UncachedNonStripeWriteDoneWrites(KX_IOC* child);

namespace {

struct KX_POINT_NAME {
    const char* Name;
    KX_IOC_CALLBACK Stage; // the stage that checks the row
};

// Each row's key is the stage that checks it: a row armed through management fails the next
// completion of that stage.
const KX_POINT_NAME KX_PointNames[] = {
    {"KX_StartMerge", KX_StartMerge},
    {"KX_FinishFlushWrite", KX_FinishFlushWrite},
    {"KX_GenericIoFinishIoBufferedWrite", KX_GenericIoFinishIoBufferedWrite},
    {"KX_GenericIoFinishIoUnbuffered", KX_GenericIoFinishIoUnbuffered},
    {"KX_GenericIoTransferBufferedReadData", KX_GenericIoTransferBufferedReadData},
    {"KX_GenericIoMergeDirtyData", KX_GenericIoMergeDirtyData},
    {"KX_UncachedStripeWriteWritesDone", KX_UncachedStripeWriteWritesDone},
    {"KX_UncachedNonStripeWriteDoneWrites", KX_UncachedNonStripeWriteDoneWrites},
    {"KX_UncachedNonStripeWriteDataRebuildDoneReadData",
     KX_UncachedNonStripeWriteDataRebuildDoneReadData},
    {"KX_UncachedNonStripeWriteDoneOldDataReads", KX_UncachedNonStripeWriteDoneOldDataReads},
    {"KX_ReadRebuildDoneRead", KX_ReadRebuildDoneRead},
    {"KX_CachedStripeWriteWritesDone", KX_CachedStripeWriteWritesDone},
    {"KX_FlushDirtyDataRAID5NonStripeWriteDoneReads",
     KX_FlushDirtyDataRAID5NonStripeWriteDoneReads},
    {"KX_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone",
     KX_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone},
    {"KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads",
     KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads},
    {"KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite",
     KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite},
    {"KX_GenericIoAttemptBBRFinishRead", KX_GenericIoAttemptBBRFinishRead},
    {"KX_GenericIoAttemptBBRFinishWrite", KX_GenericIoAttemptBBRFinishWrite},
    {"KX_UncachedRMWStripeDoneRead", KX_UncachedRMWStripeDoneRead},
    {"KX_UncachedRMWStripeDoneWrites", KX_UncachedRMWStripeDoneWrites},
    {"KX_UncachedRMWStripeDoneRebuildRead", KX_UncachedRMWStripeDoneRebuildRead},
    {"KX_StripeReadDoneRead", KX_StripeReadDoneRead},
    {"KX_StripeReadRebuildDoneRead", KX_StripeReadRebuildDoneRead},
    {"FORCE_CORE_EXIT", KX_DoDataRates},
    {"FORCE_WRITE_HOLE_EXIT", KX_DoBusIoDoCallback},
};

// Position decides the row number: the name at index i lands in row i + 1, so BBR_KX_StartMerge at
// index 4 becomes row 5. A name inserted in the middle shifts the rows after it.
const char* const KX_BbrNames[] = {
    "BBR_KX_UncachedNonStripeWriteDoneOldDataReads",
    "BBR_KX_GenericIoTransferBufferedReadData",
    "BBR_KX_GenericIoMergeDirtyData",
    "BBR_KX_GenericIoFinishIoUnbuffered",
    "BBR_KX_StartMerge",
    "BBR_KX_FlushDirtyDataRAID5NonStripeWriteDoneReads",
    "BBR_KX_StripeReadDoneRead",
    "BBR_KX_ReadRebuildDoneRead",
    "BBR_KX_UncachedNonStripeWriteDataRebuildDoneReadData",
    "BBR_KX_GenericIoAttemptBBRFinishRead",
    "BBR_KX_UncachedRMWStripeDoneRead",
};

const char* const KX_MemNames[] = {
    "MEM_KX_GenericIoFinishIoBufferedRead",
    "MEM_KX_GenericIoWriteDataBuffered",
    "MEM_KX_GenericIoFinishIoCachedWrite",
    "MEM_KX_UncachedRMWStripeDoneRead",
    "MEM_KX_UncachedRMWStripeDoneMemoryMove",
    "MEM_KX_UncachedRMWStripeDoneXor",
    "MEM_KX_UncachedStripeWriteDoneMemoryTransfer",
    "MEM_KX_UncachedStripeWriteDoneXor",
    "MEM_KX_UncachedNonStripeWriteDoneOldDataXor",
    "MEM_KX_UncachedNonStripeWriteDoneNewDataTransfer",
    "MEM_KX_UncachedNonStripeWriteDoneGenXorData",
    "MEM_KX_ReadRebuildDoneXor",
    "MEM_KX_UncachedNonStripeWriteDataRebuildDoneParityMove",
    "MEM_KX_UncachedNonStripeWriteDataRebuildDoneXors",
    "MEM_KX_StripeReadDoneMemoryMove",
    "MEM_KX_StripeReadRebuildDoneXor",
    "MEM_KX_MergeDirtyTag",
    "MEM_KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors",
    "MEM_KX_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors",
    "MEM_KX_FlushDirtyDataRAID5NonStripeWriteDoneXor",
    "MEM_KX_CachedStripeWriteDoneXor",
};

// Fills the row at Count and then raises Count. A full table drops the name silently, so a list
// that outgrows KX_INJECTION_TABLE_ROWS - 1 names loses its tail without any error.
void KX_AppendRow(KX_ERROR_INJECTION_TABLE* table, const char* name, KX_IOC_CALLBACK stage)
{
    if (table->Count >= KX_INJECTION_TABLE_ROWS) {
        return;
    }
    KX_ERROR_INJECTION_POINT* row = &table->Row[table->Count];
    std::memset(row, 0, sizeof(*row));
    const size_t length = std::strlen(name);
    const uint32_t bytes =
        static_cast<uint32_t>(length < KX_INJECTION_NAME_MAX ? length : KX_INJECTION_NAME_MAX);
    // KX_OsServices must be set up before the tables are built, since both the memory id and the
    // copy routine come from it.
    const uint16_t global = KX_OsServices->GlobalMemoryId;
    KX_OsServices->CopyMemory(row->Name, name, global, global, bytes);
    // The copy leaves out the terminator, so Name needs room for KX_INJECTION_NAME_MAX characters
    // plus this byte; a longer name is cut.
    row->Name[bytes] = '\0';
    // Taken before Count is raised, so RowId equals the row's own index.
    row->RowId = table->Count;
    row->DeviceFilter = KX_INJECTION_ANY_DEVICE;
    // Kept as an integer made by the same cast as the key in KX_ErrorInjectionPoint, so the two
    // compare equal for the same function.
    row->Stage = reinterpret_cast<uint64_t>(stage);
    table->Count += 1;
}

void KX_ResetTable(KX_ERROR_INJECTION_TABLE* table)
{
    std::memset(table, 0, sizeof(*table));
    // Skips row 0, so the first name appended goes to row 1. Clearing the whole table also disarms
    // its rows, so running the init again drops any armed count.
    table->Count = 1;
}

} // namespace

void KX_InitErrorInjection(void)
{
    KX_ResetTable(&KX_InjectionPoints);
    KX_ResetTable(&KX_InjectionBbr);
    KX_ResetTable(&KX_InjectionMem);
    for (const KX_POINT_NAME& point : KX_PointNames) {
        KX_AppendRow(&KX_InjectionPoints, point.Name, point.Stage);
    }
    for (const char* name : KX_BbrNames) {
        // These rows carry no stage, so they have a name and a number but no key to be found by.
        KX_AppendRow(&KX_InjectionBbr, name, nullptr);
    }
    for (const char* name : KX_MemNames) {
        KX_AppendRow(&KX_InjectionMem, name, nullptr);
    }
}

// Returns the row number of a stage point, or 0 when the name is unknown. Names from the BBR and
// MEM lists also give 0, as their tables are not searched.
uint32_t KX_FindInjectionRow(const char* name)
{
    for (uint32_t row = 1; row < KX_InjectionPoints.Count && row < KX_INJECTION_TABLE_ROWS; ++row) {
        if (std::strncmp(KX_InjectionPoints.Row[row].Name, name, KX_INJECTION_NAME_BYTES) == 0) {
            return row;
        }
    }
    return 0;
}

// The caller keeps *row between calls as a cache: it starts at 0, the first call finds the row by
// stage, and later calls go straight to it. A cached number is not compared with the stage again,
// so each stage needs a variable of its own.
void KX_ErrorInjectionPoint(KX_IOC* ioc, KX_IOC_CALLBACK stage, uint32_t* row)
{
    const uint32_t count = KX_InjectionPoints.Count < KX_INJECTION_TABLE_ROWS
                               ? KX_InjectionPoints.Count
                               : KX_INJECTION_TABLE_ROWS;
    // A number outside the filled rows is treated like an empty cache and searched afresh, which
    // keeps the index below within the table.
    if (*row == 0 || *row >= count) {
        *row = 0;
        const uint64_t key = reinterpret_cast<uint64_t>(stage);
        for (uint32_t i = 1; i < count; ++i) {
            // A null stage must not match, since rows appended without a stage hold 0 here too.
            if (KX_InjectionPoints.Row[i].Stage == key && key != 0) {
                *row = i;
                break;
            }
        }
        if (*row == 0) {
            // With no row for the stage the block passes untouched, and *row stays 0, so the next
            // call scans the table again.
            return;
        }
    }
    KX_ERROR_INJECTION_POINT* point = &KX_InjectionPoints.Row[*row];
    // A block of another device neither fails nor uses up the count. With ArmedCount 2 and a
    // filter on device 5, a completion on device 3 passes, the next two on device 5 fail, and the
    // one after them passes.
    if (point->ArmedCount != 0 &&
        (point->DeviceFilter == ioc->Device || point->DeviceFilter == KX_INJECTION_ANY_DEVICE)) {
        // Replaces whatever status the block arrived with, so a completion that had already failed
        // uses up an armed count as well.
        ioc->Status = KX_STATUS_IO_ERROR;
        point->ArmedCount -= 1;
    }
}
