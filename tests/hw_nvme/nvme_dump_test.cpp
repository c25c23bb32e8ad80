// The NVMe driver in the crash-dump instance: a controller the crashed system left running is
// disabled and brought up again from a slice of the dump region alone, with no Storport
// adapter behind it, and every command is polled to its end; a command the controller never
// completes leaves it failed instead of waiting for ever.
#include <cstdlib>

#include "hw_nvme/nvme_rig.h"
#include "kx_status.h"

extern uint32_t KX_DumpMode;

namespace {

using namespace nvme_rig;

// The dump region's slice for one controller, physically contiguous as the port sets it aside.
struct Slice {
    explicit Slice(sim::Machine& machine) : machine_(machine)
    {
        memory_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kBytes));
        mapping_ = machine_.memory().MapContiguous(memory_, kBytes);
    }
    ~Slice()
    {
        machine_.memory().Unmap(memory_, mapping_);
        std::free(memory_);
    }
    static constexpr uint32_t kBytes = (NVME_DUMP_REGION_SIZE + 4095) & ~4095u;
    sim::Machine& machine_;
    uint8_t* memory_ = nullptr;
    uint64_t mapping_ = 0;
};

struct DumpMode {
    DumpMode()
    {
        KX_DumpMode = 1;
    }
    ~DumpMode()
    {
        KX_DumpMode = 0;
    }
};

class NvmeDump : public ::testing::Test {
  protected:
    void SetUp() override
    {
        RigOptions o;
        o.controllers = {Controller()};
        rig_ = std::make_unique<Rig>(o);
        ASSERT_EQ(rig_->nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
        // The crash: nothing of the running system's driver runs any more.
        ASSERT_TRUE(rig_->platform().StopForDump());
        slice_ = std::make_unique<Slice>(rig_->machine());
        // The dump instance's object lies in memory Storport never saw.
        dump_ = static_cast<NVME_DEVICE_EXTENSION*>(std::calloc(1, sizeof(NVME_DEVICE_EXTENSION)));
        dump_->HwDeviceExtension = &unknownExtension_;
        NVMeDumpSetRegisters(dump_, rig_->nvme(0)->pRegisters);
    }
    void TearDown() override
    {
        std::free(dump_);
        slice_.reset();
        rig_.reset();
    }

    // A polled transfer through the dump object's I/O queue; the IOC's completions when the
    // call returns (`settle`: also those handed on for later).
    uint32_t Transfer(bool write, uint64_t lba, uint32_t sectors, uint8_t* data, uint32_t* status,
                      bool settle = false)
    {
        TestIoc* t = rig_->MakeIo(0, write, lba, sectors, data);
        KX_HW_NVMe_Internal_StartIo(dump_, &t->ioc);
        if (settle) {
            rig_->RunFor(10 * kMs);
        }
        *status = t->finalStatus;
        return t->completions;
    }

    std::unique_ptr<Rig> rig_;
    std::unique_ptr<Slice> slice_;
    NVME_DEVICE_EXTENSION* dump_ = nullptr;
    uint8_t unknownExtension_[64] = {};
    PORT_CONFIGURATION_INFORMATION config_ = {};
};

TEST_F(NvmeDump, ARunningControllerComesUpAgainFromItsSliceAndEveryCommandIsPolled)
{
    DumpMode mode;
    ASSERT_EQ(NVMeDumpBringUp(dump_, &config_, slice_->memory_), 1u);
    EXPECT_EQ(dump_->DriverState, NVME_STATE_START_COMPLETE);
    EXPECT_EQ(dump_->SubQueuesCreated, 1u);
    EXPECT_EQ(dump_->CplQueuesCreated, 1u);
    EXPECT_EQ(dump_->IoQueueEntries, 64u); // two entries asked, rounded to the granule
    EXPECT_LE(dump_->DumpOffset, NVME_DUMP_REGION_SIZE);
    // Everything the object points to lies in the slice.
    auto inside = [&](const void* p) {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= slice_->memory_ && b < slice_->memory_ + NVME_DUMP_REGION_SIZE;
    };
    EXPECT_TRUE(inside(dump_->pSubQueueInfo[1].pSubQStart));
    EXPECT_TRUE(inside(dump_->pCplQueueInfo[1].pCplQStart));
    EXPECT_TRUE(inside(dump_->pAdminBuffer));
    EXPECT_TRUE(inside(dump_->pLunExtension[0]));

    // A write of 56 pages (the global adapter's longest member transfer) and its read back,
    // each completed before the call returns.
    Buffer out(rig_->machine(), 225280);
    Buffer in(rig_->machine(), 225280);
    Fill(out.data(), 225280, 5);
    uint32_t status = 0;
    EXPECT_EQ(Transfer(true, 100, 440, out.data(), &status), 1u);
    EXPECT_EQ(status, KX_STATUS_SUCCESS);
    EXPECT_EQ(Transfer(false, 100, 440, in.data(), &status), 1u);
    EXPECT_EQ(status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), 225280), 0);
    EXPECT_EQ(rig_->Image(0, 100, 440), std::vector<uint8_t>(out.data(), out.data() + 225280));

    // The slice is bounded: a carve that would end beyond it fails and leaves the cursor.
    const uint32_t offset = dump_->DumpOffset;
    EXPECT_EQ(NVMeDumpCarve(dump_, NVME_DUMP_REGION_SIZE - offset + 1), nullptr);
    EXPECT_EQ(dump_->DumpOffset, offset);
    EXPECT_NE(NVMeDumpCarve(dump_, 16), nullptr);
    // No Storport service was asked about the object's extension.
    for (const platform::Fault& f : rig_->platform().Faults())
        ADD_FAILURE() << f.what;
}

TEST_F(NvmeDump, ACommandThatNeverCompletesLeavesTheControllerFailedAndIsCompletedOnce)
{
    DumpMode mode;
    ASSERT_EQ(NVMeDumpBringUp(dump_, &config_, slice_->memory_), 1u);
    rig_->ctrl(0).io_faults().AddCommand({1, sim::FaultAction::kHang, 0, true});
    Buffer out(rig_->machine(), 4096);
    Fill(out.data(), 4096, 6);
    uint32_t status = 0;
    EXPECT_EQ(Transfer(true, 8, 8, out.data(), &status, true), 1u);
    EXPECT_NE(status, KX_STATUS_SUCCESS);
    EXPECT_EQ(dump_->DriverState, NVME_STATE_FAILED);
    EXPECT_NE(dump_->ErrorBits & NVME_FATAL_POLL, 0u);
    // Nothing more is taken, and each IOC still completes exactly once.
    EXPECT_EQ(Transfer(false, 8, 8, out.data(), &status, true), 1u);
    EXPECT_NE(status, KX_STATUS_SUCCESS);
    EXPECT_EQ(rig_->doubleCompletions.load(), 0u);
}

} // namespace
