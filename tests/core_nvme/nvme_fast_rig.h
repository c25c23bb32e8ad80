// NVMe arrays on the core fixture, driven through the fast path's entry as HwBuildIo drives
// it: requests of their own (counted atomically), a bus that completes inline or from worker
// threads in random order, a flat reference copy of each array, and the layout model of
// tests/core_io to check the member images.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "io_fixture.h"

namespace nvmetest {

struct FastRequest {
    alignas(16) uint8_t block[2048];
    KX_IOC* ioc = nullptr;
    std::unique_ptr<kxtest::HostData> data;
    std::atomic<uint32_t> completions{0};
    std::atomic<uint32_t> status{0};
};

// The bus's start routine (KX_OS_SERVICES.BusStartIo[0]).
void FastBusStartIo(KX_IOC* ioc);

// The bus of the fast path's tests. With workers, every transfer is completed by one of them
// in random order; without, inside the start routine.
class FastBus {
  public:
    explicit FastBus(kxtest::CoreFixture& fx, uint32_t workers = 0, uint32_t seed = 1);
    ~FastBus();
    void Stop();
    std::atomic<uint64_t> transfers{0};
    // Under the disk lock: the disk of every transfer, and a hook run after each one.
    std::vector<uint16_t> devices;
    std::function<void(KX_IOC*)> afterTransfer;

  private:
    friend void FastBusStartIo(KX_IOC* ioc);
    void Start(KX_IOC* ioc);
    void Transfer(KX_IOC* ioc);
    void Work(uint32_t seed);

    kxtest::CoreFixture& fx_;
    std::mutex diskLock_;
    std::mutex queueLock_;
    std::condition_variable wake_;
    std::deque<KX_IOC*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

class NvmeTest : public iotest::IoTest {
  protected:
    NvmeTest(uint32_t nvmeIocs = 700, uint32_t workers = 0, uint32_t nvmeBuffers = 600);
    ~NvmeTest() override;

    // The array as an NVMe array with its fast route.
    KX_CORE_LOGICAL_DEVICE* MakeNvmeArray(const iotest::ArrayShape& shape, uint16_t handle = 3,
                                          uint16_t firstDisk = 10);
    FastRequest* NewFast(uint16_t handle, bool write, uint64_t lba, uint32_t sectors,
                         uint32_t entryBytes = 4096);
    // Through KX_PerformIoNVMe; the caller waits with WaitAll (worker mode).
    void Issue(FastRequest* request);
    bool WaitAll(const std::vector<FastRequest*>& requests, uint32_t seconds = 60);
    // Member-error reports the NVMe array callback DPC would run.
    void RunArrayCallbacks();
    // Every member sector of the array holds what the model places there from the reference.
    void ExpectLayout(uint32_t arrayIndex, const std::vector<uint8_t>& reference);
    // A parity array: every member row's parity is the XOR of its data and every data sector
    // lies where the parity layout model puts it. A missing column of span 0 is skipped; its
    // data, rebuilt from the others, must match the reference.
    void ExpectParityLayout(uint32_t arrayIndex, const std::vector<uint8_t>& reference,
                            int missingColumn = -1);
    void FinishNvme();

    std::unique_ptr<FastBus> bus;
    std::vector<std::unique_ptr<FastRequest>> fast;
    std::mutex fastLock;
};

} // namespace nvmetest
