/*
 * Runs a second instance of a storage driver against a stopped machine, much as a crash dump does,
 * and sends it plain SCSI commands. Prepare has to come first, while the system still runs,
 * because it asks the live adapter for its dump data; Start then stops the system, loads the dump
 * image and brings up its adapter. Read, Write and Flush work only after that. They end in Run,
 * which repeats busy requests, and RunOnce, which issues one request and polls for it. RunOnce and
 * RequestCompleted meet through waiting_ and completions_, so one request is outstanding at a
 * time.
 */
#include "host/crash_dump.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// One buffer holds the request block, then 16 bytes for the address, then the CDB block; the
// offsets stored in the request block are these two constants.
constexpr size_t kAddressAt = sizeof(STORAGE_REQUEST_BLOCK);
constexpr size_t kDataAt = kAddressAt + 16;
constexpr Nanoseconds kSecond = 1'000'000'000ull;
// Windows gives a dump request a generous time; the dump instance starts its core first.
constexpr Nanoseconds kRequestTime = 120 * kSecond;
// 400 tries with 50 ms after each busy answer give up after about 20 seconds of waiting, not
// counting the time the requests themselves take.
constexpr uint32_t kBusyTries = 400;
constexpr Nanoseconds kBusyWait = 50'000'000ull;
// The dump stack writes in pieces of at most this much.
constexpr uint32_t kLargestPiece = 64 * 1024;

// Most significant byte first, as SCSI wants it: 0x01020304 is stored as 01 02 03 04.
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

CrashDump::CrashDump(Computer& computer, std::shared_ptr<DriverImage> image)
    : computer_(computer), image_(std::move(image)) {}

// The address comparison tells whether the computer still has the platform that Start used; with
// another one in its place adapter_ would point to an adapter that is gone.
CrashDump::~CrashDump() {
  // The adapter goes with the platform it was added to; while that still runs, its
  // notifications must not reach this object any more.
  if (adapter_ != nullptr && computer_.running() && &computer_.platform() == platform_)
    adapter_->hooks = nullptr;
}

// Sends the dump-pointers request to the running adapter and keeps the private data it returns.
// Start hands on both that data and the adapter's dump buffer, so a missing buffer is an error
// here already.
bool CrashDump::Prepare(const Unit& boot, std::string* error) {
  boot_ = computer_.platform().adapters()[boot.info().adapter].get();
  pointers_.assign(sizeof(MINIPORT_DUMP_POINTERS), 0);
  // Shared with the completion callback, which may still run after the 30 second wait has ended
  // and this frame is gone. The value -1 marks a request without an answer, since a real SRB
  // status is never negative.
  auto status = std::make_shared<int>(-1);
  Request r;
  r.function = SRB_FUNCTION_DUMP_POINTERS;
  r.address = boot.info().address;
  r.flags = SRB_FLAGS_DATA_IN;
  r.data = pointers_.data();
  r.length = static_cast<uint32_t>(pointers_.size());
  r.done = [status](const ScsiResult& result) { *status = result.srb_status; };
  computer_.port().Submit(boot_, std::move(r));
  if (!computer_.RunUntil([status] { return *status >= 0; }, 30 * kSecond) ||
      SRB_STATUS(*status) != SRB_STATUS_SUCCESS) {
    if (error != nullptr) *error = "no dump pointers: SRB status " + std::to_string(*status);
    return false;
  }
  MINIPORT_DUMP_POINTERS answer;
  std::memcpy(&answer, pointers_.data(), sizeof(answer));
  private_data_ = answer.MiniportPrivateDumpData;
  if (boot_->dump_buffer.VirtualBase == nullptr) {
    if (error != nullptr) *error = "the adapter asked for no dump buffer";
    return false;
  }
  return true;
}

// The order matters: the system is stopped before the dump image is loaded, and the handover data
// is in place before find-adapter and HwInitialize run. Each failure ends the sequence where it
// stands; the system is not started again here.
bool CrashDump::Start(std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (boot_ == nullptr) return fail("not prepared");
  platform::Platform& platform = computer_.platform();
  if (!platform.StopForDump()) return fail("the system cannot be stopped for the dump");
  std::string why;
  PDRIVER_INITIALIZE entry = image_->Load(&why);
  if (entry == nullptr) return fail("dump image: " + why);
  ULONG status = platform.CallDriverEntry(entry, true);
  // A success status alone is not enough: without the initialization data that the entry point
  // should have registered there is nothing to build an adapter from.
  if (!NT_SUCCESS(static_cast<NTSTATUS>(status)) || platform.InitData() == nullptr)
    return fail("dump DriverEntry returned " + std::to_string(status));
  platform.SetDumpHandover(private_data_, boot_->dump_buffer);
  adapter_ = platform.AddDumpAdapter(boot_);
  // Kept for the destructor, which compares it with the computer's current platform before it
  // touches adapter_.
  platform_ = &platform;
  adapter_->hooks = this;
  if (platform.FindAdapter(adapter_) != SP_RETURN_FOUND) return fail("dump find-adapter failed");
  if (!platform.Initialize(adapter_)) return fail("dump HwInitialize failed");
  return true;
}

// Called through the adapter's hooks when the driver completes a request. Only the request in
// waiting_ counts; anything else is reported as a fault and leaves the counter alone, so it cannot
// end the wait in RunOnce.
void CrashDump::RequestCompleted(platform::Adapter& adapter, SCSI_REQUEST_BLOCK* srb) {
  if (&adapter != adapter_ || srb != waiting_) {
    computer_.platform().ReportFault("dump: RequestComplete of a request not outstanding");
    return;
  }
  ++completions_;
}

// Builds one request with its address, CDB, sense buffer and driver extension in local memory,
// issues it and polls until it completes or the time is up. Everything the caller needs is copied
// into the result, because these buffers end with the call.
ScsiResult CrashDump::RunOnce(Address unit, const std::vector<uint8_t>& cdb, uint32_t flags,
                              uint8_t* data, uint32_t length) {
  platform::Platform& platform = computer_.platform();
  sim::PhysicalMemory& memory = platform.machine().memory();
  // The 16 spare bytes leave room to round the start up to a multiple of 16: an address ending in
  // 0x8 becomes 0x17 after adding 15, and 0x10 once the low four bits are cleared. The extension
  // below is aligned the same way.
  std::vector<uint8_t> storage(kDataAt + sizeof(SRBEX_DATA_SCSI_CDB16) + 16, 0);
  auto* srb = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(
      (reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t(15));
  auto* base = reinterpret_cast<uint8_t*>(srb);
  uint8_t sense[255] = {};
  std::vector<uint8_t> extension(adapter_->config.SrbExtensionSize + 16, 0);
  void* ext = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(extension.data()) + 15) &
                                      ~uintptr_t(15));
  srb->Length = sizeof(STORAGE_REQUEST_BLOCK_HEADER);
  srb->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
  srb->Signature = SRB_SIGNATURE;
  srb->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
  srb->SrbLength = static_cast<ULONG>(kDataAt + sizeof(SRBEX_DATA_SCSI_CDB16));
  // In this extended form the Function field only says that the block is a storage request block;
  // the operation itself stands here.
  srb->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
  srb->SrbFlags = flags;
  srb->TimeOutValue = static_cast<ULONG>(kRequestTime / kSecond);
  srb->AddressOffset = kAddressAt;
  srb->NumSrbExData = 1;
  srb->SrbExDataOffset[0] = kDataAt;
  srb->DataTransferLength = length;
  srb->DataBuffer = data;
  srb->MiniportContext = adapter_->config.SrbExtensionSize != 0 ? ext : nullptr;
  srb->SrbStatus = SRB_STATUS_PENDING;
  auto* address = reinterpret_cast<STOR_ADDR_BTL8*>(base + kAddressAt);
  address->Type = STOR_ADDRESS_TYPE_BTL8;
  address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
  address->Path = unit.path;
  address->Target = unit.target;
  address->Lun = unit.lun;
  auto* block = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(base + kDataAt);
  block->Type = SrbExDataTypeScsiCdb16;
  block->Length = SRBEX_DATA_SCSI_CDB16_LENGTH;
  // Longer CDBs are cut to the 16 bytes the block can hold; shorter ones, such as the 10 bytes
  // from Flush, keep their own length.
  block->CdbLength = static_cast<UCHAR>(std::min<size_t>(cdb.size(), 16));
  std::memcpy(block->Cdb, cdb.data(), block->CdbLength);
  block->SenseInfoBuffer = sense;
  block->SenseInfoBufferLength = sizeof(sense);

  const bool dma32 = adapter_->Dma32();
  // Zero stands for no mapping, and the unmapping after the wait relies on it. A request without
  // data or without an extension maps nothing for that part.
  uint64_t data_mapping = 0, extension_mapping = 0;
  if (data != nullptr && length != 0) data_mapping = memory.MapPages(data, length, dma32);
  if (srb->MiniportContext != nullptr)
    extension_mapping = memory.MapContiguous(ext, adapter_->config.SrbExtensionSize, dma32);

  auto* request = reinterpret_cast<SCSI_REQUEST_BLOCK*>(srb);
  // Both this and the old count must be set before the driver sees the request, since it may
  // complete it inside BuildIo or StartIo.
  waiting_ = request;
  const uint32_t before = completions_;
  // A false return from BuildIo means, as in Storport, that the driver has already completed the
  // request, so StartIo must not see it.
  if (platform.BuildIo(adapter_, request)) platform.StartIo(adapter_, request);
  const Nanoseconds deadline = platform.Now() + kRequestTime;
  // Interrupts are off: the dump stack calls the interrupt routine itself, between the
  // machine's events (device progress, the dump instance's timer and DPCs).
  while (completions_ == before && platform.Now() < deadline && !platform.PoweredOff()) {
    platform.PollInterrupt(adapter_);
    // Leaves at once when the interrupt routine completed the request, without running a further
    // machine event.
    if (completions_ != before) break;
    if (!platform.RunOne(deadline)) break;
  }
  // From here on a late completion no longer matches and RequestCompleted reports it as a fault.
  waiting_ = nullptr;
  if (data_mapping != 0) memory.Unmap(data, data_mapping);
  if (extension_mapping != 0) memory.Unmap(ext, extension_mapping);

  ScsiResult result;
  // An unchanged count covers every way out without a completion: the deadline, a power-off or a
  // machine with no more events. All are given as a timeout.
  if (completions_ == before) {
    result.srb_status = SRB_STATUS_TIMEOUT;
    return result;
  }
  result.srb_status = srb->SrbStatus;
  result.scsi_status = block->ScsiStatus;
  result.transferred = srb->DataTransferLength;
  // The driver may have rewritten the sense length, so it is limited to the real size of the
  // buffer.
  result.sense.assign(sense, sense + std::min<size_t>(block->SenseInfoBufferLength, sizeof(sense)));
  return result;
}

// Repeats a request for as long as the driver answers busy, letting the machine run for 50 ms
// between tries. Any other status, good or bad, is returned at once; after the last try the busy
// result itself goes back.
ScsiResult CrashDump::Run(Address unit, const std::vector<uint8_t>& cdb, uint32_t flags,
                          uint8_t* data, uint32_t length) {
  ScsiResult result;
  for (uint32_t tries = 0; tries < kBusyTries; ++tries) {
    result = RunOnce(unit, cdb, flags, data, length);
    if (SRB_STATUS(result.srb_status) != SRB_STATUS_BUSY) return result;
    ++busy_answers_;
    result.busy_retries = tries + 1;
    computer_.platform().RunFor(kBusyWait);
  }
  return result;
}

// Splits a transfer into pieces the adapter accepts. With a 1 MiB adapter limit and 512-byte
// blocks a piece is 65536 / 512 = 128 blocks, so 300 blocks go as 128, 128 and 44.
ScsiResult CrashDump::Transfer(Address unit, bool write, uint64_t lba, uint32_t blocks,
                               uint32_t block_size, uint8_t* data) {
  uint32_t largest = std::min<uint32_t>(adapter_->config.MaximumTransferLength, kLargestPiece);
  // At least one block per command, or a block size above the limit would give 0 and the loop
  // would never advance.
  uint32_t per = std::max<uint32_t>(1, largest / block_size);
  ScsiResult result;
  // The answer for zero blocks, where the loop sends no command.
  result.srb_status = SRB_STATUS_SUCCESS;
  for (uint32_t done = 0; done < blocks;) {
    uint32_t n = std::min(per, blocks - done);
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    PutBe64(&cdb[2], lba + done);
    PutBe32(&cdb[10], n);
    result = Run(unit, cdb, write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN,
                 data + static_cast<size_t>(done) * block_size, n * block_size);
    // Stops at the first failing piece; the pieces before it have already been transferred.
    if (!result.ok()) return result;
    done += n;
  }
  return result;
}

ScsiResult CrashDump::Write(Address unit, uint64_t lba, uint32_t blocks, uint32_t block_size,
                            const void* data) {
  // The cast only lets both directions share Transfer; with write set the data is sent with
  // SRB_FLAGS_DATA_OUT.
  return Transfer(unit, true, lba, blocks, block_size,
                  const_cast<uint8_t*>(static_cast<const uint8_t*>(data)));
}

ScsiResult CrashDump::Read(Address unit, uint64_t lba, uint32_t blocks, uint32_t block_size,
                           void* data) {
  return Transfer(unit, false, lba, blocks, block_size, static_cast<uint8_t*>(data));
}

ScsiResult CrashDump::Flush(Address unit) {
  // A start block and a count of zero in this 10-byte command mean the whole medium.
  return Run(unit, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0},
             SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
}

}  // namespace host
