// The emulated controller identity of the AHCI family. Chipset controllers have no flash part
// and no one-wire serial-number device, so the family keeps one identity block in memory and
// serves it through the same routine slots that real parts would use.
#include <cstring>

#include "ich6/kx_hw_ich6.h"

// Keeps a made-up controller identity in memory and answers flash, one-wire and identity requests
// from it. BuildIdentity fills the block, the id scratch and the serial ROM at registration, and
// must run before TakeIdentity, which adds the model name and copies the result into the adapter
// descriptor. The flash routines read and write the block and the scratch directly, so a write
// shows in a descriptor only when TakeIdentity runs again. All state is global and shared by the
// family's controllers.
constexpr uint32_t KX_HW_ICH6_IDENTITY_SIZE = 124;
constexpr uint32_t KX_HW_ICH6_IDENTITY_MAGIC = 0x05192A1D;
constexpr uint32_t KX_HW_ICH6_FLASH_IDENTITY = 0x18000;
constexpr uint32_t KX_HW_ICH6_FLASH_SCRATCH = 0x1C000;
// The emulated 48-bit controller id and the one used when the block has no magic.
constexpr uint16_t KX_HW_ICH6_ID_WORDS[3] = {0x4B58, 0x0AC1, 0x0001};
// The same id as the three words above with the first one lowest: 0x4B58, then 0x0AC1 shifted by
// 16 and 0x0001 by 32.
constexpr uint64_t KX_HW_ICH6_DEFAULT_ID = 0x00010AC14B58ull;

uint8_t KX_HW_ICH6_Identity[KX_HW_ICH6_IDENTITY_SIZE];
uint8_t KX_HW_ICH6_IdentityCopy[KX_HW_ICH6_IDENTITY_SIZE];
uint8_t KX_HW_ICH6_IdScratch[16];
uint8_t KX_HW_ICH6_EmulatedRom[10];
uint32_t KX_HW_ICH6_PrimaryClaimed;
uint16_t KX_HW_ICH6_LastVendorId;
char KX_HW_ICH6_ModelName[32];

// Position of the next ROM bit to send, 0 to 63. The flag beside it is set while a reset still
// waits for its presence answer.
static uint32_t KX_HW_ICH6_OneWireBit;
static uint32_t KX_HW_ICH6_OneWireReset;

static void KX_HW_ICH6_Put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

static uint16_t KX_HW_ICH6_Get16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1), bits least significant first.
static uint8_t KX_HW_ICH6_Crc8(const uint8_t* data, uint32_t length)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < length; i++) {
        uint8_t byte = data[i];
        for (uint32_t b = 0; b < 8; b++) {
            const uint8_t mix = (crc ^ byte) & 1;
            crc >>= 1;
            if (mix) {
                // 0x8C is the polynomial 0x31 with its bits reversed, to suit data taken low bit
                // first.
                crc ^= 0x8C;
            }
            byte >>= 1;
        }
    }
    return crc;
}

void KX_HW_ICH6_BuildIdentity(void)
{
    std::memset(KX_HW_ICH6_Identity, 0, sizeof(KX_HW_ICH6_Identity));
    // Words are stored low byte first, so these two form the magic 0x05192A1D that TakeIdentity
    // checks.
    KX_HW_ICH6_Put16(KX_HW_ICH6_Identity + 0, 0x2A1D);
    KX_HW_ICH6_Put16(KX_HW_ICH6_Identity + 2, 0x0519);
    // The fields used later are the word at 6 (non-zero: an id is present), the word at 8
    // (identity state) and the 32-byte name at 66.
    KX_HW_ICH6_Put16(KX_HW_ICH6_Identity + 4, 1);
    KX_HW_ICH6_Put16(KX_HW_ICH6_Identity + 6, 1);
    KX_HW_ICH6_Put16(KX_HW_ICH6_Identity + 8, 0);
    KX_HW_ICH6_Identity[12 + 2] = 0x02; // 0x20000
    KX_HW_ICH6_Put16(KX_HW_ICH6_Identity + 64, 1);
    std::memset(KX_HW_ICH6_IdScratch, 0, sizeof(KX_HW_ICH6_IdScratch));
    std::memset(KX_HW_ICH6_EmulatedRom, 0, sizeof(KX_HW_ICH6_EmulatedRom));
    // ROM layout: byte 0 is 1, bytes 2 to 7 hold the id words and byte 8 the check byte.
    KX_HW_ICH6_EmulatedRom[0] = 1;
    for (uint32_t w = 0; w < 3; w++) {
        KX_HW_ICH6_Put16(KX_HW_ICH6_IdScratch + 2 * w, KX_HW_ICH6_ID_WORDS[w]);
        KX_HW_ICH6_Put16(KX_HW_ICH6_EmulatedRom + 2 + 2 * w, KX_HW_ICH6_ID_WORDS[w]);
    }
    // Tries each check byte until the CRC over the whole ROM is 0. Byte 9 is 0 and leaves a zero
    // CRC at zero, so byte 8 ends up as the CRC of bytes 0 to 7.
    for (uint32_t check = 0; check < 256; check++) {
        KX_HW_ICH6_EmulatedRom[8] = static_cast<uint8_t>(check);
        if (KX_HW_ICH6_Crc8(KX_HW_ICH6_EmulatedRom, sizeof(KX_HW_ICH6_EmulatedRom)) == 0) {
            break;
        }
    }
    KX_HW_ICH6_OneWireBit = 0;
    KX_HW_ICH6_OneWireReset = 0;
}

// Publishes the identity in the caller's descriptor and mirrors the id and flags into the
// controller's copy, which was made earlier. If flash writes have destroyed the magic, the default
// id and state 1 are used and the name and flags stay untouched.
void KX_HW_ICH6_TakeIdentity(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ADAPTER_DESC* adapter)
{
    if (KX_HW_ICH6_ModelName[0] != 0) {
        std::memcpy(KX_HW_ICH6_Identity + 66, KX_HW_ICH6_ModelName, 32);
    }
    // The working copy keeps a non-zero identity state it already has.
    const uint16_t keptState = KX_HW_ICH6_Get16(KX_HW_ICH6_IdentityCopy + 8);
    std::memcpy(KX_HW_ICH6_IdentityCopy, KX_HW_ICH6_Identity, sizeof(KX_HW_ICH6_IdentityCopy));
    if (keptState != 0) {
        KX_HW_ICH6_Put16(KX_HW_ICH6_IdentityCopy + 8, keptState);
    }
    const uint32_t magic = KX_HW_ICH6_Get16(KX_HW_ICH6_IdentityCopy) |
                           static_cast<uint32_t>(KX_HW_ICH6_Get16(KX_HW_ICH6_IdentityCopy + 2))
                               << 16;
    if (magic == KX_HW_ICH6_IDENTITY_MAGIC) {
        adapter->IdentityState = KX_HW_ICH6_Get16(KX_HW_ICH6_IdentityCopy + 8);
        adapter->Flags &= ~1u;
        const bool hasId = KX_HW_ICH6_Get16(KX_HW_ICH6_IdentityCopy + 6) != 0;
        // The first controller with an id takes the primary flag; PrimaryClaimed then keeps it
        // from later ones.
        if (KX_HW_ICH6_PrimaryClaimed == 0 && hasId) {
            adapter->Flags |= KX_HW_ADAPTER_FLAG_PRIMARY;
            KX_HW_ICH6_PrimaryClaimed = 1;
        }
        std::memcpy(adapter->Name, KX_HW_ICH6_IdentityCopy + 66, sizeof(adapter->Name));
        adapter->ControllerId = 0;
        if (hasId) {
            // Built from the scratch, lowest word first, so an id written through the flash window
            // is the one reported.
            for (uint32_t w = 0; w < 3; w++) {
                adapter->ControllerId |=
                    static_cast<uint64_t>(KX_HW_ICH6_Get16(KX_HW_ICH6_IdScratch + 2 * w))
                    << (16 * w);
            }
        }
    } else {
        adapter->IdentityState = 1;
        adapter->ControllerId = KX_HW_ICH6_DEFAULT_ID;
    }
    ctrl->Adapter.ControllerId = adapter->ControllerId;
    ctrl->Adapter.Flags = adapter->Flags;
    KX_HW_ICH6_LastVendorId = adapter->VendorId;
}

// Serves two windows and answers 0xFF elsewhere, as erased flash does. In the identity window only
// the first 124 bytes have contents.
uint8_t KX_HW_ICH6_FlashReadByte(void*, uint32_t position)
{
    if (position == 0) {
        return 0xBF;
    }
    if (position == 1) {
        return 0x52;
    }
    if (position >= KX_HW_ICH6_FLASH_IDENTITY && position < KX_HW_ICH6_FLASH_IDENTITY + 0x4000) {
        const uint32_t k = position - KX_HW_ICH6_FLASH_IDENTITY;
        return k < KX_HW_ICH6_IDENTITY_SIZE ? KX_HW_ICH6_Identity[k] : 0xFF;
    }
    if (position >= KX_HW_ICH6_FLASH_SCRATCH && position < KX_HW_ICH6_FLASH_SCRATCH + 0x1000) {
        // The 16 scratch bytes repeat through the 4 KB window: position 0x1C013 reads byte 3.
        // Writes reach only the first 16 positions.
        return KX_HW_ICH6_IdScratch[position & 0xF];
    }
    return 0xFF;
}

// Positions outside the identity block and the 16 scratch bytes are ignored.
void KX_HW_ICH6_FlashWriteByte(void*, uint32_t position, uint8_t value)
{
    if (position >= KX_HW_ICH6_FLASH_IDENTITY &&
        position < KX_HW_ICH6_FLASH_IDENTITY + KX_HW_ICH6_IDENTITY_SIZE) {
        KX_HW_ICH6_Identity[position - KX_HW_ICH6_FLASH_IDENTITY] = value;
    } else if (position >= KX_HW_ICH6_FLASH_SCRATCH &&
               position < KX_HW_ICH6_FLASH_SCRATCH + sizeof(KX_HW_ICH6_IdScratch)) {
        KX_HW_ICH6_IdScratch[position - KX_HW_ICH6_FLASH_SCRATCH] = value;
    }
}

// Driving the line low counts as a reset: it rewinds to bit 0 and makes the next read answer the
// presence pulse. A high level changes nothing.
void KX_HW_ICH6_OneWireWrite(void*, uint32_t level)
{
    if (level == 0) {
        KX_HW_ICH6_OneWireBit = 0;
        KX_HW_ICH6_OneWireReset = 1;
    }
}

uint32_t KX_HW_ICH6_OneWireRead(void*)
{
    if (KX_HW_ICH6_OneWireReset != 0) {
        KX_HW_ICH6_OneWireReset = 0;
        return 0; // presence pulse
    }
    const uint32_t bit = KX_HW_ICH6_OneWireBit;
    // Wraps after 64 bits, so reads past the end start again at byte 0 without a new reset.
    KX_HW_ICH6_OneWireBit = (bit + 1) & 63;
    // Bits go out lowest first: bit 19 is bit 3 of byte 2, which is 1 for 0x58.
    return KX_HW_ICH6_EmulatedRom[bit / 8] >> (bit % 8) & 1;
}

// Writes 8 bytes: the six id bytes from the ROM, low byte first, then two zeros. It always returns
// 0.
uint32_t KX_HW_ICH6_ReadSerialNumber(KX_HW_CommonCtrlInfo*, uint8_t* out8)
{
    std::memcpy(out8, KX_HW_ICH6_EmulatedRom + 2, 6);
    out8[6] = 0;
    out8[7] = 0;
    return 0;
}

// The common layer's identity record begins with the 32-byte controller name and is no larger
// than 64 bytes; the whole block stays readable through the flash window.
void KX_HW_ICH6_GetIdentity(void*, void* out)
{
    // Taken from the block itself, not the working copy, so the name is zero until TakeIdentity
    // stores a model or a flash write sets it.
    std::memcpy(out, KX_HW_ICH6_Identity + 66, 32);
}

void KX_HW_ICH6_QueryInfo(void*, uint32_t type, uint8_t* out)
{
    static const uint8_t answers[] = {0x55, 0x2F, 0x18, 0x52, 0x26};
    // Exactly one byte is written for any type; one with no answer gets 0xFF.
    if (type < sizeof(answers)) {
        *out = answers[type];
    } else if (type == 98) {
        *out = 2;
    } else {
        *out = 0xFF;
    }
}
