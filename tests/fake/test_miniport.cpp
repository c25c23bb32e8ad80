/*
 * Implements a StorPort miniport for the fake PCI disk, with switches in g_tm that force odd
 * answers or break port rules, and counters there that record what happened. Requests enter at
 * TmStartIo and are decoded from either SRB layout; reads and writes go to the device one at a
 * time while others wait in the adapter extension. The interrupt saves the device's result and
 * queues a DPC, which starts the next waiting command and completes the finished one. The
 * interrupt lock guards the current command, the waiting list and the saved result.
 */
#include "fake/test_miniport.h"

#include <chrono>
#include <cstring>

#include "kxnv.h"

TM_STATE g_tm;

void TmReset() { std::memset(&g_tm, 0, sizeof(g_tm)); }

namespace {

// The controller's byte offsets become indexes, because the register base is a ULONG pointer: the
// doorbell at 0x34 is element 13.
constexpr ULONG kRegId = 0x00 / 4, kRegControl = 0x04 / 4, kRegStatus = 0x08 / 4,
                kRegCapLow = 0x0C / 4, kRegCapHigh = 0x10 / 4, kRegListLow = 0x18 / 4,
                kRegListHigh = 0x1C / 4, kRegCount = 0x20 / 4, kRegLbaLow = 0x24 / 4,
                kRegLbaHigh = 0x28 / 4, kRegBlocks = 0x2C / 4, kRegOperation = 0x30 / 4,
                kRegDoorbell = 0x34 / 4, kRegResult = 0x38 / 4;

// The pointers lead into the SRB and its buffers, so they must not be used after the SRB is
// completed. A null cdb means that no CDB block was found, and TmStartIoBody refuses such a SCSI
// request.
struct Request {
  UCHAR function;
  UCHAR path, target, lun;
  UCHAR* cdb;
  UCHAR cdb_length;
  UCHAR* data;
  ULONG length;
  ULONG flags;
};

// Reads what the handler needs from either request layout.
Request Decode(PSCSI_REQUEST_BLOCK srb) {
  Request r = {};
  if (srb->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
    ++g_tm.legacy_requests;
    r.function = srb->Function;
    r.path = srb->PathId;
    r.target = srb->TargetId;
    r.lun = srb->Lun;
    r.cdb = srb->Cdb;
    r.cdb_length = srb->CdbLength;
    r.data = static_cast<UCHAR*>(srb->DataBuffer);
    r.length = srb->DataTransferLength;
    r.flags = srb->SrbFlags;
    return r;
  }
  auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb);
  r.function = static_cast<UCHAR>(ex->SrbFunction);
  // Without a BTL8 address that fits in the SRB, path, target and LUN stay 0, which is the address
  // of the one disk.
  if (ex->AddressOffset != 0 && ex->AddressOffset + sizeof(STOR_ADDR_BTL8) <= ex->SrbLength) {
    auto* a = reinterpret_cast<PSTOR_ADDR_BTL8>(reinterpret_cast<UCHAR*>(ex) + ex->AddressOffset);
    if (a->Type == STOR_ADDRESS_TYPE_BTL8) {
      r.path = a->Path;
      r.target = a->Target;
      r.lun = a->Lun;
    }
  }
  for (ULONG i = 0; i < ex->NumSrbExData; ++i) {
    ULONG offset = ex->SrbExDataOffset[i];
    // An offset must lie past the fixed header and leave room for a whole CDB16 block within
    // SrbLength; other entries, an unused offset of 0 among them, are skipped.
    if (offset < sizeof(STORAGE_REQUEST_BLOCK) ||
        offset + sizeof(SRBEX_DATA_SCSI_CDB16) > ex->SrbLength)
      continue;
    auto* block = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(reinterpret_cast<UCHAR*>(ex) + offset);
    if (block->Type == SrbExDataTypeScsiCdb16) {
      r.cdb = block->Cdb;
      r.cdb_length = block->CdbLength;
      break;
    }
  }
  r.data = static_cast<UCHAR*>(ex->DataBuffer);
  r.length = ex->DataTransferLength;
  r.flags = ex->SrbFlags;
  return r;
}

void SetLength(PSCSI_REQUEST_BLOCK srb, ULONG length) {
  if (srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
    reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb)->DataTransferLength = length;
  } else {
    srb->DataTransferLength = length;
  }
}

void Complete(TM_EXTENSION* ext, PSCSI_REQUEST_BLOCK srb, UCHAR status) {
  // SrbStatus sits at the same place in both layouts, so no case is needed here. After the
  // notification the SRB belongs to the port again, so callers must take what they need from it
  // first.
  srb->SrbStatus = status;
  StorPortNotification(RequestComplete, ext, srb);
}

// CHECK CONDITION with fixed-format sense data in the request's sense buffer.
void CompleteWithSense(TM_EXTENSION* ext, PSCSI_REQUEST_BLOCK srb, UCHAR key, UCHAR asc,
                       UCHAR ascq) {
  UCHAR* sense = nullptr;
  ULONG room = 0;
  if (srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
    auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    ULONG offset = ex->NumSrbExData != 0 ? ex->SrbExDataOffset[0] : 0;
    if (offset >= sizeof(STORAGE_REQUEST_BLOCK) &&
        offset + sizeof(SRBEX_DATA_SCSI_CDB16) <= ex->SrbLength) {
      auto* block = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(reinterpret_cast<UCHAR*>(ex) + offset);
      block->ScsiStatus = SCSISTAT_CHECK_CONDITION;
      sense = static_cast<UCHAR*>(block->SenseInfoBuffer);
      room = block->SenseInfoBufferLength;
      if (room > 18) block->SenseInfoBufferLength = 18;
    }
  } else {
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
    room = srb->SenseInfoBufferLength;
    if (room > 18) srb->SenseInfoBufferLength = 18;
  }
  // Sense is written whole or not at all: with fewer than 18 bytes of room the request still
  // fails, but without the flag that says the sense data is valid.
  UCHAR status = SRB_STATUS_ERROR;
  if (sense != nullptr && room >= 18) {
    std::memset(sense, 0, 18);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    status |= SRB_STATUS_AUTOSENSE_VALID;
  }
  Complete(ext, srb, status);
}

void Put32(UCHAR* at, ULONG v) {
  at[0] = static_cast<UCHAR>(v >> 24);
  at[1] = static_cast<UCHAR>(v >> 16);
  at[2] = static_cast<UCHAR>(v >> 8);
  at[3] = static_cast<UCHAR>(v);
}

ULONG64 Capacity(TM_EXTENSION* ext) {
  return READ_REGISTER_ULONG(&ext->registers[kRegCapLow]) |
         static_cast<ULONG64>(READ_REGISTER_ULONG(&ext->registers[kRegCapHigh])) << 32;
}

bool TakeWaiting(TM_EXTENSION* ext, TM_COMMAND* next);
void Run(TM_EXTENSION* ext, TM_COMMAND c);

VOID NTAPI TmCompletionDpc(PSTOR_DPC dpc, PVOID device_extension, PVOID, PVOID) {
  auto* ext = static_cast<TM_EXTENSION*>(device_extension);
  // The port holds no lock for a DPC routine: two runs of it must not interleave here.
  STOR_LOCK_HANDLE dpc_lock;
  StorPortAcquireSpinLock(ext, DpcLock, dpc, &dpc_lock);
  if (g_tm.dpc_takes_its_lock_twice) {
    STOR_LOCK_HANDLE again;
    StorPortAcquireSpinLock(ext, DpcLock, dpc, &again);
    StorPortReleaseSpinLock(ext, &again);
  }
  // The current command, its result and the waiting list are handled in one step under the
  // interrupt lock, since TmInterrupt and TmReadWrite can run on other processors meanwhile.
  // Current is null when an abort or a bus reset has already completed the request, and then
  // nothing is issued or completed here.
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(ext, InterruptLock, nullptr, &lock);
  PSCSI_REQUEST_BLOCK srb = ext->current;
  ext->current = nullptr;
  ULONG result = ext->result;
  TM_COMMAND next = {};
  bool more = srb != nullptr && TakeWaiting(ext, &next);
  StorPortReleaseSpinLock(ext, &lock);
  StorPortReleaseSpinLock(ext, &dpc_lock);
  // Both locks are free by now, which Run needs: it takes the interrupt lock itself and completes
  // a command it cannot issue.
  if (more) Run(ext, next);
  if (srb == nullptr) return;
  ++ext->completions;
  Request r = Decode(srb);
  if (result == 0 && r.cdb != nullptr && (r.cdb[0] == SCSIOP_WRITE || r.cdb[0] == SCSIOP_WRITE16) &&
      g_tm.nv) {
    ULONG64 lba = 0;
    // The LBA is big-endian from byte 2 on: 4 bytes in WRITE(10), 8 in WRITE(16). Bytes 00 00 12
    // 34 give 0x1234.
    for (int i = 2; i < (r.cdb[0] == SCSIOP_WRITE ? 6 : 10); ++i) lba = lba << 8 | r.cdb[i];
    g_tm.nv->last_written_lba = lba;
  }
  // The hook runs after the NV record is updated and before the port hears of the completion, so
  // at this point a write is recorded but not yet reported.
  if (g_tm.before_completion != nullptr) g_tm.before_completion();
  Complete(ext, srb, result == 0 ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
}

BOOLEAN NTAPI TmInterrupt(PVOID device_extension) {
  auto* ext = static_cast<TM_EXTENSION*>(device_extension);
  ULONG status = READ_REGISTER_ULONG(&ext->registers[kRegStatus]);
  if ((status & 1) == 0) return FALSE;
  // The result is saved before the acknowledgement. The write of 1 clears the done bit, which
  // lowers the level interrupt; left set, the interrupt would come again as soon as this routine
  // returned.
  ext->result = READ_REGISTER_ULONG(&ext->registers[kRegResult]);
  WRITE_REGISTER_ULONG(&ext->registers[kRegStatus], 1);
  ++ext->interrupts;
  StorPortIssueDpc(ext, &ext->completion_dpc, nullptr, nullptr);
  return TRUE;
}

// The message number is not needed, as the device signals message 0 alone and its status register
// tells whether a command is done.
BOOLEAN NTAPI TmMessageInterrupt(PVOID device_extension, ULONG) {
  return TmInterrupt(device_extension);
}

void CompleteQueueFull(TM_EXTENSION* ext, PSCSI_REQUEST_BLOCK srb) {
  if (srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
    auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    for (ULONG i = 0; i < ex->NumSrbExData; ++i) {
      ULONG offset = ex->SrbExDataOffset[i];
      if (offset >= sizeof(STORAGE_REQUEST_BLOCK) &&
          offset + sizeof(SRBEX_DATA_SCSI_CDB16) <= ex->SrbLength)
        reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(reinterpret_cast<UCHAR*>(ex) + offset)
            ->ScsiStatus = SCSISTAT_QUEUE_FULL;
    }
  } else {
    srb->ScsiStatus = SCSISTAT_QUEUE_FULL;
  }
  Complete(ext, srb, SRB_STATUS_ERROR);
}

// Sends the current command to the device: one descriptor per physically contiguous piece of
// its buffer. False when the buffer cannot be described.
bool Issue(TM_EXTENSION* ext, const TM_COMMAND& c) {
  auto* list = reinterpret_cast<ULONG*>(ext->list);
  ULONG count = 0, done = 0;
  // The device accepts no more than 64 descriptors either. An 8 KiB buffer that starts 0x200 into
  // a page, with no two pages adjoining, gives pieces of 3584, 4096 and 512 bytes.
  while (done < c.length && count < 64) {
    ULONG piece = 0;
    STOR_PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(ext, c.srb, c.data + done, &piece);
    if (pa.QuadPart == 0 || piece == 0) break;
    if (piece > c.length - done) piece = c.length - done;
    ULONG64 end = static_cast<ULONG64>(pa.QuadPart) + piece;
    if (end > g_tm.highest_data_address) g_tm.highest_data_address = end;
    list[4 * count + 0] = pa.u.LowPart;
    list[4 * count + 1] = static_cast<ULONG>(pa.u.HighPart);
    list[4 * count + 2] = piece;
    list[4 * count + 3] = 0;
    ++count;
    done += piece;
  }
  // Nothing has reached the registers yet, so a buffer with a missing address or more than 64
  // pieces leaves the device untouched.
  if (done != c.length) return false;
  WRITE_REGISTER_ULONG(&ext->registers[kRegListLow], static_cast<ULONG>(ext->list_physical));
  WRITE_REGISTER_ULONG(&ext->registers[kRegListHigh], static_cast<ULONG>(ext->list_physical >> 32));
  WRITE_REGISTER_ULONG(&ext->registers[kRegCount], count);
  WRITE_REGISTER_ULONG(&ext->registers[kRegLbaLow], static_cast<ULONG>(c.lba));
  WRITE_REGISTER_ULONG(&ext->registers[kRegLbaHigh], static_cast<ULONG>(c.lba >> 32));
  WRITE_REGISTER_ULONG(&ext->registers[kRegBlocks], c.blocks);
  WRITE_REGISTER_ULONG(&ext->registers[kRegOperation], c.write ? 2 : 1);
  // The doorbell comes last, since it starts the command. The device reads the other registers
  // after its delay, so they must stay as they are until it is done, which is why commands are
  // issued one at a time.
  WRITE_REGISTER_ULONG(&ext->registers[kRegDoorbell], 1);
  return true;
}

// The next waiting command becomes the current one (under the interrupt lock); false when none
// waits.
bool TakeWaiting(TM_EXTENSION* ext, TM_COMMAND* next) {
  if (ext->waiting_count == 0) return false;
  *next = ext->waiting[0];
  for (ULONG i = 1; i < ext->waiting_count; ++i) ext->waiting[i - 1] = ext->waiting[i];
  --ext->waiting_count;
  // Set under the same hold of the lock, so that TmReadWrite on another processor does not find
  // the device idle and start a second command.
  ext->current = next->srb;
  return true;
}

// Issues `c`, which is current; one that cannot be issued fails and the next goes instead.
void Run(TM_EXTENSION* ext, TM_COMMAND c) {
  while (!Issue(ext, c)) {
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(ext, InterruptLock, nullptr, &lock);
    ext->current = nullptr;
    // TakeWaiting overwrites c, so the failed SRB is kept aside and completed once the lock is
    // free.
    PSCSI_REQUEST_BLOCK failed = c.srb;
    bool more = TakeWaiting(ext, &c);
    StorPortReleaseSpinLock(ext, &lock);
    Complete(ext, failed, SRB_STATUS_ERROR);
    if (!more) return;
  }
}

BOOLEAN TmReadWrite(TM_EXTENSION* ext, PSCSI_REQUEST_BLOCK srb, const Request& r) {
  // Forced answers come before the request is checked, in the order busy, sense, queue full. A
  // read or write uses up one count and goes no further.
  if (g_tm.busy_answers > 0) {
    --g_tm.busy_answers;
    Complete(ext, srb, SRB_STATUS_BUSY);
    return TRUE;
  }
  if (g_tm.sense_answers > 0) {
    --g_tm.sense_answers;
    CompleteWithSense(ext, srb, g_tm.sense_key, g_tm.sense_asc, g_tm.sense_ascq);
    return TRUE;
  }
  if (g_tm.queue_full_answers > 0) {
    --g_tm.queue_full_answers;
    CompleteQueueFull(ext, srb);
    return TRUE;
  }
  bool sixteen = r.cdb[0] == SCSIOP_READ16 || r.cdb[0] == SCSIOP_WRITE16;
  TM_COMMAND c = {};
  c.srb = srb;
  for (int i = 2; i < (sixteen ? 10 : 6); ++i) c.lba = c.lba << 8 | r.cdb[i];
  c.blocks =
      sixteen
          ? (ULONG(r.cdb[10]) << 24 | ULONG(r.cdb[11]) << 16 | ULONG(r.cdb[12]) << 8 | r.cdb[13])
          : (ULONG(r.cdb[7]) << 8 | r.cdb[8]);
  c.data = r.data;
  c.length = r.length;
  c.write = r.cdb[0] == SCSIOP_WRITE || r.cdb[0] == SCSIOP_WRITE16;
  // The buffer must match the block count exactly: 8 blocks need 4096 bytes. On a disk of 2048
  // blocks, 8 blocks at LBA 2040 pass, as they end at the last block, and at 2041 they are
  // refused.
  if (ULONG64(c.blocks) * 512 != r.length || c.lba + c.blocks > Capacity(ext)) {
    Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
    return TRUE;
  }
  // The limit counts the current command too. With a limit of 4, one current and two waiting make
  // held 3, so the next is taken; one more finds held 4 and gets QUEUE FULL. A limit of 0 allows
  // no queue and answers BUSY instead. The waiting list thus stays below TM_QUEUE_MAX entries.
  ULONG limit = g_tm.queue_limit < TM_QUEUE_MAX ? g_tm.queue_limit : TM_QUEUE_MAX;
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(ext, InterruptLock, nullptr, &lock);
  bool idle = ext->current == nullptr;
  ULONG held = (idle ? 0 : 1) + ext->waiting_count;
  bool taken = idle || held < limit;
  if (idle) {
    ext->current = srb;
  } else if (taken) {
    ext->waiting[ext->waiting_count++] = c;
  }
  if (taken && held + 1 > g_tm.most_held) g_tm.most_held = held + 1;
  StorPortReleaseSpinLock(ext, &lock);
  if (!taken && limit != 0) {
    ++g_tm.queue_full_sent;
    CompleteQueueFull(ext, srb);
  } else if (!taken) {
    Complete(ext, srb, SRB_STATUS_BUSY);  // one command at a time
  } else if (idle) {
    Run(ext, c);
  }
  return TRUE;
}

BOOLEAN NTAPI TmBuildIo(PVOID device_extension, PSCSI_REQUEST_BLOCK srb) {
  // TRUE sends the SRB on to TmStartIo although it was completed here, so with the switch set a
  // request is completed twice.
  if (g_tm.buildio_misuse > 0) {
    --g_tm.buildio_misuse;
    Complete(static_cast<TM_EXTENSION*>(device_extension), srb, SRB_STATUS_SUCCESS);
  }
  return TRUE;
}

BOOLEAN TmStartIoBody(TM_EXTENSION* ext, PSCSI_REQUEST_BLOCK srb);

BOOLEAN NTAPI TmStartIo(PVOID device_extension, PSCSI_REQUEST_BLOCK srb) {
  auto* ext = static_cast<TM_EXTENSION*>(device_extension);
  __atomic_store_n(&g_tm.in_startio, 1, __ATOMIC_SEQ_CST);
  if (g_tm.startio_spin_ms != 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_tm.startio_spin_ms);
    // The clock moves meanwhile, so that what falls due can run on the other processors.
    while (std::chrono::steady_clock::now() < until) StorPortStallExecution(10);
  }
  BOOLEAN result = TmStartIoBody(ext, srb);
  __atomic_store_n(&g_tm.in_startio, 0, __ATOMIC_SEQ_CST);
  return result;
}

// Answers the request or, for a read or write, may leave it current or waiting. The return value
// is TRUE on every path, because a refusal is told by the SRB status.
BOOLEAN TmStartIoBody(TM_EXTENSION* ext, PSCSI_REQUEST_BLOCK srb) {
  ++g_tm.starts;
  Request r = Decode(srb);
  if (r.function == SRB_FUNCTION_IO_CONTROL) {
    // Control code 1 of "KXTESTMP" reverses the bytes after the header and answers 7.
    auto* header = reinterpret_cast<PSRB_IO_CONTROL>(r.data);
    // The order of the tests matters: the header is read only once the buffer is known to hold it,
    // and by then the subtraction in the last test cannot wrap below zero.
    if (r.data == nullptr || r.length < sizeof(SRB_IO_CONTROL) ||
        std::memcmp(header->Signature, "KXTESTMP", 8) != 0 || header->ControlCode != 1 ||
        header->Length > r.length - sizeof(SRB_IO_CONTROL)) {
      Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
      return TRUE;
    }
    UCHAR* body = r.data + sizeof(SRB_IO_CONTROL);
    // Swaps from both ends: 1 2 3 4 5 becomes 5 4 3 2 1, and the middle byte of an odd length
    // stays put.
    for (ULONG i = 0; i < header->Length / 2; ++i) {
      UCHAR t = body[i];
      body[i] = body[header->Length - 1 - i];
      body[header->Length - 1 - i] = t;
    }
    header->ReturnCode = 7;
    Complete(ext, srb, SRB_STATUS_SUCCESS);
    return TRUE;
  }
  if (r.function == SRB_FUNCTION_ABORT_COMMAND) {
    ++g_tm.aborts;
    void* target = srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK
                       ? static_cast<void*>(reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb)->NextSrb)
                       : static_cast<void*>(srb->NextSrb);
    PSCSI_REQUEST_BLOCK aborted = nullptr;
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(ext, InterruptLock, nullptr, &lock);
    // Taking the target out of current or the waiting list under the lock leaves the DPC without
    // it, so it is completed once, from here. The list is searched only when the current command
    // was not the target.
    if (g_tm.abort_ends_command && target != nullptr && target == ext->current) {
      aborted = ext->current;
      ext->current = nullptr;
    }
    for (ULONG i = 0; g_tm.abort_ends_command && aborted == nullptr && i < ext->waiting_count;
         ++i) {
      if (ext->waiting[i].srb != target) continue;
      aborted = ext->waiting[i].srb;
      for (ULONG j = i + 1; j < ext->waiting_count; ++j) ext->waiting[j - 1] = ext->waiting[j];
      --ext->waiting_count;
    }
    StorPortReleaseSpinLock(ext, &lock);
    if (aborted != nullptr) Complete(ext, aborted, SRB_STATUS_ABORTED);
    // With the switch off, or with a target that is no longer held, the abort itself fails.
    Complete(ext, srb, aborted != nullptr ? SRB_STATUS_SUCCESS : SRB_STATUS_ABORT_FAILED);
    return TRUE;
  }
  if (r.function != SRB_FUNCTION_EXECUTE_SCSI) {
    Complete(ext, srb,
             r.function == SRB_FUNCTION_POWER || r.function == SRB_FUNCTION_PNP ||
                     r.function == SRB_FUNCTION_SHUTDOWN || r.function == SRB_FUNCTION_FLUSH
                 ? SRB_STATUS_SUCCESS
                 : SRB_STATUS_INVALID_REQUEST);
    return TRUE;
  }
  if (r.path != 0 || r.target != 0 || r.lun != 0) {
    Complete(ext, srb, SRB_STATUS_NO_DEVICE);
    return TRUE;
  }
  if (r.cdb == nullptr) {
    Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
    return TRUE;
  }
  switch (r.cdb[0]) {
    case SCSIOP_INQUIRY: {
      if (r.cdb[1] & 1) {  // VPD: the list of pages and the serial number
        std::memset(r.data, 0, r.length);
        static const char kSerial[] = "  FAKE0001";
        // Byte 3 is the length after the 4-byte header: 2 page codes make a reply of 6 bytes, and
        // the 10 characters of the serial number one of 14.
        if (r.length >= 6 && r.cdb[2] == VPD_SUPPORTED_PAGES) {
          r.data[3] = 2;
          r.data[4] = VPD_SUPPORTED_PAGES;
          r.data[5] = VPD_SERIAL_NUMBER;
          SetLength(srb, 6);
          Complete(ext, srb, SRB_STATUS_SUCCESS);
        } else if (r.length >= 4 + sizeof(kSerial) - 1 && r.cdb[2] == VPD_SERIAL_NUMBER) {
          r.data[1] = VPD_SERIAL_NUMBER;
          r.data[3] = sizeof(kSerial) - 1;
          std::memcpy(r.data + 4, kSerial, sizeof(kSerial) - 1);
          SetLength(srb, 4 + sizeof(kSerial) - 1);
          Complete(ext, srb, SRB_STATUS_SUCCESS);
        } else {
          Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
        }
        return TRUE;
      }
      INQUIRYDATA data = {};
      data.DeviceType = DIRECT_ACCESS_DEVICE;
      data.Versions = 5;
      data.ResponseDataFormat = 2;
      // This field counts the bytes after itself, and it sits at offset 4, hence the size less 5.
      // A caller with a shorter buffer gets the front part and its length.
      data.AdditionalLength = sizeof(data) - 5;
      data.Flags7 = 0x02;
      std::memcpy(data.VendorId, "KXTEST  ", 8);
      std::memcpy(data.ProductId, "FAKE DISK       ", 16);
      std::memcpy(data.ProductRevisionLevel, "0001", 4);
      ULONG n = r.length < sizeof(data) ? r.length : sizeof(data);
      std::memcpy(r.data, &data, n);
      SetLength(srb, n);
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    }
    case SCSIOP_REPORT_LUNS:
      if (r.length < 16) {
        Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
        return TRUE;
      }
      std::memset(r.data, 0, 16);
      // The list length of 8 bytes stands for one entry, and its 8 zero bytes are LUN 0, so the
      // reply is 16 bytes long.
      Put32(r.data, 8);
      SetLength(srb, 16);
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    case SCSIOP_READ_CAPACITY:
      if (r.length < 8) {
        Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
        return TRUE;
      }
      // SCSI reports the address of the last block, not the count: 2048 blocks give 2047.
      Put32(r.data, static_cast<ULONG>(Capacity(ext) - 1));
      Put32(r.data + 4, 512);
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    case SCSIOP_SERVICE_ACTION_IN16: {
      if (r.length < 12) {
        Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
        return TRUE;
      }
      ULONG64 last = Capacity(ext) - 1;
      std::memset(r.data, 0, r.length);
      Put32(r.data, static_cast<ULONG>(last >> 32));
      Put32(r.data + 4, static_cast<ULONG>(last));
      Put32(r.data + 8, 512);
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    }
    case SCSIOP_MODE_SENSE:
      if (r.length < 4) {
        Complete(ext, srb, SRB_STATUS_ERROR);
        return TRUE;
      }
      std::memset(r.data, 0, r.length);
      // The mode data length leaves out its own byte, so a bare 4-byte header says 3. With the
      // caching page, 2 + 18 bytes, the reply is 24 bytes and says 23.
      r.data[0] = 3;
      if (r.length >= 24 &&
          ((r.cdb[2] & 0x3F) == MODE_PAGE_CACHING || (r.cdb[2] & 0x3F) == MODE_SENSE_RETURN_ALL)) {
        r.data[0] = 23;
        r.data[4] = MODE_PAGE_CACHING;
        r.data[5] = 0x12;
        r.data[6] = 0x04;  // write cache enabled
        SetLength(srb, 24);
      } else {
        SetLength(srb, 4);
      }
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
      Complete(ext, srb, SRB_STATUS_SUCCESS);
      return TRUE;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
      return TmReadWrite(ext, srb, r);
    default:
      Complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
      return TRUE;
  }
}

ULONG NTAPI TmFindAdapter(PVOID device_extension, PVOID, PVOID, PCHAR,
                          PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
  auto* ext = static_cast<TM_EXTENSION*>(device_extension);
  g_tm.dump_data_seen = config->MiniportDumpData;
  g_tm.dump_region_seen = config->DumpRegion;
  config->RequestedDumpBufferSize = g_tm.dump_buffer_request;
  UCHAR pci[64];
  if (StorPortGetBusData(ext, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber, pci,
                         sizeof(pci)) != sizeof(pci)) {
    return SP_RETURN_NOT_FOUND;
  }
  // The vendor ID is little-endian in bytes 0 and 1. NOT_FOUND means that no such device is here,
  // while ERROR below means the right vendor but a device that cannot be used.
  if ((pci[0] | pci[1] << 8) != 0xFA4E) return SP_RETURN_NOT_FOUND;
  if (config->NumberOfAccessRanges < 1 || (*config->AccessRanges)[0].RangeLength < 0x40)
    return SP_RETURN_ERROR;
  ext->registers = static_cast<volatile ULONG*>(StorPortGetDeviceBase(
      ext, config->AdapterInterfaceType, config->SystemIoBusNumber,
      (*config->AccessRanges)[0].RangeStart, (*config->AccessRanges)[0].RangeLength, FALSE));
  if (ext->registers == nullptr || READ_REGISTER_ULONG(&ext->registers[kRegId]) != 0x4B584644)
    return SP_RETURN_ERROR;
  if (g_tm.dma64) config->Dma64BitAddresses |= SCSI_DMA64_MINIPORT_SUPPORTED;
  // Issue writes its descriptors here, up to 64 of 16 bytes, or 1024 bytes. The memory stays put,
  // so its physical address is looked up once.
  ext->list = static_cast<UCHAR*>(StorPortGetUncachedExtension(ext, config, 4096));
  if (ext->list == nullptr) return SP_RETURN_ERROR;
  ULONG length = 0;
  ext->list_physical =
      static_cast<ULONG64>(StorPortGetPhysicalAddress(ext, nullptr, ext->list, &length).QuadPart);
  config->MaximumTransferLength = 64 * 1024;
  config->NumberOfPhysicalBreaks = 16;
  config->NumberOfBuses = 1;
  config->MaximumNumberOfTargets = 1;
  config->MaximumNumberOfLogicalUnits = 1;
  config->ScatterGather = TRUE;
  // Full duplex lets TmStartIo run beside the interrupt routine, which is why the shared fields
  // need the interrupt lock.
  config->SynchronizationModel = StorSynchronizeFullDuplex;
  config->HwMSInterruptRoutine = TmMessageInterrupt;
  config->InterruptSynchronizationMode = InterruptSynchronizeAll;
  // The DPC must be set up before TmInitialize enables the device's interrupt, as TmInterrupt
  // queues it.
  StorPortInitializeDpc(ext, &ext->completion_dpc, TmCompletionDpc);
  return SP_RETURN_FOUND;
}

BOOLEAN NTAPI TmInitialize(PVOID device_extension) {
  auto* ext = static_cast<TM_EXTENSION*>(device_extension);
  BOOLEAN existed = FALSE;
  g_tm.nv = static_cast<TM_NV_RECORD*>(KxNvMemory("testminiport", sizeof(TM_NV_RECORD), &existed));
  if (g_tm.nv != nullptr) {
    // The magic marks a record already set up. NV memory without it is cleared; later starts keep
    // last_written_lba and count boots on.
    if (g_tm.nv->magic != TM_NV_MAGIC) {
      std::memset(g_tm.nv, 0, sizeof(*g_tm.nv));
      g_tm.nv->magic = TM_NV_MAGIC;
    }
    ++g_tm.nv->boots;
  }
  if (g_tm.initialize_takes_interrupt_lock) {
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(ext, InterruptLock, nullptr, &lock);
    StorPortReleaseSpinLock(ext, &lock);
  }
  WRITE_REGISTER_ULONG(&ext->registers[kRegControl], 1);
  DbgPrint("%s:%d: adapter up, %I64u blocks\n", "TmInitialize", 1, Capacity(ext));
  return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS NTAPI TmAdapterControl(PVOID device_extension,
                                                   SCSI_ADAPTER_CONTROL_TYPE type,
                                                   PVOID parameters) {
  auto* ext = static_cast<TM_EXTENSION*>(device_extension);
  switch (type) {
    case ScsiQuerySupportedControlTypes: {
      auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
      for (ULONG i = 0; i < list->MaxControlType && i < 3; ++i) list->SupportedTypeList[i] = TRUE;
      return ScsiAdapterControlSuccess;
    }
    case ScsiStopAdapter:
      ++g_tm.stops;
      WRITE_REGISTER_ULONG(&ext->registers[kRegControl], 0);
      return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
      WRITE_REGISTER_ULONG(&ext->registers[kRegControl], 1);
      return ScsiAdapterControlSuccess;
    default:
      return ScsiAdapterControlUnsuccessful;
  }
}

BOOLEAN NTAPI TmResetBus(PVOID device_extension, ULONG) {
  auto* ext = static_cast<TM_EXTENSION*>(device_extension);
  ++g_tm.bus_resets;
  if (!g_tm.reset_ends_command) return TRUE;
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(ext, InterruptLock, nullptr, &lock);
  PSCSI_REQUEST_BLOCK srb = ext->current;
  ext->current = nullptr;
  TM_COMMAND waiting[TM_QUEUE_MAX];
  ULONG count = ext->waiting_count;
  // The list is copied because a new command may use ext->waiting as soon as the lock is free, and
  // the completions happen after the release.
  for (ULONG i = 0; i < count; ++i) waiting[i] = ext->waiting[i];
  ext->waiting_count = 0;
  StorPortReleaseSpinLock(ext, &lock);
  if (srb != nullptr) Complete(ext, srb, SRB_STATUS_BUS_RESET);
  for (ULONG i = 0; i < count; ++i) Complete(ext, waiting[i].srb, SRB_STATUS_BUS_RESET);
  StorPortNotification(ResetDetected, ext, 0);
  return TRUE;
}

}  // namespace

VOID NTAPI TmTimer(PVOID device_extension) {
  __atomic_add_fetch(&g_tm.timer_calls, 1, __ATOMIC_SEQ_CST);
  // The overlap is counted before the StartIo lock is taken below, since waiting for that lock
  // would let TmStartIo finish first.
  if (__atomic_load_n(&g_tm.in_startio, __ATOMIC_SEQ_CST) != 0)
    __atomic_add_fetch(&g_tm.timer_beside_startio, 1, __ATOMIC_SEQ_CST);
  if (g_tm.timer_takes_startio_lock) {
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(device_extension, StartIoLock, nullptr, &lock);
    StorPortReleaseSpinLock(device_extension, &lock);
  }
}

namespace {

ULONG Register(PVOID a, PVOID b, ULONG srb_types) {
  HW_INITIALIZATION_DATA data;
  std::memset(&data, 0, sizeof(data));
  data.HwInitializationDataSize = sizeof(data);
  data.AdapterInterfaceType = PCIBus;
  data.HwInitialize = TmInitialize;
  data.HwStartIo = TmStartIo;
  data.HwBuildIo = TmBuildIo;
  data.HwInterrupt = TmInterrupt;
  data.HwFindAdapter = TmFindAdapter;
  data.HwResetBus = TmResetBus;
  data.HwAdapterControl = TmAdapterControl;
  data.DeviceExtensionSize = sizeof(TM_EXTENSION);
  data.SrbExtensionSize = 64;
  data.SpecificLuExtensionSize = 8;
  data.NumberOfAccessRanges = 1;
  data.MapBuffers = TRUE;
  data.NeedPhysicalAddresses = TRUE;
  data.TaggedQueuing = TRUE;
  data.AutoRequestSense = TRUE;
  data.MultipleRequestPerLu = TRUE;
  // This flag picks the SRB layout the port sends: the extended one from TmDriverEntry, the old
  // one from TmDriverEntryLegacy. Decode takes both.
  data.SrbTypeFlags = srb_types;
  return StorPortInitialize(a, b, &data, nullptr);
}

}  // namespace

extern "C" ULONG NTAPI TmDriverEntry(PVOID driver_object, PVOID registry_path) {
  return Register(driver_object, registry_path, SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK);
}

extern "C" ULONG NTAPI TmDriverEntryLegacy(PVOID driver_object, PVOID registry_path) {
  return Register(driver_object, registry_path, 0);
}
