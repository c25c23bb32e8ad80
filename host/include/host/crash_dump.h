// What Windows does when it writes a crash dump. At boot the crash-dump driver asks the boot
// unit's adapter for its dump pointers (SRB_FUNCTION_DUMP_POINTERS), and the port has set the
// adapter's dump buffer aside. At the crash the system stops where it is; a second copy of the
// miniport (a separate load of the image, with globals of its own) is started with
// DriverEntry(NULL, NULL) and offered the boot controller alone, with the handover in its port
// configuration. Its requests are then sent one at a time and polled on the one thread that
// still runs: HwStartIo, then HwInterrupt and the machine's next event until the request
// completes. A request answered BUSY is sent again a little later.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/computer.h"
#include "host/driver_image.h"

namespace host {

class CrashDump : public platform::PortHooks {
 public:
  // `image` must be a load of the driver other than the running one (a copy of its file, see
  // SharedObjectDriverImage::Copy), so that the dump instance starts with globals of its own.
  CrashDump(Computer& computer, std::shared_ptr<DriverImage> image);
  ~CrashDump() override;

  // While the system runs: the dump pointers of the adapter behind `boot`.
  bool Prepare(const Unit& boot, std::string* error);
  // The crash: the system stops, the dump instance is loaded and finds the boot controller.
  bool Start(std::string* error);
  // Polled requests to a unit of the dump instance (split by its maximum transfer length).
  ScsiResult Write(Address unit, uint64_t lba, uint32_t blocks, uint32_t block_size,
                   const void* data);
  ScsiResult Read(Address unit, uint64_t lba, uint32_t blocks, uint32_t block_size, void* data);
  ScsiResult Flush(Address unit);

  platform::Adapter* adapter() const { return adapter_; }
  const std::vector<uint8_t>& dump_pointers() const { return pointers_; }
  uint32_t busy_answers() const { return busy_answers_; }

  // platform::PortHooks
  void RequestCompleted(platform::Adapter& adapter, SCSI_REQUEST_BLOCK* srb) override;
  void BusChanged(platform::Adapter&, uint8_t) override {}
  void ResetDetected(platform::Adapter&) override {}
  void QueueStateChanged(platform::Adapter&) override {}

 private:
  ScsiResult Transfer(Address unit, bool write, uint64_t lba, uint32_t blocks, uint32_t block_size,
                      uint8_t* data);
  ScsiResult Run(Address unit, const std::vector<uint8_t>& cdb, uint32_t flags, uint8_t* data,
                 uint32_t length);
  ScsiResult RunOnce(Address unit, const std::vector<uint8_t>& cdb, uint32_t flags, uint8_t* data,
                     uint32_t length);

  Computer& computer_;
  std::shared_ptr<DriverImage> image_;
  platform::Adapter* boot_ = nullptr;
  platform::Adapter* adapter_ = nullptr;
  platform::Platform* platform_ = nullptr;  // the one the adapter was added to
  std::vector<uint8_t> pointers_;
  void* private_data_ = nullptr;
  SCSI_REQUEST_BLOCK* waiting_ = nullptr;
  uint32_t completions_ = 0;
  uint32_t busy_answers_ = 0;
};

}  // namespace host
