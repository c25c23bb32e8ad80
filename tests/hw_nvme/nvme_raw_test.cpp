// Raw NVMe commands a management application sends, as the common layer hands them to the
// NVMe driver (their own entry, the admin queue, the data length in bytes): the driver sends
// one only when the data its fields describe fits what was mapped for it. What the
// controller fetched tells whether a command went.
#include <mutex>

#include "cmn/kx_hw_cmn.h"
#include "hw_nvme/nvme_rig.h"
#include "kx_status.h"

namespace {

using namespace nvme_rig;

constexpr uint8_t kSetFeatures = 0x09;
constexpr uint8_t kGetFeatures = 0x0A;

// The data of a feature, by its id, as the NVMe standard's table of feature identifiers
// gives it: -1 where the length cannot be told (an unknown or vendor id, or the host memory
// buffer's set, which names host memory of its own).
int32_t FeatureBytes(uint32_t id, bool set, bool extended)
{
    switch (id) {
    case 0x03: // LBA range type: 64 entries of 64 bytes
        return 4096;
    case 0x0C: // autonomous power state transition: 32 entries of 8 bytes
        return 256;
    case 0x0D: // host memory buffer attributes
        return set ? -1 : 4096;
    case 0x0E: // timestamp
        return 8;
    case 0x13: // predictable latency mode configuration
    case 0x16: // host behaviour support
        return 512;
    case 0x81: // host identifier: 64 bits, 128 with the extended bit
        return extended ? 16 : 8;
    }
    return (id >= 0x01 && id <= 0x18) || (id >= 0x80 && id <= 0x84) ? 0 : -1;
}

class RawAdmin {
  public:
    explicit RawAdmin(Rig& rig) : rig_(rig), data_(rig.machine(), 4096)
    {
        rig_.ctrl(0).SetAdminObserver([this](const sim::NvmeObservedCommand& c) {
            std::lock_guard<std::mutex> guard(lock_);
            fetched_.push_back(c);
        });
    }
    ~RawAdmin()
    {
        rig_.ctrl(0).SetAdminObserver(nullptr);
    }

    // Sends the command with `bytes` of data mapped; the status it ended with, and whether the
    // controller fetched it.
    uint32_t Send(const NVME_COMMAND& command, uint32_t bytes, bool* fetched)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            fetched_.clear();
        }
        TestIoc* t = rig_.MakeIo(0, false, 0, 8, data_.data());
        KX_IOC& ioc = t->ioc;
        ioc.Flags = KX_IOC_FLAG_READ | KX_IOC_FLAG_METADATA | KX_IOC_FLAG_PASS_THROUGH;
        ioc.SectorCount = bytes;
        ioc.pPassThroughCommand = const_cast<NVME_COMMAND*>(&command);
        ioc.PassThroughLength = sizeof(command);
        ioc.NvmeQueueSelect = 0;
        EXPECT_TRUE(KX_HW_CMN_CarriesOwnCommand(&ioc));
        rig_.Start(t);
        EXPECT_TRUE(rig_.RunUntil([&] { return t->completions != 0; }));
        EXPECT_EQ(t->completions, 1u);
        std::lock_guard<std::mutex> guard(lock_);
        *fetched = false;
        for (const sim::NvmeObservedCommand& seen : fetched_) {
            *fetched =
                *fetched || (seen.opcode == command.OPC && seen.dwords[10] == command.CDW10 &&
                             seen.dwords[11] == command.CDW11);
        }
        return t->finalStatus;
    }

  private:
    Rig& rig_;
    Buffer data_;
    std::mutex lock_;
    std::vector<sim::NvmeObservedCommand> fetched_;
};

// Every feature id, got and set, with and without CDW11 bit 0: an id whose data the table
// tells goes with exactly that much mapped and is refused one byte short; one whose data
// cannot be told is refused whatever is mapped. Selecting the supported capabilities moves
// nothing and goes for every id.
TEST(NvmeRaw, GetAndSetFeaturesAreBoundByTheirFeaturesData)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    RawAdmin admin(rig);
    for (uint8_t opcode : {kGetFeatures, kSetFeatures}) {
        for (uint32_t id = 0; id < 256; ++id) {
            for (uint32_t cdw11 : {0u, 1u}) {
                SCOPED_TRACE(testing::Message()
                             << (opcode == kGetFeatures ? "get" : "set") << " feature 0x"
                             << std::hex << id << " cdw11 " << cdw11);
                NVME_COMMAND command;
                std::memset(&command, 0, sizeof(command));
                command.OPC = opcode;
                command.CDW10 = id;
                command.CDW11 = cdw11;
                const int32_t bytes = FeatureBytes(id, opcode == kSetFeatures, cdw11 != 0);
                bool fetched = false;
                if (bytes < 0) {
                    EXPECT_EQ(admin.Send(command, 4096, &fetched), KX_STATUS_INVALID_PARAMETER);
                    EXPECT_FALSE(fetched) << "the drive got a command of untold length";
                    continue;
                }
                admin.Send(command, static_cast<uint32_t>(bytes), &fetched);
                EXPECT_TRUE(fetched) << "a command that fits was not sent";
                if (bytes > 0) {
                    EXPECT_EQ(admin.Send(command, static_cast<uint32_t>(bytes) - 1, &fetched),
                              KX_STATUS_INVALID_PARAMETER);
                    EXPECT_FALSE(fetched) << "the drive got a command past its data";
                }
            }
        }
    }
    for (uint32_t id = 0; id < 256; ++id) {
        SCOPED_TRACE(testing::Message() << "supported capabilities of 0x" << std::hex << id);
        NVME_COMMAND command;
        std::memset(&command, 0, sizeof(command));
        command.OPC = kGetFeatures;
        command.CDW10 = 3u << 8 | id;
        bool fetched = false;
        admin.Send(command, 0, &fetched);
        EXPECT_TRUE(fetched);
    }
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

} // namespace
