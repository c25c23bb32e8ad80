// Event log: a ring of numbered records in the USER_MESSAGE region, read by sequence
// number through the management interface; alarms; the fallback ring of early events.
#include "kx_event_log.h"

#include <cstring>

#include "kx_init_services.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

// Keeps numbered event records in a ring of slots and hands stretches of it to a reader by
// sequence number. KX_InitEventLog adopts or rebuilds the region's header; while SlotCount is 0,
// nothing is stored or read. KX_PostEvent fills the record at pCurrent, has it numbered and
// committed, then calls the platform hook and raises the alarm. In direct mode pControl and
// pCurrent point into the region; otherwise they point at shadows that are copied out. Events
// posted before KX_OsServices is set wait in KX_EventRing for KX_PostFallbackEvents.
KX_EVENT_LOG KX_EventLog;
KX_EVENT_RECORD KX_EventsLostRecord;
KX_EVENT_RING_ENTRY KX_EventRing[KX_EVENT_RING_ENTRIES];
uint32_t KX_EventRingCount;

namespace {

// Sequence numbers run 3 .. 0xFFFFFFFF and then start again at 3.
constexpr uint64_t kSequencesPerWrap = 0x100000000ull - KX_EVENT_FIRST_SEQUENCE;

uint8_t* EventSlot(uint32_t slot)
{
    return KX_EventLog.pRegion + KX_EVENT_LOG_RECORDS_OFFSET +
           uint64_t(slot) * sizeof(KX_EVENT_RECORD);
}

// Slot of a sequence number of the current wrap. Works for any stored next sequence and
// base slot (a kept header may hold anything there): the result is always below N.
uint32_t SlotOfSequence(uint32_t base, uint32_t sequence)
{
    const uint64_t n = KX_EventLog.SlotCount;
    // Adding 3 * n first keeps the subtraction from going below zero, since n is at least 1. With
    // n = 100 and base 0, sequence 3 maps to slot 0 and 253 to 550 % 100 = 50.
    return uint32_t((uint64_t(base) + sequence + 3 * n - KX_EVENT_FIRST_SEQUENCE) % n);
}

void CopyOut(void* destination, const void* source, uint32_t bytes)
{
    KX_OsServices->CopyMemory(destination, const_cast<void*>(source), KX_EventLog.RegionMemoryId,
                              KX_EventLog.ShadowMemoryId, bytes);
}

// Records between `sequence` and the next sequence, counting across a wrap. A sequence at
// or past next in a log that never wrapped lies ahead: *pAhead is set.
uint64_t RecordsBack(uint32_t sequence, bool* pAhead)
{
    const KX_EVENT_LOG_AREA_HEADER& c = *KX_EventLog.pControl;
    *pAhead = false;
    if (sequence < KX_EVENT_FIRST_SEQUENCE) {
        sequence = KX_EVENT_FIRST_SEQUENCE;
    }
    if (sequence <= c.NextSequence) {
        return c.NextSequence - sequence;
    }
    // A number above next is a stored one only if the numbering has wrapped. With next 10,
    // sequence 0xFFFFFFFE gives 7 + 2 = 9: two records before the wrap, then 3 to 9.
    if (c.WrapCount == 0) {
        *pAhead = true;
        return 0;
    }
    // Written before the last wrap.
    return (uint64_t(c.NextSequence) - KX_EVENT_FIRST_SEQUENCE) + (0x100000000ull - sequence);
}

// The sequence `back` records before the next one.
uint32_t SequenceBack(uint64_t back)
{
    const uint64_t next = KX_EventLog.pControl->NextSequence;
    // With next 10, going back 7 gives sequence 3; going back 9 crosses the wrap and gives
    // 0xFFFFFFFE.
    if (next >= back + KX_EVENT_FIRST_SEQUENCE) {
        return uint32_t(next - back);
    }
    return uint32_t(0x100000000ull - (back - (next - KX_EVENT_FIRST_SEQUENCE)));
}

uint32_t SequenceForward(uint32_t sequence, uint32_t count)
{
    // The sum is 64 bits wide so that passing the top can be seen: 0xFFFFFFFE plus 3 becomes 4.
    const uint64_t s = uint64_t(sequence) + count;
    return s > 0xFFFFFFFFull ? uint32_t(s - kSequencesPerWrap) : uint32_t(s);
}

uint64_t RecordsKept()
{
    const KX_EVENT_LOG_AREA_HEADER& c = *KX_EventLog.pControl;
    if (c.WrapCount != 0) {
        return KX_EventLog.SlotCount;
    }
    const uint64_t written =
        c.NextSequence >= KX_EVENT_FIRST_SEQUENCE ? c.NextSequence - KX_EVENT_FIRST_SEQUENCE : 0;
    return written < KX_EventLog.SlotCount ? written : KX_EventLog.SlotCount;
}

} // namespace

uint32_t KX_EventLogSlotCount(uint32_t regionSize)
{
    // Without this test the unsigned subtraction would wrap and give a huge slot count.
    if (regionSize < KX_EVENT_LOG_RESERVED_BYTES) {
        return 0;
    }
    return (regionSize - KX_EVENT_LOG_RESERVED_BYTES) / sizeof(KX_EVENT_RECORD);
}

void KX_InitEventLog(uint16_t shadowMemoryId, uint64_t regionAddress, uint16_t regionMemoryId,
                     uint32_t direct, uint32_t regionSize)
{
    KX_EVENT_LOG& log = KX_EventLog;
    // Clearing sets SlotCount to 0, which the fill, commit and read paths take as "no log"; on the
    // early return below, pCurrent stays null and must not be used.
    std::memset(&log, 0, sizeof(log));
    const uint32_t n = KX_EventLogSlotCount(regionSize);
    if (n == 0) {
        return; // no room for a single record: events reach only the platform hook
    }
    log.pRegion = reinterpret_cast<uint8_t*>(regionAddress);
    log.RegionSize = regionSize;
    log.RegionMemoryId = regionMemoryId;
    log.ShadowMemoryId = shadowMemoryId;
    log.Direct = direct;
    log.SlotCount = n;

    uint8_t image[sizeof(KX_EVENT_LOG_AREA_HEADER) + sizeof(KX_EVENT_RECORD)];
    KX_OsServices->CopyMemory(image, log.pRegion, shadowMemoryId, regionMemoryId, sizeof(image));
    KX_EVENT_LOG_AREA_HEADER header;
    std::memcpy(&header, image, sizeof(header));

    uint16_t mismatch = 0;
    bool kept = false;
    // A region without the magic value counts as new and reports no mismatch. With it, the first
    // check that fails chooses the event code.
    if (header.Magic == KX_EVENT_LOG_HEADER) {
        if (header.Version != KX_EVENT_LOG_VERSION) {
            mismatch = KX_EVENT_LOG_BAD_VERSION;
        } else if (header.DataSize != regionSize - 512) {
            mismatch = KX_EVENT_LOG_BAD_DATA_SIZE;
        } else if (header.SlotCount != n) {
            mismatch = KX_EVENT_LOG_BAD_SLOT_COUNT;
        } else if (header.BaseSlot > n) {
            mismatch = KX_EVENT_LOG_BAD_BASE_SLOT;
        } else {
            kept = true;
        }
    }
    if (!kept) {
        // The records are left as they are: only the header says what is valid.
        header.Magic = KX_EVENT_LOG_HEADER;
        // Two statements: the first draw is the high half, and one expression would leave the
        // order of the draws to the compiler.
        const uint64_t high = KX_Random();
        header.LogId = (high << 32) | KX_Random();
        header.Version = KX_EVENT_LOG_VERSION;
        header.DataSize = regionSize - 512;
        header.SlotCount = n;
        header.WrapCount = 0;
        header.BaseSlot = 0;
        header.NextSequence = KX_EVENT_FIRST_SEQUENCE;
        header.ReadPosition = KX_EVENT_FIRST_SEQUENCE;
        KX_OsServices->CopyMemory(log.pRegion, &header, regionMemoryId, shadowMemoryId,
                                  sizeof(header));
    }
    log.LogId = header.LogId;

    // Direct mode works on the region itself and resumes at the slot of the next sequence.
    // Otherwise the header image becomes the working copy.
    if (direct) {
        log.pControl = reinterpret_cast<KX_EVENT_LOG_AREA_HEADER*>(log.pRegion);
        log.pCurrent = reinterpret_cast<KX_EVENT_RECORD*>(
            EventSlot(SlotOfSequence(header.BaseSlot, header.NextSequence)));
    } else {
        log.Shadow = header;
        log.pControl = &log.Shadow;
        log.pCurrent = &log.ShadowRecord;
    }

    // pControl and pCurrent must be set by now, because the commit writes through both.
    KX_CommitEvent(kept ? KX_EVENT_LOG_OPENED : KX_EVENT_LOG_CREATED);
    if (mismatch != 0) {
        KX_CommitEvent(mismatch);
    }

    std::memset(&KX_EventsLostRecord, 0, sizeof(KX_EventsLostRecord));
    KX_EventsLostRecord.Code = KX_EVENT_LOG_EVENTS_LOST;
}

void KX_CommitEvent(uint16_t code)
{
    KX_EVENT_LOG& log = KX_EventLog;
    if (log.SlotCount == 0) {
        return;
    }
    KX_EVENT_LOG_AREA_HEADER& c = *log.pControl;
    KX_EVENT_RECORD* record = log.pCurrent;
    const uint32_t slot = SlotOfSequence(c.BaseSlot, c.NextSequence);
    record->Sequence = c.NextSequence;
    record->Zero = 0;
    record->Code = code;
    c.NextSequence++;
    // Reached after sequence 0xFFFFFFFF. Moving the base puts sequence 3 in the slot after the
    // last one, so the ring stays in order: with n = 10 and base 0, the last record is in slot 2
    // and the new base is 3.
    if (c.NextSequence == 0) {
        c.BaseSlot = (slot + 1) % log.SlotCount;
        c.WrapCount++;
        c.NextSequence = KX_EVENT_FIRST_SEQUENCE;
    }
    if (log.Direct) {
        log.pCurrent = reinterpret_cast<KX_EVENT_RECORD*>(
            EventSlot(SlotOfSequence(c.BaseSlot, c.NextSequence)));
    } else {
        // The record goes out before the header that counts it, so the region's header does not
        // announce bytes that have yet to be copied.
        CopyOut(EventSlot(slot), record, sizeof(KX_EVENT_RECORD));
        CopyOut(log.pRegion + KX_EVENT_LOG_CONTROL_OFFSET, &c.WrapCount,
                KX_EVENT_LOG_CONTROL_BYTES);
    }
}

void KX_FillEvent(uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                  uint32_t a6, uint32_t a7, uint32_t a8)
{
    if (KX_EventLog.SlotCount == 0) {
        return;
    }
    // The arguments must be in place before the commit, which copies the record out or moves
    // pCurrent on.
    uint32_t* argument = KX_EventLog.pCurrent->Argument;
    argument[0] = a1;
    argument[1] = a2;
    argument[2] = a3;
    argument[3] = a4;
    argument[4] = a5;
    argument[5] = a6;
    argument[6] = a7;
    argument[7] = a8;
    KX_CommitEvent(code);
}

void KX_PostEvent(uint32_t alarmLevel, uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3,
                  uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8)
{
    // The early ring keeps three arguments; the alarm level and a4 to a8 are dropped.
    if (KX_OsServices == nullptr) {
        KX_LogEventToRing(code, a1, a2, a3);
        return;
    }
    KX_FillEvent(code, a1, a2, a3, a4, a5, a6, a7, a8);
    if (KX_OsServices->PostEvent != nullptr) {
        uint32_t arguments[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
        KX_OsServices->PostEvent(code, arguments);
    }
    // Only a level other than the current one takes the path that changes AlarmState.
    KX_SignalAlarm(alarmLevel == KX_OsServices->AlarmState ? KX_ALARM_KIND_EVENT
                                                           : KX_ALARM_KIND_LEVEL,
                   alarmLevel);
}

uint32_t KX_CurrentAlarmLevel(void)
{
    return KX_OsServices != nullptr ? KX_OsServices->AlarmState : 0;
}

void KX_LogEventToRing(uint16_t code, uint32_t a1, uint32_t a2, uint32_t a3)
{
    KX_EVENT_RING_ENTRY& entry = KX_EventRing[KX_EventRingCount % KX_EVENT_RING_ENTRIES];
    std::memset(&entry, 0, sizeof(entry));
    entry.Code = code;
    entry.Argument[0] = a1;
    entry.Argument[1] = a2;
    entry.Argument[2] = a3;
    KX_EventRingCount++;
}

void KX_PostFallbackEvents(void)
{
    // KX_OsServices must be set, as the loop reads AlarmState through it. Clearing the count keeps
    // a second call from posting the same events again.
    const uint32_t written = KX_EventRingCount;
    KX_EventRingCount = 0;
    const uint32_t count = written < KX_EVENT_RING_ENTRIES ? written : KX_EVENT_RING_ENTRIES;
    // Finds the oldest survivor: 6 writes into a ring of 4 would give 2, and the order 2, 3, 0, 1.
    const uint32_t first = written >= KX_EVENT_RING_ENTRIES ? written % KX_EVENT_RING_ENTRIES : 0;
    for (uint32_t i = 0; i < count; i++) {
        const KX_EVENT_RING_ENTRY& e = KX_EventRing[(first + i) % KX_EVENT_RING_ENTRIES];
        KX_PostEvent(KX_OsServices->AlarmState, uint16_t(e.Code), e.Argument[0], e.Argument[1],
                     e.Argument[2], e.Argument[3], e.Argument[4], e.Argument[5], e.Argument[6],
                     e.Argument[7]);
    }
}

uint32_t KX_ReadEvents(uint32_t start, uint32_t bufferBytes, uint32_t single, uint64_t* pAddress,
                       uint32_t* pBytes, uint16_t* pMemoryId, uint32_t* pNextSequence,
                       uint64_t* pLogId)
{
    KX_EVENT_LOG& log = KX_EventLog;
    *pAddress = 0;
    *pBytes = 0;
    *pMemoryId = log.RegionMemoryId;
    *pLogId = log.LogId;
    if (log.SlotCount == 0) {
        *pNextSequence = start;
        return KX_STATUS_SUCCESS;
    }
    KX_EVENT_LOG_AREA_HEADER& c = *log.pControl;
    const uint64_t kept = RecordsKept();
    // Starts 0, 1 and 2 are requests, not sequences: the next number to be written, the oldest
    // kept record and the saved read position.
    if (start == 0) {
        *pNextSequence = c.NextSequence;
        return KX_STATUS_SUCCESS;
    }
    if (start == 1) {
        start = SequenceBack(kept);
    } else if (start == 2) {
        start = c.ReadPosition;
    }

    bool ahead = false;
    const uint64_t back = RecordsBack(start, &ahead);
    if (ahead || back == 0) {
        *pNextSequence = start;
        return KX_STATUS_SUCCESS;
    }
    // The wanted records are overwritten. With 100 slots and next 253, start 50 lies 203 back: the
    // reader gets the lost-events record and continues at 153.
    if (back > kept) {
        *pAddress = reinterpret_cast<uint64_t>(&KX_EventsLostRecord);
        *pBytes = sizeof(KX_EVENT_RECORD);
        *pMemoryId = log.ShadowMemoryId;
        *pNextSequence = SequenceBack(kept);
        return KX_STATUS_SUCCESS;
    }

    // In place, from the start's slot to the newest record or the ring's last slot.
    const uint64_t n = log.SlotCount;
    const uint64_t nextSlot = SlotOfSequence(c.BaseSlot, c.NextSequence);
    // With n = 100, base 0 and next 253, start 173 lies 80 back, in slot (50 + 100 - 80) % 100 =
    // 70. Only 30 records fit before the ring's end, so the reader returns at 203 for the other
    // 50, from slot 0.
    const uint32_t slot = uint32_t((nextSlot + n - back % n) % n);
    uint64_t count = back;
    if (count > n - slot) {
        count = n - slot;
    }
    const uint64_t fits = single ? 1 : bufferBytes / sizeof(KX_EVENT_RECORD);
    if (count > fits) {
        count = fits;
    }
    if (count == 0) {
        *pNextSequence = start;
        return KX_STATUS_SUCCESS;
    }
    *pAddress = reinterpret_cast<uint64_t>(EventSlot(slot));
    *pBytes = uint32_t(count * sizeof(KX_EVENT_RECORD));
    *pNextSequence = SequenceForward(start, uint32_t(count));

    bool readAhead = false;
    const uint64_t readBack = RecordsBack(c.ReadPosition, &readAhead);
    // Distances from the newest record are compared, not sequences, because after a wrap a later
    // record can have a smaller number. Rereading old records leaves the position alone.
    if (!readAhead && back - count < readBack) {
        c.ReadPosition = *pNextSequence;
        if (!log.Direct) {
            CopyOut(log.pRegion + KX_EVENT_LOG_CONTROL_OFFSET, &c.WrapCount,
                    KX_EVENT_LOG_CONTROL_BYTES);
        }
    }
    return KX_STATUS_SUCCESS;
}

void KX_SignalAlarm(uint32_t kind, uint32_t level)
{
    if (KX_OsServices == nullptr) {
        return;
    }
    uint32_t bits;
    // A level above 5 fails this test and ends in the alert branch, with AlarmState unchanged.
    if ((kind == KX_ALARM_KIND_LEVEL || kind == KX_ALARM_KIND_LEVEL_UNITS) && level <= 5) {
        bits = kind == KX_ALARM_KIND_LEVEL_UNITS ? KX_ALARM_BIT_UNITS : 0;
        // The old state is tested before it is replaced, so the level bits mark changes only.
        // Going from 2 to 3 sets the level 3 bit; going from 3 to 0 sets no level bit, and
        // KX_ALARM_KIND_LEVEL then notifies nobody.
        if (level == 2 && KX_OsServices->AlarmState != 2) {
            bits |= KX_ALARM_BIT_LEVEL2;
        }
        if (level == 3 && KX_OsServices->AlarmState != 3) {
            bits |= KX_ALARM_BIT_LEVEL3;
        }
        KX_OsServices->AlarmState = level;
    } else if (kind == KX_ALARM_KIND_EVENT) {
        bits = KX_ALARM_BIT_EVENT;
    } else if (kind == KX_ALARM_KIND_CHANGE) {
        bits = KX_ALARM_BIT_UNITS | KX_ALARM_BIT_EVENT;
    } else {
        bits = KX_ALARM_BIT_ALERT;
    }
    if (bits != 0 && KX_AlarmNotifyEnabled) {
        KX_OsServices->Notify(bits, 0, bits);
    }
}
