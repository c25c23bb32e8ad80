// A simulated machine of two processors in multi-processor mode, with one fake disk, for the
// tests of the platform's concurrent rules; and the registration of a miniport made of bare
// entry points.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fake/fake_disk.h"
#include "platform/machine_glue.h"

namespace mp_rig {

struct MpMachine {
    MpMachine() : platform(Plugged(machine, disk), Options()) {}

    // DriverEntry, then the disk's adapter found and initialised (processors not started yet);
    // null, with a test failure, where a step fails.
    platform::Adapter* BringUp(PDRIVER_INITIALIZE driverEntry)
    {
        if (platform.CallDriverEntry(driverEntry, false) != 0) {
            ADD_FAILURE() << "DriverEntry failed";
            return nullptr;
        }
        platform::Adapter* adapter = platform.AddAdapter(disk, 0);
        if (platform.FindAdapter(adapter) != SP_RETURN_FOUND) {
            ADD_FAILURE() << "the adapter was not found";
            return nullptr;
        }
        if (!platform.Initialize(adapter)) {
            ADD_FAILURE() << "the adapter did not initialise";
            return nullptr;
        }
        return adapter;
    }

    sim::Machine machine{2, 1};
    std::shared_ptr<fake::FakeDisk> disk = std::make_shared<fake::FakeDisk>(
        "disk0", std::make_shared<sim::MemoryStore>(1 << 20), false);
    platform::Platform platform;

  private:
    static sim::Machine& Plugged(sim::Machine& machine, const std::shared_ptr<fake::FakeDisk>& disk)
    {
        machine.Plug(disk);
        return machine;
    }
    static platform::Options Options()
    {
        platform::Options options;
        options.multiprocessor = true;
        return options;
    }
};

// A miniport of the given entry points with a 64-byte device extension.
inline ULONG RegisterBareMiniport(PVOID a, PVOID b, PHW_FIND_ADAPTER findAdapter,
                                  PHW_INITIALIZE initialize, PHW_STARTIO startIo,
                                  PHW_BUILDIO buildIo = nullptr)
{
    HW_INITIALIZATION_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.HwInitializationDataSize = sizeof(data);
    data.HwFindAdapter = findAdapter;
    data.HwInitialize = initialize;
    data.HwStartIo = startIo;
    data.HwBuildIo = buildIo;
    data.DeviceExtensionSize = 64;
    return StorPortInitialize(a, b, &data, nullptr);
}

} // namespace mp_rig
