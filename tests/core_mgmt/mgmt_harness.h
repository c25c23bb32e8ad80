// Drives the management channel as the miniport does: a host request for the configuration
// unit, its data in a host buffer, started in state 101 and completed through its callback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "fuzz_seeds.h"
#include "kx_config_services.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"

namespace kxtest {

struct MgmtResult {
    uint32_t status = 0;
    uint32_t completions = 0;
    std::vector<uint8_t> data;     // the host buffer after the request
    size_t eventsAtCompletion = 0; // events the core had posted when the request completed
};

inline MgmtResult* g_mgmtResult = nullptr;
inline const CoreFixture* g_mgmtFixture = nullptr;

inline void MgmtRequestDone(KX_IOC* ioc)
{
    if (g_mgmtResult == nullptr) {
        ADD_FAILURE() << "a request completed after its test gave up on it";
        return;
    }
    g_mgmtResult->completions += 1;
    g_mgmtResult->status = ioc->Status;
    g_mgmtResult->eventsAtCompletion = g_mgmtFixture->events.size();
}

// With KX_MGMT_SEED_DIR set, every request the tests run is also written there in the record
// form the management fuzz target reads (tests/fuzz/mgmt_fuzz.cpp): one file per distinct
// request, and one per run of up to 12 consecutive requests of a test (what the target reads of
// one input), since many commands need the requests before them (a read only answers the read
// command registered on its channel by a write). The target's seed corpus comes from these.
inline void MgmtKeepSeed(uint32_t flags, uint64_t lba, uint32_t sectors,
                         const std::vector<uint8_t>& buffer, uint32_t entryBytes)
{
    const char* dir = std::getenv("KX_MGMT_SEED_DIR");
    if (dir == nullptr) {
        return;
    }
    const bool write = (flags & KX_IOC_FLAG_WRITE) != 0;
    const bool is4K = (flags & KX_IOC_FLAG_4K) != 0;
    const uint32_t unit = is4K ? 4096 : 512;
    const bool honest = write && sectors == (buffer.size() + unit - 1) / unit;
    std::vector<uint8_t> record = {uint8_t((write ? 0 : 1) | (is4K ? 2 : 0) | (honest ? 0 : 4)),
                                   uint8_t(lba),
                                   uint8_t(sectors),
                                   uint8_t(sectors >> 8),
                                   uint8_t(entryBytes),
                                   uint8_t(entryBytes >> 8),
                                   uint8_t(buffer.size()),
                                   uint8_t(buffer.size() >> 8)};
    record.insert(record.end(), buffer.begin(),
                  buffer.begin() + std::min<size_t>(buffer.size(), 0xFFFF));
    testrig::WriteFuzzSeed(dir, record, std::string(record.begin(), record.end()));

    static testrig::FuzzSeedRuns runs;
    runs.Add(dir, record, 12, {});
}

// Runs one request. bufferBytes is the host buffer (the chain), sectors the transfer the
// request claims; they may disagree, as a broken or hostile sender's would.
inline MgmtResult MgmtRun(CoreFixture& fx, uint32_t flags, uint64_t lba, uint32_t sectors,
                          std::vector<uint8_t> buffer, uint32_t entryBytes = 4096)
{
    MgmtKeepSeed(flags, lba, sectors, buffer, entryBytes);
    MgmtResult result;
    g_mgmtResult = &result;
    g_mgmtFixture = &fx;
    // A guard past the host buffer: nothing may reach it.
    const uint32_t guard = 64;
    HostData host(static_cast<uint32_t>(buffer.size()) + guard, entryBytes);
    if (!buffer.empty()) {
        std::memcpy(host.data(), buffer.data(), buffer.size());
    }
    std::memset(host.data() + buffer.size(), 0xA5, guard);
    KX_IOC* request = fx.GetIoc();
    host.AttachTo(request);
    // The chain ends where the buffer does, so the guard is outside what the request offers.
    KX_SG_CHUNK* chunk = &request->Chunk;
    uint32_t remaining = static_cast<uint32_t>(buffer.size());
    while (chunk != nullptr) {
        for (uint32_t i = 0; i < chunk->EntryCount; ++i) {
            uint32_t length = chunk->Entry[i].Length;
            chunk->Entry[i].Length = length < remaining ? length : remaining;
            remaining -= chunk->Entry[i].Length;
        }
        chunk = chunk->pNext;
    }
    request->Device = KX_CONFIG_UNIT_HANDLE;
    request->Route = 0;
    request->Flags = flags;
    request->Lba = lba;
    request->SectorCount = sectors;
    request->State = KX_CONFIG_STATE_START;
    request->Callback = MgmtRequestDone;
    KX_CoreConfigIo(request);
    fx.Drain();
    // Commands that wait on the clock complete once it has moved on: the adapter pause before
    // a deletion within seconds, a task start under the sender's lock when its task ends.
    for (uint32_t round = 0; round < 600 && result.completions == 0 && fx.PendingTimers() != 0;
         ++round) {
        fx.AdvanceMs(1000);
        fx.Drain();
    }
    if (result.completions == 0) {
        // Still in flight: the block is the core's, and freeing it would hand its completion
        // a reused block.
        ADD_FAILURE() << "the request never completed";
        g_mgmtResult = nullptr;
        return result;
    }

    for (uint32_t i = 0; i < guard; ++i) {
        EXPECT_EQ(host.data()[buffer.size() + i], 0xA5) << "host buffer overrun at +" << i;
    }
    result.data.assign(host.data(), host.data() + buffer.size());
    KX_FreeIoc(request);
    g_mgmtResult = nullptr;
    return result;
}

// A command packet: the header, then parameters at their packet offsets.
struct Packet {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);

    explicit Packet(int32_t command, uint64_t generation = KX_ConfigGeneration,
                    uint32_t channel = 0)
    {
        KX_CONFIG_WRITE_COMMAND header{};
        header.Command = command;
        header.ChannelId = channel;
        header.GenerationNumber = generation;
        header.ApiMajorVersion = KX_CONFIG_API_MAJOR;
        header.ApiMinorVersion = KX_CONFIG_API_MINOR;
        std::memcpy(bytes.data(), &header, sizeof(header));
    }
    template <typename T>
    Packet& Put(uint32_t offset, T value)
    {
        if (bytes.size() < offset + sizeof(T)) {
            bytes.resize((offset + sizeof(T) + 511) / 512 * 512, 0);
        }
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
        return *this;
    }
    uint32_t Sectors() const
    {
        return static_cast<uint32_t>((bytes.size() + 511) / 512);
    }
};

inline MgmtResult MgmtWrite(CoreFixture& fx, const Packet& packet)
{
    return MgmtRun(fx, KX_IOC_FLAG_WRITE, 0, packet.Sectors(), packet.bytes);
}

inline MgmtResult MgmtRead(CoreFixture& fx, uint64_t lba, uint32_t sectors = 1)
{
    return MgmtRun(fx, KX_IOC_FLAG_READ, lba, sectors, std::vector<uint8_t>(sectors * 512, 0xEE));
}

template <typename T>
T ReplyField(const MgmtResult& r, uint32_t offset)
{
    T value{};
    std::memcpy(&value, r.data.data() + offset, sizeof(T));
    return value;
}

// Registers a read command (read code first, parameters at their stored offsets) under a
// channel with write command 1.
inline uint32_t Register(CoreFixture& fx, uint32_t channel, uint32_t readCode,
                         std::vector<std::pair<uint32_t, uint64_t>> params = {})
{
    Packet p(KX_CMD_WRITE_PART_OF_READ, 0x1234, channel);
    p.Put<uint32_t>(32, readCode);
    for (auto& [offset, value] : params) {
        p.Put<uint64_t>(32 + offset, value);
    }
    return MgmtWrite(fx, p).status;
}

} // namespace kxtest

namespace kxtest {

// The controller layer's management channel behind bus 1 (BusStartIo[0]): device 0xFFFF
// writes are kept as the packets it received, reads of a channel id return its stored answer,
// every other device goes to the fixture's disks.
struct FakeControllerChannel {
    std::vector<std::vector<uint8_t>> packets; // bytes of every management write, as sent
    std::vector<uint16_t> routes;              // route word of each
    std::vector<uint64_t> readLbas;
    // Whether the configuration write lock was held at each management write and read.
    std::vector<bool> lockHeld;
    std::vector<uint8_t> answer; // what a management read returns
    uint32_t status = KX_STATUS_SUCCESS;
    // Raw commands (pass-through flag): the command bytes, the byte count and data written;
    // a read returns rawAnswer; a failure with rawSense sets the result and its valid flag.
    struct Raw {
        uint16_t device;
        std::vector<uint8_t> command;
        uint32_t bytes;
        std::vector<uint8_t> data;
        uint32_t timeout;
    };
    std::vector<Raw> raws;
    std::vector<uint8_t> rawAnswer;
    uint32_t rawStatus = KX_STATUS_SUCCESS;
    std::vector<uint8_t> rawSense;
};

inline FakeControllerChannel* g_controller = nullptr;

inline void FakeControllerStartIo(KX_IOC* ioc)
{
    if ((ioc->Flags & KX_IOC_FLAG_PASS_THROUGH) != 0 && g_controller != nullptr) {
        FakeControllerChannel& c = *g_controller;
        const uint8_t* cmd = static_cast<const uint8_t*>(ioc->pRawCommand);
        std::vector<uint8_t> data(ioc->SectorCount, 0);
        uint8_t* buffer = reinterpret_cast<uint8_t*>(
            static_cast<uintptr_t>(ioc->pCurrentChunk->Entry[0].Address));
        if (data.empty()) {
            // A command without data moves nothing.
        } else if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
            std::memcpy(data.data(), buffer, data.size());
        } else if (!c.rawAnswer.empty()) {
            std::memcpy(buffer, c.rawAnswer.data(),
                        std::min<size_t>(c.rawAnswer.size(), data.size()));
        }
        c.raws.push_back({ioc->Device, std::vector<uint8_t>(cmd, cmd + ioc->RawCommandWord),
                          ioc->SectorCount, data, ioc->Timeout});
        ioc->Status = c.rawStatus;
        ioc->RawResultWord = 0x5150;
        if (c.rawStatus != KX_STATUS_SUCCESS && !c.rawSense.empty()) {
            std::memcpy(ioc->pRawResult, c.rawSense.data(), 18);
            ioc->Flags |= KX_IOC_FLAG_SENSE_VALID;
        }
        ioc->Callback(ioc);
        return;
    }
    if (ioc->Device != KX_CONFIG_UNIT_HANDLE) {
        CoreFixture::Current()->StartIo(ioc);
        return;
    }
    FakeControllerChannel& c = *g_controller;
    const uint32_t bytes = KX_MgmtTransferBytes(ioc);
    c.lockHeld.push_back(pConfigWriteLockQueueHead != nullptr);
    if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        c.readLbas.push_back(ioc->Lba);
        std::vector<uint8_t> reply(bytes, 0);
        if (!c.answer.empty() && bytes != 0) {
            std::memcpy(reply.data(), c.answer.data(), std::min<size_t>(bytes, c.answer.size()));
        }
        KX_MgmtCopyToHost(ioc, 0, reply.data(), bytes);
    } else {
        std::vector<uint8_t> packet(bytes, 0);
        packet.resize(KX_MgmtCopyFromHost(ioc, 0, packet.data(), bytes));
        c.packets.push_back(std::move(packet));
        c.routes.push_back(ioc->Route);
    }
    ioc->Status = c.status;
    ioc->Callback(ioc);
}

// Installs the fake channel for the life of the object.
struct ControllerChannelScope {
    FakeControllerChannel channel;
    explicit ControllerChannelScope(CoreFixture& fx)
    {
        g_controller = &channel;
        fx.services.BusCount = 1;
        fx.services.BusStartIo[0] = FakeControllerStartIo;
        fx.services.BusValue[0] = 0x50;
    }
    ~ControllerChannelScope()
    {
        g_controller = nullptr;
    }
};

} // namespace kxtest
