// Management, drive and firmware commands, LEDs and the system information report, with the
// bounds on everything a packet carries.
#include <random>

#include "cmn/kx_hw_cmn_internal.h"
#include "hw_cmn_fixture.h"
#include "kx_config_format.h"
#include "kx_io_neighbours.h"
#include "kx_logical_device.h"
#include "kx_runtime_services.h"

namespace hwtest {
namespace {

// Hand-built packets are sent through the layer's dispatch entry to one fake controller with four
// drives, and the tests check both the status that comes back and what reached the fake. Send
// wraps a packet in an IOC, hands it to KX_HW_CMN_DeviceIO and reads the recorded completion,
// which must already be there when the call returns. A few tests call the report, write-cache,
// controller firmware and LED functions directly. Packet fields are written at fixed byte offsets
// that differ from command to command, and a packet reused within a test keeps its earlier fields,
// so the order of the steps matters.
constexpr uint32_t kWrite = KX_IOC_FLAG_WRITE;
constexpr uint32_t kRead = KX_IOC_FLAG_READ;

// The controller is added and its firmware buffer sized before DiscoverAll, because discovery
// works from the HBAs already in the fixture's list.
class Mgmt : public HwFixture {
  protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        AddHba(0xA256, 3, 0x111, 4).firmwareBuffer.assign(KX_HW_DRIVE_FIRMWARE_BUFFER_SIZE, 0);
        DiscoverAll();
    }
    // Makes a zero-filled request with the command number in byte 0. The size must be at least 1,
    // so a test that wants an empty request passes {} to Send instead.
    std::vector<uint8_t> Packet(uint8_t command, size_t size = KX_HW_MGMT_PACKET_SIZE)
    {
        std::vector<uint8_t> p(size, 0);
        p[0] = command;
        return p;
    }
    // Clears the completion list first, so exactly one entry afterwards means this request
    // completed once and did so inside the call. The IOC is kept in last, through which a test
    // finds the answer in buffers. HwFixture:: is needed because within this class the plain name
    // Mgmt means the class itself.
    uint32_t Send(std::vector<uint8_t> request, uint32_t flags = kWrite, uint64_t lba = 0)
    {
        done.clear();
        KX_IOC* ioc = HwFixture::Mgmt(request, flags, lba);
        KX_HW_CMN_DeviceIO(ioc);
        EXPECT_EQ(done.size(), 1u);
        last = ioc;
        return done.empty() ? 0 : done[0].second;
    }
    KX_IOC* last = nullptr;
};

TEST_F(Mgmt, MessageKeysStepBy16WrapAndAreUsedOnce)
{
    // A read with Lba 0 asks for a fresh message key, which comes back in the first four bytes of
    // the buffer.
    std::vector<uint8_t> key(512, 0);
    EXPECT_EQ(Send(key, kRead, 0), KX_STATUS_SUCCESS);
    uint32_t first = KX_HW_Get32(buffers[last].data(), 0);
    Send(key, kRead, 0);
    EXPECT_EQ(KX_HW_Get32(buffers[last].data(), 0), first + 16);
    // One more step of 16 from here would give 0x800000. The expected key is 16 and not 0, since
    // Lba 0 is the request for a new key and could not name a stored message.
    KX_HW_NextMessageKey = 0x7FFFF0;
    Send(key, kRead, 0);
    EXPECT_EQ(KX_HW_Get32(buffers[last].data(), 0), 16u);

    // Store a drive-data read under a key, read it once, and once more.
    std::vector<uint8_t> store = Packet(1);
    // Offset 4 holds the key under which the message is stored, and offset 32 the message number.
    // The later read names the same key in its Lba, and a second store under a key still in use is
    // refused.
    KX_HW_Put32(store.data(), 4, 0x40);
    KX_HW_Put32(store.data(), 32, 4115);
    EXPECT_EQ(Send(store), KX_STATUS_SUCCESS);
    EXPECT_EQ(Send(store), KX_STATUS_KEY_EXISTS);
    KX_HW_DriveCommandBuffer[0] = 0xAB;
    std::vector<uint8_t> out(100, 0);
    EXPECT_EQ(Send(out, kRead, 0x40), KX_STATUS_SUCCESS);
    EXPECT_EQ(buffers[last][0], 0xAB);
    EXPECT_EQ(buffers[last].size(), 100u) << "no more than the buffer holds";
    EXPECT_EQ(Send(out, kRead, 0x40), KX_STATUS_NOT_FOUND);

    // The read above removed key 0x40, so it is free to be stored under again. The unknown number
    // 999 is reported when the message is read.
    KX_HW_Put32(store.data(), 32, 999);
    Send(store);
    EXPECT_EQ(Send(out, kRead, 0x40), KX_STATUS_UNKNOWN_COMMAND);
    EXPECT_EQ(Send(out, kRead, 0x40), KX_STATUS_NOT_FOUND) << "an unknown message is removed too";
}

TEST_F(Mgmt, RequestsThatCarryNoWholePacketAreRefused)
{
    EXPECT_EQ(Send({}), KX_STATUS_NO_BUFFER);
    EXPECT_EQ(Send(Packet(41, 1023)), KX_STATUS_NO_BUFFER);
    EXPECT_EQ(Send(Packet(200)), KX_STATUS_UNKNOWN_COMMAND);
    done.clear();
    // With neither the read nor the write flag set the request has no direction, yet it must still
    // complete with a status. The at(0) throws if nothing completed, where plain indexing would
    // read past an empty list.
    KX_IOC* neither = HwFixture::Mgmt(Packet(41), 0);
    KX_HW_CMN_DeviceIO(neither);
    EXPECT_EQ(done.at(0).second, KX_STATUS_UNKNOWN_COMMAND);
}

TEST_F(Mgmt, ErrorInjectionArmsClearsAndRefusesWhatItCannotDo)
{
    // Fields of command 9: drive number at 32 (16 bits), injection type at 36, LBA at 40 and count
    // at 44. The packet is changed step by step below, so each case inherits what the one before
    // it left.
    std::vector<uint8_t> p = Packet(9);
    KX_HW_Put16(p.data(), 32, 0); // drive number 0 is slot 0
    KX_HW_Put32(p.data(), 36, 2);
    KX_HW_Put32(p.data(), 40, 500);
    KX_HW_Put32(p.data(), 44, 3);
    EXPECT_EQ(Send(p), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_HW_DeviceSlotTable[0].InjectMode, 2u);
    EXPECT_EQ(KX_HW_DeviceSlotTable[0].InjectLeft, 3u);

    KX_HW_Put32(p.data(), 44, 0);
    EXPECT_EQ(Send(p), KX_STATUS_INVALID_PARAMETER) << "a count of 0 would never run out";
    // Type 4 disarms the slot. The count is still 0 from the refused request, so the rule against
    // a zero count does not apply to it.
    KX_HW_Put32(p.data(), 36, 4);
    EXPECT_EQ(Send(p), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_HW_DeviceSlotTable[0].InjectMode, 0u);

    KX_HW_Put16(p.data(), 32, 9);
    EXPECT_EQ(Send(p), KX_STATUS_UNSUPPORTED);

    // Type 8 goes to the SATA family only when its controller is started.
    KX_HW_Put16(p.data(), 32, 2);
    // LBA 500 is still in the packet from the first case and turns up in the IOC handed to the
    // family. The count is still 0, which type 8 accepts.
    KX_HW_Put32(p.data(), 36, 8);
    EXPECT_EQ(Send(p), KX_STATUS_SUCCESS);
    ASSERT_EQ(hbas[0]->firmwareIocs.size(), 1u);
    EXPECT_EQ(hbas[0]->firmwareIocs[0]->Lba, 500u);
    EXPECT_NE(hbas[0]->firmwareIocs[0]->Flags & KX_IOC_FLAG_INJECT_UNREADABLE, 0u);
    hbas[0]->common.State = KX_CTRL_ADDED;
    EXPECT_EQ(Send(p), KX_STATUS_UNSUPPORTED);
    // The count staying at 1 shows that the refused request was stopped before it reached the
    // family.
    EXPECT_EQ(hbas[0]->firmwareIocs.size(), 1u);
    hbas[0]->common.State = KX_CTRL_STARTED;
    hbas[0]->common.Adapter.AdapterKind = KX_HW_ADAPTER_NVME;
    EXPECT_EQ(Send(p), KX_STATUS_UNSUPPORTED) << "no SATA StartIo on an NVMe controller";
    hbas[0]->common.Adapter.AdapterKind = KX_HW_ADAPTER_SATA;
}

TEST_F(Mgmt, DriveCommandsRunPerDriveWithinTheListThePacketHolds)
{
    // Fields of command 29: sub-code at 32, number of entries at 36, then 16-byte entries from 48,
    // each beginning with a drive number. 61 entries end at 48 + 61 x 16 = 1024, exactly the
    // packet's end; 62 would end at 1040.
    std::vector<uint8_t> p = Packet(29);
    KX_HW_Put32(p.data(), 32, 0x4000);
    KX_HW_Put32(p.data(), 36, 62); // 62 entries of 16 bytes do not fit behind offset 48
    EXPECT_EQ(Send(p), KX_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(hbas[0]->ataCommands.empty());

    KX_HW_Put32(p.data(), 36, 3);
    KX_HW_Put16(p.data(), 48, 1);
    KX_HW_Put16(p.data(), 64, 9); // past the table: status 11, the list goes on
    KX_HW_Put16(p.data(), 80, 3);
    // Drive numbers in the entries count from 1 while the fake's arrays count from 0, so drive 3
    // is index 2. Drives 1 and 3 are both sent a command. Drive 3 then fails too, but the answer
    // stays the one that drive 9 caused.
    hbas[0]->capability[2] = 0; // drive 3 has no write cache
    EXPECT_EQ(Send(p), KX_STATUS_UNSUPPORTED);
    ASSERT_EQ(hbas[0]->ataCommands.size(), 2u);
    EXPECT_NE(hbas[0]->capability[0] & KX_HW_CAP_WRITE_CACHE_ON, 0u);
    EXPECT_EQ(hbas[0]->capability[2] & KX_HW_CAP_WRITE_CACHE_ON, 0u);

    // A switch the drive did not take is answered as failed, not as done; the drives after it
    // still get theirs.
    hbas[0]->ataCommands.clear();
    // Only the first two entries count now; the third still holds drive 3 from before and must be
    // ignored. The failing drive comes first, so the success of drive 2 after it must not hide the
    // error.
    KX_HW_Put32(p.data(), 36, 2);
    KX_HW_Put16(p.data(), 48, 3);
    KX_HW_Put16(p.data(), 64, 2);
    EXPECT_EQ(Send(p), KX_STATUS_ERROR);
    ASSERT_EQ(hbas[0]->ataCommands.size(), 2u);
    EXPECT_NE(hbas[0]->capability[1] & KX_HW_CAP_WRITE_CACHE_ON, 0u);
    // Puts drive 1 back in the first entry, because the next case makes port 0, which is drive 1,
    // not ready.
    KX_HW_Put16(p.data(), 48, 1);

    // A port not ready takes only LED sub-codes, and stops the list.
    hbas[0]->ataCommands.clear();
    hbas[0]->portState[0] = 1;
    KX_HW_Put32(p.data(), 36, 1);
    EXPECT_EQ(Send(p), KX_STATUS_UNSUPPORTED);
    EXPECT_TRUE(hbas[0]->ataCommands.empty());
    KX_HW_Put32(p.data(), 32, 0x4007);
    EXPECT_EQ(Send(p), KX_STATUS_SUCCESS);
    ASSERT_EQ(hbas[0]->ledCalls.size(), 1u);
    EXPECT_EQ(hbas[0]->ledCalls[0][1], 0x800000u);
}

TEST_F(Mgmt, SmartDataCarriesTheThresholdsOfMatchingAttributes)
{
    // Fills the threshold table of drive 2 (index 1): 30 entries of 12 bytes from offset 2, with
    // the id first and the threshold after it. Only ids of the form a + 1 are meant to match. For
    // a = 1 the id is 2 and threshold 101 is carried over; for a = 0 the id is 0, and for a = 2 it
    // is 4, so neither is.
    for (uint32_t a = 0; a < 30; ++a) {
        hbas[0]->thresholds[1][2 + a * 12] =
            a % 3 == 0 ? 0 : static_cast<uint8_t>(a + 1 + (a % 3 == 2));
        hbas[0]->thresholds[1][2 + a * 12 + 1] = static_cast<uint8_t>(100 + a);
    }
    std::vector<uint8_t> p = Packet(29);
    KX_HW_Put32(p.data(), 32, 0x4014);
    KX_HW_Put32(p.data(), 36, 1);
    KX_HW_Put16(p.data(), 48, 2);
    EXPECT_EQ(Send(p), KX_STATUS_SUCCESS);
    for (uint32_t a = 0; a < 30; ++a) {
        // The threshold goes into the last byte of the attribute's 12-byte entry, and an attribute
        // without a match must show 0 there. Matching is by position as well as id: entry 2
        // carries id 4, yet entry 3 is still expected to be 0.
        uint8_t want = a % 3 == 1 ? static_cast<uint8_t>(100 + a) : 0;
        EXPECT_EQ(KX_HW_DriveCommandBuffer[2 + a * 12 + 11], want) << a;
    }
    // Fetched with command 38 into a buffer of the request's size.
    std::vector<uint8_t> fetch = Packet(38, 0x4000 + 100);
    // The request goes out with the write flag, yet the answer comes back in the same buffer. The
    // byte checked is 2 + 12 + 11 = 25, the threshold of entry 1, which is 100 + 1.
    Send(fetch);
    EXPECT_EQ(buffers[last][2 + 1 * 12 + 11], 101u);
}

TEST_F(Mgmt, WriteCacheSwitchAnswersPerDrive)
{
    // Called directly, a sub-code other than the two switches and a drive past the table both give
    // the general error. A controller that is not started gives unsupported instead, so a caller
    // can tell the cases apart.
    EXPECT_EQ(KX_HW_CMN_SetDriveWriteCache(1, 0x4001), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_HW_CMN_SetDriveWriteCache(1, 0x4002), KX_STATUS_ERROR);
    EXPECT_EQ(KX_HW_CMN_SetDriveWriteCache(40, 0x4000), KX_STATUS_ERROR);
    hbas[0]->common.State = KX_CTRL_ADDED;
    EXPECT_EQ(KX_HW_CMN_SetDriveWriteCache(1, 0x4000), KX_STATUS_UNSUPPORTED);
    hbas[0]->common.State = KX_CTRL_STARTED;
}

// Controller firmware frames: the command's bounds first, then the staging rules with a
// controller that has a flash device.
TEST_F(Mgmt, ControllerFirmwareFramesStayInsideTheRequestAndTheImage)
{
    // Fields of command 37: controller id at 32, image size at 44, frame length at 48, number of
    // frames at 56, sequence at 60, data offset at 64, last-frame flag at 68, checksum at 72,
    // vendor at 76 and device at 80.
    std::vector<uint8_t> p = Packet(37, 0x4000);
    KX_HW_Put64(p.data(), 32, hbas[0]->common.ControllerId);
    KX_HW_Put32(p.data(), 64, 0xFFFFFFFF); // data offset + length wraps in 32 bits
    // 0xFFFFFFFF + 2 is 1 in 32 bits, which would look like a frame inside the request, so the
    // bound has to hold without wrapping.
    KX_HW_Put32(p.data(), 48, 2);
    EXPECT_EQ(Send(p), KX_STATUS_BAD_OFFSET);
    std::vector<uint8_t> shortRequest = Packet(37, 2048);
    KX_HW_Put64(shortRequest.data(), 32, hbas[0]->common.ControllerId);
    KX_HW_Put32(shortRequest.data(), 64, 1024);
    KX_HW_Put32(shortRequest.data(), 48, 4096); // more than the 2048 bytes received
    EXPECT_EQ(Send(shortRequest), KX_STATUS_BAD_OFFSET);
    EXPECT_EQ(core->events.back().code, 1127);
    // A frame inside the request, but the controller has no flash device to size sectors.
    KX_HW_Put32(p.data(), 64, 1024);
    // 1024 + 4096 = 5120 lies well inside the 16384 bytes. The ids, the single frame and the image
    // size are all consistent as well, so the missing flash device is what remains to refuse the
    // request.
    KX_HW_Put32(p.data(), 48, 4096);
    KX_HW_Put32(p.data(), 76, 0x8086);
    KX_HW_Put32(p.data(), 80, 0xA256);
    KX_HW_Put32(p.data(), 56, 1);
    KX_HW_Put32(p.data(), 60, 1);
    KX_HW_Put32(p.data(), 44, 4096);
    EXPECT_EQ(Send(p), KX_STATUS_UNSUPPORTED);
}

TEST_F(Mgmt, ControllerFirmwareIsReassembledInAnyOrderAndCheckedByTheLastFrame)
{
    hbas[0]->common.FlashDeviceRow = 0; // sector size 4096
    const uint32_t size = 3 * 4096;
    std::vector<uint8_t> image(size);
    std::mt19937 random(3);
    for (uint8_t& b : image) {
        b = static_cast<uint8_t>(random());
    }
    // Builds the packet header alone and passes the frame data by its own pointer, bypassing the
    // request bounds tested above. Sequences count from 1, so sequence 2 carries bytes 4096 to
    // 8191. For sequence 4 the pointer is the end of the image, which is harmless only because
    // that frame must be refused before its data is read.
    auto frame = [&](uint32_t sequence, uint32_t imageSize, uint32_t crc, bool lastFrame) {
        std::vector<uint8_t> p(1024, 0);
        KX_HW_Put64(p.data(), 32, hbas[0]->common.ControllerId);
        KX_HW_Put32(p.data(), 44, imageSize);
        KX_HW_Put32(p.data(), 48, 4096);
        KX_HW_Put32(p.data(), 52, 0);
        KX_HW_Put32(p.data(), 56, 3);
        KX_HW_Put32(p.data(), 60, sequence);
        KX_HW_Put32(p.data(), 68, lastFrame ? 1 : 0);
        KX_HW_Put32(p.data(), 72, crc);
        KX_HW_Put32(p.data(), 76, 0x8086);
        KX_HW_Put32(p.data(), 80, 0xA256);
        return KX_HW_CMN_UpdateControllerFirmware(p.data(), image.data() + (sequence - 1) * 4096);
    };
    uint32_t crc = KX_Crc32(image.data(), size);
    EXPECT_EQ(KX_HW_ControllerBusy, 0u);
    EXPECT_EQ(frame(2, size, crc, false), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_HW_ControllerBusy, 1u) << "a download is under way";
    EXPECT_EQ(frame(4, size, crc, false), KX_STATUS_FW_BAD_SEQUENCE);
    // Frame 3 covers bytes 8192 to 12287, but the claimed image ends at 12188. The bound must be
    // checked before the new size is taken over, or the refused frame would discard the download
    // under way.
    EXPECT_EQ(frame(3, size - 100, crc, false), KX_STATUS_BAD_OFFSET) << "past the image";
    EXPECT_EQ(hbas[0]->common.FirmwareImageSize, size) << "a refused frame changes nothing";
    EXPECT_EQ(frame(1, 2 * 4096, crc, false), KX_STATUS_SUCCESS);
    EXPECT_EQ(hbas[0]->common.FirmwareImageSize, 2u * 4096) << "another size starts afresh";
    EXPECT_EQ(KX_HW_ControllerBusy, 1u);
    // Going back to the full size restarts the download once more, so frame 2 has to be sent again
    // although it was accepted earlier.
    EXPECT_EQ(frame(2, size, crc, false), KX_STATUS_SUCCESS);
    EXPECT_EQ(frame(1, size, crc, false), KX_STATUS_SUCCESS);
    // All three frames are in by now, so the wrong checksum alone makes this fail. The image is
    // dropped with it, which is why the next attempt sends every frame again.
    EXPECT_EQ(frame(3, size, crc ^ 1, true), KX_STATUS_FW_CRC_MISMATCH);
    EXPECT_EQ(hbas[0]->common.FirmwareImage, nullptr);
    EXPECT_EQ(KX_HW_ControllerBusy, 0u) << "a refused image ends the download";
    EXPECT_EQ(frame(1, size, crc, false), KX_STATUS_SUCCESS);
    EXPECT_EQ(frame(2, size, crc, false), KX_STATUS_SUCCESS);
    // The right checksum gets past the check and the download then ends at the write. This way out
    // must also release the image and clear the busy flag, or the controller would stay busy.
    EXPECT_EQ(frame(3, size, crc, true), KX_STATUS_FW_WRITE_FAILED) << "no flash write exists";
    EXPECT_EQ(hbas[0]->common.FirmwareImage, nullptr);
    EXPECT_EQ(KX_HW_ControllerBusy, 0u);
}

TEST_F(Mgmt, DriveFirmwareFramesAreBoundByTheRequestAndTheFamilyBuffer)
{
    const uint64_t driveId = hbas[0]->drives[0].id;
    const uint32_t size = 2 * 4096;
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>(i * 7);
    }
    // Command 50 has a layout of its own: drive id at 32, drive number at 40, image size at 48,
    // frame length at 52, number of frames at 60, sequence at 64, data offset at 68, last-frame
    // flag at 72 and checksum at 76.
    auto frame = [&](uint32_t sequence, uint32_t dataOffset, uint32_t length, uint32_t imageSize,
                     bool lastFrame, size_t requestSize = 0x4000) {
        std::vector<uint8_t> p = Packet(50, requestSize);
        KX_HW_Put64(p.data(), 32, driveId);
        KX_HW_Put16(p.data(), 40, 1);
        KX_HW_Put32(p.data(), 48, imageSize);
        KX_HW_Put32(p.data(), 52, length);
        KX_HW_Put32(p.data(), 60, 2);
        KX_HW_Put32(p.data(), 64, sequence);
        KX_HW_Put32(p.data(), 68, dataOffset);
        KX_HW_Put32(p.data(), 72, lastFrame ? 1 : 0);
        KX_HW_Put32(p.data(), 76, KX_Crc32(image.data(), size));
        // Data is copied only when the frame fits the packet and its sequence exists, with the sum
        // taken in 64 bits. Frames meant to be refused would otherwise make the test itself write
        // outside its own vector.
        if (dataOffset + static_cast<uint64_t>(length) <= p.size() && sequence >= 1 &&
            sequence <= 2) {
            std::memcpy(p.data() + dataOffset, image.data() + (sequence - 1) * 4096,
                        std::min<uint32_t>(length, 4096));
        }
        return Send(p);
    };
    // The second half is sent first and must survive the refused frames that follow, since the
    // completed image is compared at the end. 12288 + 4096 is exactly 16384, and one byte more is
    // refused.
    EXPECT_EQ(frame(2, 0x4000 - 4096, 4096, size, false), KX_STATUS_SUCCESS)
        << "data ending at byte 16384 is accepted";
    EXPECT_EQ(frame(1, 0x4000 - 4096, 4097, size, false), KX_STATUS_BAD_OFFSET);
    EXPECT_EQ(frame(1, 1024, 4096, size, false, 3000), KX_STATUS_BAD_OFFSET)
        << "the request holds only 3000 bytes";
    EXPECT_EQ(frame(1, 1024, 4096, KX_HW_DRIVE_FIRMWARE_BUFFER_SIZE + 4096, false),
              KX_STATUS_BAD_OFFSET)
        << "an image larger than the family's buffer";
    EXPECT_EQ(frame(3, 1024, 4096, size, false), KX_STATUS_FW_BAD_SEQUENCE);
    EXPECT_EQ(frame(1, 1024, 4096, size - 100, false), KX_STATUS_FW_UNALIGNED_SIZE)
        << "DOWNLOAD MICROCODE moves whole 512-byte blocks";
    EXPECT_TRUE(hbas[0]->firmwareIocs.empty());
    // The flag marks the last frame sent, not the highest sequence: frame 1 fills the gap and
    // completes the image. Its 8192 bytes go to the drive as 16 sectors.
    EXPECT_EQ(frame(1, 1024, 4096, size, true), KX_STATUS_SUCCESS);
    ASSERT_EQ(hbas[0]->firmwareIocs.size(), 1u) << "the last frame carries the image to the drive";
    EXPECT_EQ(hbas[0]->firmwareIocs[0]->HwCommandKind, 3u);
    EXPECT_EQ(hbas[0]->firmwareIocs[0]->SectorCount, size / 512);
    EXPECT_EQ(std::memcmp(hbas[0]->firmwareBuffer.data(), image.data(), size), 0);

    // The drive id must be the slot's.
    std::vector<uint8_t> p = Packet(50, 0x4000);
    // The drive number is valid but the id belongs to another drive, so an image cannot reach a
    // drive that has since taken over the slot.
    KX_HW_Put64(p.data(), 32, driveId + 1);
    KX_HW_Put16(p.data(), 40, 1);
    KX_HW_Put32(p.data(), 64, 1);
    KX_HW_Put32(p.data(), 60, 1);
    KX_HW_Put32(p.data(), 68, 1024);
    EXPECT_EQ(Send(p), KX_STATUS_NO_DEVICE);
}

// A fuzzed mix of management packets: every answer is a status, nothing is read or written
// outside what was received (ASan watches), and every request completes exactly once.
TEST_F(Mgmt, MutatedPacketsAlwaysCompleteOnceWithAStatus)
{
    std::mt19937 random(11);
    const uint8_t commands[] = {1, 9, 16, 29, 33, 37, 38, 41, 49, 50, 77};
    for (uint32_t round = 0; round < 400; ++round) {
        // A third of the sizes are random up to 17407 bytes, so some are empty, some too short and
        // some longer than 16384. The rest are evenly 1024 or 16384 bytes, which lets many packets
        // past the size check.
        size_t size = random() % 3 == 0 ? random() % 0x4400 : (random() % 2 ? 1024 : 0x4000);
        std::vector<uint8_t> p(size, 0);
        for (size_t i = 0; i < size; ++i) {
            p[i] = static_cast<uint8_t>(random() % 4 == 0 ? random() : 0);
        }
        if (size > 0) {
            p[0] = commands[random() % sizeof(commands)];
        }
        // Half of the packets that are large enough get believable frame fields, because purely
        // random values would nearly all fail the first check. Offsets run up to 0x4FFF, past the
        // 16384-byte request, so the bounds are both met and missed.
        if (size >= 100 && random() % 2) {
            KX_HW_Put32(p.data(), 60, 1 + random() % 2);
            KX_HW_Put32(p.data(), 56, 2);
            KX_HW_Put32(p.data(), 64, random() % 0x5000);
            KX_HW_Put32(p.data(), 48, random() % 0x2000);
            KX_HW_Put32(p.data(), 52, random() % 0x2000);
            KX_HW_Put32(p.data(), 68, random() % 0x5000);
        }
        done.clear();
        KX_IOC* ioc = HwFixture::Mgmt(p, random() % 5 == 0 ? kRead : kWrite,
                                      random() % 5 == 0 ? random() % 64 : 0);
        KX_HW_CMN_DeviceIO(ioc);
        ASSERT_EQ(done.size(), 1u) << round;
        // Commands and timers still outstanding are run out before the IOCs are given back, so
        // nothing later touches a freed one. Returning them each round also keeps 400 rounds
        // within the pool, and firmwareIocs is cleared because it still points at them.
        CompleteAll();
        core->RunAllTimers();
        for (KX_IOC* t : taken) {
            KX_FreeIoc(t);
        }
        taken.clear();
        buffers.clear();
        for (auto& h : hbas) {
            h->firmwareIocs.clear();
        }
    }
    KX_PauseHeld = 0;
    // What a download or a stored message left behind is live state, not a leak.
    kxtest::ClearHwChannelTable();
    // The image and the busy flag go together: a controller holding an unfinished image counts as
    // busy, so both are reset.
    if (hbas[0]->common.FirmwareImage != nullptr) {
        KX_FREE(hbas[0]->common.FirmwareImage);
        hbas[0]->common.FirmwareImage = nullptr;
        KX_HW_ControllerBusy = 0;
    }
}

TEST_F(Mgmt, TheReportSizesItselfAndRefusesMalformedRequests)
{
    // One controller of 4 drives: 512 + 4 x 256 + 128.
    std::vector<uint8_t> small(600, 0);
    KX_IOC* ioc = HwFixture::Mgmt(small, kRead);
    KX_HW_CMN_GetSystemInfo(ioc);
    EXPECT_EQ(ioc->Status, KX_STATUS_BUFFER_TOO_SMALL);
    // The needed size, 1664, is written at offset 24 even though the report is refused, so the
    // caller learns how large a buffer to bring. The 10-byte buffer below ends before that field,
    // so there it must not be written.
    EXPECT_EQ(KX_HW_Get32(buffers[ioc].data(), 24), 1664u);

    std::vector<uint8_t> tiny(10, 0);
    KX_IOC* t = HwFixture::Mgmt(tiny, kRead);
    KX_HW_CMN_GetSystemInfo(t);
    EXPECT_EQ(t->Status, KX_STATUS_BUFFER_TOO_SMALL) << "and nothing past its 10 bytes";

    std::vector<uint8_t> odd(2000, 0);
    KX_IOC* m = HwFixture::Mgmt(odd, kRead);
    m->SectorCount = 4; // 2048 bytes claimed, 2000 held
    KX_HW_CMN_GetSystemInfo(m);
    EXPECT_EQ(m->Status, KX_STATUS_ZERO_LENGTH);

    // With an optical drive in the table the needed size counts it, the report does not.
    hbas[0]->drives[3].optical = true;
    // The drive table changes only with a rescan, so the optical flag has no effect on the report
    // until this has run.
    KX_HW_CMN_RescanAll();
    std::vector<uint8_t> big(2048, 0);
    KX_IOC* r = HwFixture::Mgmt(big, kRead);
    r->SectorCount = 4;
    KX_HW_CMN_GetSystemInfo(r);
    ASSERT_EQ(r->Status, KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_HW_Get32(buffers[r].data(), 24), 1664u - 256u);
    KX_HW_OPTICAL_ENTRY optical[8];
    ASSERT_EQ(KX_ListOpticalDevices(optical, 8), 1u);
    EXPECT_EQ(optical[0].DeviceNumber, 4u) << "the optical drive is last";
    // The fixture's default model, FAKE DISK, has 9 characters, so index 9 is the first byte of
    // padding, which must be a space and not a terminator.
    EXPECT_EQ(optical[0].Product[9], ' ');
}

TEST_F(Mgmt, LedEventsNameTheDrivesOfTheEventWithinOneCommand)
{
    // Event 1043 on a port with no configured member: the port itself, all fields cleared.
    KX_LED_REQUEST request;
    // AENToCfgWrite turns an event into a command packet, CfgWriteToIOC wraps that packet in an
    // IOC, and the dispatch entry runs it. The mask at offset 44 is what arrives as the clear
    // value of the LED call.
    AENToCfgWrite(1043, 0, 2, &request);
    ASSERT_NE(request.pCommand, nullptr);
    EXPECT_EQ(KX_HW_Get32(request.pCommand, 36), 0u);
    EXPECT_EQ(KX_HW_Get32(request.pCommand, 40), 0x20u);
    EXPECT_EQ(KX_HW_Get32(request.pCommand, 44), 0xFFFFFFFFu);
    EXPECT_EQ(KX_HW_Get16(request.pCommand, 66), 2u);
    CfgWriteToIOC(request.pCommand, &request);
    ASSERT_NE(request.pIoc, nullptr);
    KX_HW_CMN_DeviceIO(request.pIoc); // command 29, sub-code 0x4021 with the port named
    ASSERT_EQ(hbas[0]->ledCalls.size(), 1u);
    EXPECT_EQ(hbas[0]->ledCalls[0][0], 2u);
    EXPECT_EQ(hbas[0]->ledCalls[0][2], 0xFFFFFFFFu);

    // An array of 70 members: 60 entries, the command never overruns its 1024 bytes.
    KX_CORE_LOGICAL_DEVICE* ld = KX_AllocLogicalDevice(7, 10, 1, 0);
    ASSERT_NE(ld, nullptr);
    ld->first_count = 7;
    ld->second_count = 10;
    for (uint32_t s = 0; s < 7; ++s) {
        for (uint32_t m = 0; m < 10; ++m) {
            // Numbers the members in row order, so member n has id 1000 + n and a listed id shows
            // which member it came from.
            KX_Element(ld, s, m)->Disk.DeviceID = 1000 + s * 10 + m;
        }
    }
    KX_LogicalDevices[5] = ld;
    KX_LED_REQUEST arrayRequest;
    AENToCfgWrite(1017, 5, 0, &arrayRequest);
    ASSERT_NE(arrayRequest.pCommand, nullptr);
    EXPECT_EQ(KX_HW_Get32(arrayRequest.pCommand, 36), 60u);
    // The last entry's id lies at 56 + 59 x 16 = 1000 and ends at 1008, inside the packet. Its
    // value 1059 shows that the first 60 members were taken in order and the other 10 left out.
    EXPECT_EQ(KX_HW_Get64(arrayRequest.pCommand, 56 + 59 * 16), 1059u);
    KX_LedCommandDone(&arrayRequest);
    EXPECT_EQ(core->events.back().code, 1148);
    // The device is taken out of the table before it is freed, so the table does not keep a
    // pointer to freed memory.
    KX_LogicalDevices[5] = nullptr;
    KX_FreeLogicalDevice(ld);

    KX_LED_REQUEST gone;
    EXPECT_FALSE(AENToCfgWrite(1017, 6, 0, &gone)) << "no device, nothing named";
    EXPECT_EQ(gone.pCommand, nullptr) << "no device, no command";
    KX_LED_REQUEST unlisted;
    EXPECT_FALSE(AENToCfgWrite(1999, 0, 0, &unlisted));
    EXPECT_EQ(unlisted.pRow, nullptr);
}

// The queue of posted events' commands keeps their order; a command sent back (no IOC yet)
// goes first again.
TEST_F(Mgmt, LedCommandsAreTakenInTheOrderTheyWereQueued)
{
    // The local taken hides the fixture's list of IOCs of the same name.
    KX_LED_REQUEST a, b, c, taken;
    ASSERT_TRUE(AENToCfgWrite(1043, 0, 0, &a));
    ASSERT_TRUE(AENToCfgWrite(1043, 0, 1, &b));
    ASSERT_TRUE(AENToCfgWrite(1043, 0, 2, &c));
    ASSERT_TRUE(KX_LedCommandQueue(&a, false));
    ASSERT_TRUE(KX_LedCommandQueue(&b, false));
    ASSERT_TRUE(KX_LedCommandTake(&taken));
    EXPECT_EQ(taken.pCommand, a.pCommand);
    ASSERT_TRUE(KX_LedCommandQueue(&c, false));
    // Passing true puts the request at the head. While a was out the queue held b and then c was
    // added behind it, so the order is a, b, c again.
    ASSERT_TRUE(KX_LedCommandQueue(&taken, true));
    for (const KX_LED_REQUEST* want : {&a, &b, &c}) {
        ASSERT_TRUE(KX_LedCommandTake(&taken));
        EXPECT_EQ(taken.pCommand, want->pCommand);
        EXPECT_EQ(taken.PortIndex, want->PortIndex);
        // The taken copy shares its pCommand with a, b or c, so each command is finished through
        // the copy alone and not a second time through the original.
        KX_LedCommandDone(&taken);
    }
    EXPECT_FALSE(KX_LedCommandTake(&taken));
    // An emptied list must drop its tail too, or the next command appended would be linked behind
    // an entry that is already gone.
    EXPECT_EQ(KX_LedCommandList.pTail, nullptr);
}

} // namespace
} // namespace hwtest
