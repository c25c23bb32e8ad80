// Event-driven drive LEDs: a listed event becomes a management command 29 with sub-code
// 0x4021 naming the drives to change (the members of the array of an array event, or the
// drive of a drive event) and the LED fields to set and clear.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_config_services.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_physical_device.h"
#include "kx_runtime_services.h"

// Turns an event code with two arguments into an LED command and follows it to its completion
// report. AENToCfgWrite looks the code up in KX_LedEventTable, has BuildManageLEDDevice fill the
// packet and leaves a heap copy in the request. CfgWriteToIOC wraps a command in an IOC when the
// layer can take one, and KX_CfgWriteIocDone releases that IOC with its buffer. A request can wait
// in KX_LedCommandList, which passes the command pointer along without copying the command.
// KX_LedCommandDone posts the closing event and frees the command.
bool KX_HW_CacheAllowsConfigWrite(void);
KX_IOC* KX_HW_ConfigWriteIoc(uint8_t* command, KX_IOC_CALLBACK done);

namespace {

// Bit of a row's Control. Set, the event's arguments are a controller slot and a port; clear, the
// first argument is an array index.
constexpr uint32_t kControlDrive = 0x2;
constexpr uint32_t kEntriesAt = 56;
constexpr uint32_t kEntrySize = 16;
// The command is 1024 bytes: 56 bytes of header and at most 60 entries.
constexpr uint32_t kMaxEntries = (KX_HW_MGMT_PACKET_SIZE - kEntriesAt) / kEntrySize;
static_assert(kMaxEntries == 60);

// Searched from the top by EventCode; the row with 0xFFFF must stay last because it ends the
// search.
constexpr KX_LED_EVENT_ROW KX_LedEventTable[] = {
    {0x20000000, 0x20, 2, 1013}, {0, 0x20000D00, 0, 1014}, {0x800, 0, 0, 1015},
    {0x400, 0, 0, 1016},         {0x200, 0x100, 0, 1017},  {0, 0x200, 0, 1018},
    {0, 0x200, 0, 1019},         {0x200, 0x100, 0, 1020},  {0, 0x200, 0, 1021},
    {0, 0x200, 0, 1022},         {0x40001000, 0, 0, 1023}, {0, 0x40001000, 0, 1024},
    {0, 0x40001000, 0, 1025},    {0x200, 0x100, 0, 1026},  {0, 0x200, 0, 1027},
    {0, 0x200, 0, 1028},         {0, 0, 2, 1041},          {0x8000, 0x20, 2, 1042},
    {0x20, 0xFFFFFFFF, 2, 1043}, {0x20000000, 0, 2, 1049}, {0x200, 0x100, 0, 1053},
    {0, 0x200, 0, 1054},         {0, 0x200, 0, 1055},      {0x40, 0, 2, 1061},
    {0, 0x200, 0, 1097},         {0, 0x40001000, 0, 1098}, {0, 0x200, 0, 1099},
    {0, 0x200, 0, 1100},         {0, 0x200, 0, 1101},      {0, 0x200, 0, 1102},
    {0, 0x40001000, 0, 1103},    {0, 0x200, 0, 1104},      {0, 0x200, 0, 1105},
    {0, 0x200, 0, 1106},         {0, 0x200, 0, 1107},      {0, 0x40001000, 0, 1108},
    {0, 0x200, 0, 1109},         {0, 0x200, 0, 1110},      {0, 0x200, 0, 1111},
    {0x2000, 0, 2, 1132},        {0, 0x2000, 2, 1133},     {0, 0x200, 0, 1137},
    {0x20020, 0, 2, 1149},       {0x20100, 0, 2, 1150},    {0, 0x20120, 2, 1151},
    {0x100, 0x200, 0, 1152},     {0, 0, 0, 0xFFFF},
};

// Entry n starts at 56 + 16 * n: entry 1 at byte 72, entry 59 at byte 1000. The caller keeps the
// index below kMaxEntries. The last four bytes of an entry are not written and keep the zeros from
// BuildManageLEDDevice.
void KX_HW_PutEntry(uint8_t* command, uint32_t index, uint64_t id, uint16_t first, uint16_t second)
{
    uint32_t at = kEntriesAt + index * kEntrySize;
    KX_HW_Put64(command, at, id);
    KX_HW_Put16(command, at + 8, first);
    KX_HW_Put16(command, at + 10, second);
}

// Writes one entry per member, span by span, and returns how many. The result is 0 for index 0, an
// index past the table, an empty slot or an array without a member table.
uint32_t KX_HW_ArrayEntries(uint8_t* command, uint32_t arrayIndex)
{
    if (arrayIndex == 0 || arrayIndex >= KX_LOGICAL_DEVICE_SLOTS) {
        return 0;
    }
    const KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[arrayIndex];
    if (ld == nullptr) {
        return 0;
    }
    // One step only, and Partner wins over CopyPartner. The members named are then those of the
    // other device, not of the index asked for.
    if (ld->Partner != nullptr) {
        ld = ld->Partner;
    } else if (ld->TaskKind == KX_TASK_COPY && ld->CopyPartner != nullptr) {
        ld = ld->CopyPartner;
    }
    if (ld->SpanMembers == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    for (uint32_t s = 0; s < ld->first_count; ++s) {
        for (uint32_t m = 0; m < ld->second_count; ++m) {
            // Tested before the write: entry 60 would start at byte 1016 and run past the
            // 1024-byte packet.
            if (count == kMaxEntries) {
                // More members than one command holds: the first 60 are named.
                KX_HW_Print("%s: more than %u elements, the rest keep their LEDs\n",
                            "BuildManageLEDDevice", kMaxEntries);
                return count;
            }
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(ld, s, m);
            KX_HW_PutEntry(command, count++, e->Disk.DeviceID, e->Disk.DeviceHandle.Internal,
                           e->Disk.DeviceHandle.Route);
        }
    }
    return count;
}

// Fills entry 0 in either case. The result is 1 for a configured member, named by its device id
// and handle, and 0 for a bare port, named by id 0, slot and port.
uint32_t KX_HW_DriveEntries(uint8_t* command, uint32_t controllerSlot, uint32_t port)
{
    uint32_t n = 0;
    // The count ends the walk after 65536 records, even if the links form a ring.
    for (const KX_CORE_PHYSICAL_DEVICE* pd = KX_PhysicalDevices; pd != nullptr && n < 0x10000;
         pd = pd->Next, ++n) {
        // The record keeps slot and port as digit characters, so slot 2 is compared as '2'.
        if (pd->ControllerDigit != static_cast<char>('0' + controllerSlot) ||
            pd->PortDigit != static_cast<char>('0' + port)) {
            continue;
        }
        if (pd->Type == KX_PD_TYPE_INITIALIZE &&
            (pd->State == KX_PD_STATE_ONLINE || pd->State == KX_PD_STATE_SMART_ERROR)) {
            KX_HW_PutEntry(command, 0, pd->Id.DeviceID, pd->Id.DeviceHandle.Internal,
                           pd->Id.DeviceHandle.Route);
            return 1;
        }
        // The first record at this port decides; later ones are not looked at.
        break;
    }
    // Not a configured member: the port itself is named.
    KX_HW_PutEntry(command, 0, 0, static_cast<uint16_t>(controllerSlot),
                   static_cast<uint16_t>(port));
    return 0;
}

} // namespace

// False only for an array event that found no member to name. A drive event gives true even with a
// count of 0, since entry 0 then holds the port.
bool BuildManageLEDDevice(uint8_t* command, const KX_LED_EVENT_ROW* row, uint32_t arrayIndex,
                          uint32_t argument1, uint32_t argument2)
{
    std::memset(command, 0, KX_HW_MGMT_PACKET_SIZE);
    KX_HW_Put32(command, 0, KX_CMD_MANAGE_PHYSICAL_DEVICE);
    KX_HW_Put64(command, 8, KX_ConfigGeneration);
    KX_HW_Put32(command, 24, 2);
    KX_HW_Put32(command, 28, 1);
    KX_HW_Put32(command, 32, 0x4021);
    KX_HW_Put32(command, 40, row->SetFields);
    KX_HW_Put32(command, 44, row->ClearFields);
    KX_HW_Put32(command, 48, row->Control);
    KX_HW_Put32(command, 52, row->EventCode);
    bool named = true;
    uint32_t count = 0;
    if ((row->Control & kControlDrive) != 0) {
        count = KX_HW_DriveEntries(command, argument1, argument2);
    } else {
        count = KX_HW_ArrayEntries(command, arrayIndex);
        named = count != 0;
    }
    KX_HW_Put32(command, 36, count);
    KX_HW_Print("%s: device_count=%d\n", "BuildManageLEDDevice", count);
    return named;
}

// pHead and pTail are both null when the list is empty. The list functions take no lock, so their
// callers must keep the calls from overlapping.
KX_LED_COMMAND_LIST KX_LedCommandList;

// False means the event is not listed or its array has no members to name. True with a null
// pCommand means the heap copy could not be allocated.
bool AENToCfgWrite(uint32_t eventCode, uint32_t argument1, uint32_t argument2,
                   KX_LED_REQUEST* request)
{
    std::memset(request, 0, sizeof(*request));
    const KX_LED_EVENT_ROW* row = nullptr;
    for (const KX_LED_EVENT_ROW& r : KX_LedEventTable) {
        // Tested before the compare, so an event whose low half is 0xFFFF does not match the end
        // row.
        if (r.EventCode == 0xFFFF) {
            break;
        }
        // Only the low 16 bits select the row: 0x103F5 finds 1013 (0x3F5), while the request keeps
        // the full value.
        if (r.EventCode == (eventCode & 0xFFFF)) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        return false;
    }
    request->pRow = row;
    request->EventCode = eventCode;
    request->ArrayIndex = argument1;
    request->ControllerIndex = argument1;
    request->PortIndex = argument2;
    KX_HW_Print("%s: LEDSetFields=0x%x, LEDClearFields=0x%x, Control=0x%x, Reason=%d, "
                "array_index=0x%x, controller_index=0x%x, port_index=0x%x\n",
                "AENToCfgWrite", row->SetFields, row->ClearFields, row->Control, eventCode,
                argument1, argument1, argument2);
    // Built on the stack first, so there is nothing to free when no member is named.
    uint8_t work[KX_HW_MGMT_PACKET_SIZE];
    if (!BuildManageLEDDevice(work, row, argument1, argument1, argument2)) {
        return false;
    }
    uint8_t* command = static_cast<uint8_t*>(KX_MALLOC(KX_HW_MGMT_PACKET_SIZE));
    if (command != nullptr) {
        std::memcpy(command, work, sizeof(work));
        request->pCommand = command;
    }
    return true;
}

// The result is 1 whether or not an IOC was made. pIoc is assigned only when all four conditions
// hold, and otherwise keeps its earlier value.
uint32_t CfgWriteToIOC(uint8_t* command, KX_LED_REQUEST* request)
{
    if (KX_InitDone != 0 && KX_DumpMode == 0 && KX_FreeIocCount != 0 &&
        KX_HW_CacheAllowsConfigWrite()) {
        request->pIoc = KX_HW_ConfigWriteIoc(command, KX_CfgWriteIocDone);
        KX_HW_Print("%s: pIoc=0x%p\n", "CfgWriteToIOC", static_cast<void*>(request->pIoc));
    }
    return 1;
}

// The buffer goes before the IOC because its address is read from the IOC. It must be memory that
// KX_FREE accepts.
void KX_CfgWriteIocDone(KX_IOC* ioc)
{
    if (ioc->Chunk.EntryCount != 0 && ioc->Chunk.Entry[0].Address != 0) {
        KX_FREE(reinterpret_cast<void*>(static_cast<uintptr_t>(ioc->Chunk.Entry[0].Address)));
        ioc->Chunk.Entry[0].Address = 0;
    }
    KX_FreeIoc(ioc);
}

// Event 1147 carries slot and port, 1148 the array index. Neither has a row in KX_LedEventTable,
// so AENToCfgWrite makes no further LED command of them. A request without a row is reported as an
// array event.
void KX_LedCommandDone(KX_LED_REQUEST* request)
{
    if (request->pRow != nullptr && (request->pRow->Control & kControlDrive) != 0) {
        KX_HW_PostEvent(1147, request->ControllerIndex, request->PortIndex);
    } else {
        KX_HW_PostEvent(1148, request->ArrayIndex, 0);
    }
    if (request->pCommand != nullptr) {
        KX_FREE(request->pCommand);
        request->pCommand = nullptr;
    }
}

// On true the entry holds the command pointer; on false the list is unchanged and the command is
// still the caller's. With atHead the request becomes the next one taken.
bool KX_LedCommandQueue(const KX_LED_REQUEST* request, bool atHead)
{
    auto* entry = static_cast<KX_LED_COMMAND_ENTRY*>(KX_MALLOC(sizeof(KX_LED_COMMAND_ENTRY)));
    if (entry == nullptr) {
        return false;
    }
    entry->pNext = nullptr;
    entry->pCommand = request->pCommand;
    entry->pRow = request->pRow;
    entry->EventCode = request->EventCode;
    entry->ArrayIndex = request->ArrayIndex;
    entry->ControllerIndex = request->ControllerIndex;
    entry->PortIndex = request->PortIndex;
    if (KX_LedCommandList.pHead == nullptr) {
        KX_LedCommandList.pHead = entry;
        KX_LedCommandList.pTail = entry;
    } else if (atHead) {
        entry->pNext = KX_LedCommandList.pHead;
        KX_LedCommandList.pHead = entry;
    } else {
        KX_LedCommandList.pTail->pNext = entry;
        KX_LedCommandList.pTail = entry;
    }
    return true;
}

// Hands the first entry's command back to the caller. On an empty list the request is left
// untouched.
bool KX_LedCommandTake(KX_LED_REQUEST* request)
{
    KX_LED_COMMAND_ENTRY* entry = KX_LedCommandList.pHead;
    if (entry == nullptr) {
        return false;
    }
    KX_LedCommandList.pHead = entry->pNext;
    // Without this, pTail would keep pointing to the entry freed below.
    if (KX_LedCommandList.pHead == nullptr) {
        KX_LedCommandList.pTail = nullptr;
    }
    // An entry does not store pIoc, so it comes out null.
    std::memset(request, 0, sizeof(*request));
    request->pCommand = entry->pCommand;
    request->pRow = entry->pRow;
    request->EventCode = entry->EventCode;
    request->ArrayIndex = entry->ArrayIndex;
    request->ControllerIndex = entry->ControllerIndex;
    request->PortIndex = entry->PortIndex;
    KX_FREE(entry);
    return true;
}
