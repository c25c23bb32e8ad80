// Per-port start queues of the controller families: IOCs a port cannot take now wait in LBA
// order. Two normal lists alternate, one swept by the start pointer while the other fills,
// so that an IOC arriving behind the sweep waits at most one list's worth; a third list
// holds high-priority IOCs, which are always started first. Used under the interrupt lock.
#include "cmn/kx_hw_cmn_internal.h"

namespace {

// Returns the link itself rather than a copy, so KX_HW_Next(a) = b relinks a. The links live in
// the IOC's own area, so an IOC can wait in only one list at a time.
KX_IOC*& KX_HW_Next(KX_IOC* ioc)
{
    return KX_HW_CMN_IocArea(ioc)->pNext;
}

KX_IOC*& KX_HW_Prev(KX_IOC* ioc)
{
    return KX_HW_CMN_IocArea(ioc)->pPrev;
}

// Both normal lists are empty. High-priority IOCs still waiting keep their list.
void KX_HW_ResetQueue(KX_HW_START_QUEUE* q)
{
    // While high-priority IOCs wait, the loop stops before their list, so its head, tail and count
    // survive. Their start pointer is kept below for the same reason.
    uint32_t last =
        q->Count[KX_HW_START_LIST_HIGH] == 0 ? KX_HW_START_LISTS : KX_HW_START_LIST_HIGH;
    for (uint32_t l = 0; l < last; ++l) {
        q->Head[l] = nullptr;
        q->Tail[l] = nullptr;
        q->Count[l] = 0;
    }
    q->NextStart = nullptr;
    if (last == KX_HW_START_LISTS) {
        q->HighPriorityNextStart = nullptr;
    }
    q->LastStarted = nullptr;
    q->StartList = 0;
    q->FillList = 0;
}

// A list is busy once it holds more than the limit, or at any length while a switch is pending. A
// busy fill list gets the start role alone, so that later arrivals do not join the list being
// swept.
bool KX_HW_Busy(const KX_HW_START_QUEUE* q, uint32_t list)
{
    return q->Count[list] > KX_HW_START_LIST_LIMIT || q->SwitchPending != 0;
}

// The start list is empty: the fill list becomes the start list.
void KX_HW_SwapRoles(KX_HW_START_QUEUE* q)
{
    uint32_t emptied = q->StartList;
    uint32_t other = 1 - emptied;
    // Read before the roles change, because it decides whether new IOCs get a list of their own.
    // With list 0 emptied and list 1 not busy, both roles end as list 1; if list 1 is busy, it is
    // swept while list 0 fills.
    bool busy = KX_HW_Busy(q, other);
    q->StartList = other;
    q->NextStart = q->Head[other];
    if (busy) {
        q->SwitchPending = 0;
        q->FillList = emptied;
    }
}

// The start pointers are not touched, so the caller must first move the one that names this IOC.
// The IOC must really be in `list`, since that list's head, tail and count are changed.
void KX_HW_Unlink(KX_HW_START_QUEUE* q, uint32_t list, KX_IOC* ioc)
{
    KX_IOC* prev = KX_HW_Prev(ioc);
    KX_IOC* next = KX_HW_Next(ioc);
    if (prev != nullptr) {
        KX_HW_Next(prev) = next;
    } else {
        q->Head[list] = next;
    }
    if (next != nullptr) {
        KX_HW_Prev(next) = prev;
    } else {
        q->Tail[list] = prev;
    }
    KX_HW_Next(ioc) = nullptr;
    KX_HW_Prev(ioc) = nullptr;
    q->Count[list] -= 1;
}

} // namespace

// Chooses a list, links the IOC by ascending LBA, then pulls the start pointer back if the sweep
// would otherwise pass over it. IOCs with equal LBAs keep their order of arrival.
void KX_HW_CMN_StartQueueInsert(KX_HW_START_QUEUE* q, KX_IOC* ioc)
{
    uint32_t list = KX_HW_START_LIST_HIGH;
    if ((ioc->Flags & KX_IOC_FLAG_HIGH_PRIORITY) == 0) {
        // True at counts 0, 32, 64 and so on. The mark makes KX_HW_Busy answer true whatever the
        // length of the list.
        if ((q->CompletionCount & 0x1F) == 0) {
            q->SwitchPending = 1;
        }
        if (q->FillList == q->StartList) {
            if (q->Count[q->FillList] > KX_HW_START_LIST_LIMIT) {
                q->FillList = 1 - q->FillList;
            }
        } else if (q->Count[q->StartList] == 0 && KX_HW_Busy(q, q->FillList)) {
            q->SwitchPending = 0;
            // With both lists empty there is nothing to sweep, so the roles stay and only the
            // pending switch is dropped.
            if (q->Count[q->FillList] != 0) {
                uint32_t emptied = q->StartList;
                q->StartList = q->FillList;
                q->NextStart = q->Head[q->StartList];
                q->FillList = emptied;
            }
        }
        list = q->FillList;
    }

    KX_IOC*& head = q->Head[list];
    KX_IOC*& tail = q->Tail[list];
    KX_HW_Next(ioc) = nullptr;
    KX_HW_Prev(ioc) = nullptr;
    bool atHeadOrMiddle = false;
    if (head == nullptr) {
        head = ioc;
        tail = ioc;
        if (list == KX_HW_START_LIST_HIGH) {
            q->HighPriorityNextStart = ioc;
        } else if (list == q->StartList) {
            q->NextStart = ioc;
        }
    } else if (ioc->Lba >= tail->Lba) {
        KX_HW_Prev(ioc) = tail;
        KX_HW_Next(tail) = ioc;
        tail = ioc;
    } else if (ioc->Lba < head->Lba) {
        KX_HW_Next(ioc) = head;
        KX_HW_Prev(head) = ioc;
        head = ioc;
        atHeadOrMiddle = true;
    } else {
        // Walks back to the last IOC whose LBA is not above the new one. With 10, 20, 40 queued
        // and a new 30, it stops at 20 and links 30 before 40. The head's LBA is not above the new
        // one here, so the walk ends there at the latest.
        KX_IOC* at = tail;
        for (uint32_t steps = 0; at != nullptr && steps < q->Count[list]; ++steps) {
            if (at->Lba <= ioc->Lba) {
                break;
            }
            at = KX_HW_Prev(at);
        }
        if (at == nullptr) {
            at = head; // cannot happen with a consistent list; keep the IOC rather than lose it
        }
        KX_IOC* after = KX_HW_Next(at);
        KX_HW_Prev(ioc) = at;
        KX_HW_Next(ioc) = after;
        KX_HW_Next(at) = ioc;
        if (after != nullptr) {
            KX_HW_Prev(after) = ioc;
        } else {
            tail = ioc;
        }
        atHeadOrMiddle = true;
    }

    // An IOC landing between the last started one and the next must become the next. With 20 last
    // started and 40 next, a new 30 is taken up by this sweep, while a new 10 stays behind it.
    if (atHeadOrMiddle && q->LastStarted != nullptr) {
        uint64_t last = q->LastStarted->Lba;
        if (list == q->StartList && list != KX_HW_START_LIST_HIGH && q->NextStart != nullptr &&
            ioc->Lba > last && ioc->Lba < q->NextStart->Lba) {
            q->NextStart = ioc;
        } else if (list == KX_HW_START_LIST_HIGH &&
                   (q->LastStarted->Flags & KX_IOC_FLAG_HIGH_PRIORITY) != 0 &&
                   q->HighPriorityNextStart != nullptr && ioc->Lba > last &&
                   ioc->Lba < q->HighPriorityNextStart->Lba) {
            q->HighPriorityNextStart = ioc;
        }
    }
    q->Count[list] += 1;
}

// Acts only when the roles are on different lists and the start list has run out. If the fill list
// is empty too, the reset puts both roles back on list 0.
void KX_HW_CMN_StartQueueSwitch(KX_HW_START_QUEUE* q)
{
    if (q->StartList == q->FillList || q->Count[q->StartList] != 0) {
        return;
    }
    if (q->Count[q->FillList] == 0) {
        KX_HW_ResetQueue(q);
        return;
    }
    KX_HW_SwapRoles(q);
}

// Removes and returns the IOC to start, or null when none can be had. The start pointer is
// advanced before the unlink, which clears the IOC's links.
KX_IOC* KX_HW_CMN_StartQueueNext(KX_HW_START_QUEUE* q)
{
    KX_IOC* ioc = nullptr;
    uint32_t list = KX_HW_START_LIST_HIGH;
    bool switched = false;
    if (q->HighPriorityNextStart != nullptr) {
        ioc = q->HighPriorityNextStart;
        q->HighPriorityNextStart = KX_HW_Next(ioc);
    } else if (q->Count[KX_HW_START_LIST_HIGH] != 0) {
        KX_HW_Print("%d - pHighPriorityNextStartIoc == 0\n", q->Count[KX_HW_START_LIST_HIGH]);
        ioc = q->Head[KX_HW_START_LIST_HIGH];
        q->HighPriorityNextStart = KX_HW_Next(ioc);
    } else {
        list = q->StartList;
        ioc = q->NextStart;
        if (ioc == nullptr) {
            ioc = q->Head[list];
        }
        if (ioc == nullptr) {
            if (q->Count[0] == 0 && q->Count[1] == 0) {
                KX_HW_ResetQueue(q);
                return nullptr;
            }
            KX_HW_CMN_StartQueueSwitch(q);
            switched = true;
            list = q->StartList;
            ioc = q->Head[list];
            if (ioc == nullptr) {
                return nullptr;
            }
        }
        q->NextStart = KX_HW_Next(ioc);
    }

    // Must be read before the unlink, which moves the tail.
    bool wasTail = q->Tail[list] == ioc;
    KX_HW_Unlink(q, list, ioc);

    if (q->Count[list] == 0) {
        if (list == KX_HW_START_LIST_HIGH) {
            q->HighPriorityNextStart = nullptr;
        } else {
            q->NextStart = nullptr;
            // After a switch in this same call the list left behind was already empty, so there is
            // nothing to swap back to.
            if (!switched) {
                uint32_t other = 1 - list;
                if (q->Count[other] != 0) {
                    KX_HW_SwapRoles(q);
                } else {
                    KX_HW_ResetQueue(q);
                }
            }
        }
    } else if (wasTail) {
        // A sweep that reached the end continues downwards from the highest remaining LBA.
        if (list == KX_HW_START_LIST_HIGH) {
            if (q->HighPriorityNextStart == nullptr) {
                q->HighPriorityNextStart = q->Tail[list];
            }
        } else if (q->NextStart == nullptr) {
            // If 10 and 20 remain after 40 went, 20 starts next and then 10, each being the tail
            // in its turn.
            q->NextStart = q->Tail[list];
        }
    }
    return ioc;
}

// The IOCs are chained through their pPrev links, last taken first. High-priority ones therefore
// complete first, and each list completes from its highest LBA down.
void KX_FlushQueueList(KX_HW_START_QUEUE* q, uint32_t status)
{
    // Take every IOC off first: a callback may start new I/O on this very queue.
    KX_IOC* chain = nullptr;
    for (uint32_t l = 0; l < KX_HW_START_LISTS; ++l) {
        KX_IOC* ioc = q->Head[l];
        for (uint32_t n = q->Count[l]; ioc != nullptr && n != 0; --n) {
            KX_IOC* next = KX_HW_Next(ioc);
            KX_HW_Prev(ioc) = chain;
            chain = ioc;
            ioc = next;
        }
    }
    // The counts must be zero before the reset, which otherwise spares a high-priority list that
    // still has a count and would leave its head on a chained IOC.
    for (uint32_t l = 0; l < KX_HW_START_LISTS; ++l) {
        q->Count[l] = 0;
    }
    KX_HW_ResetQueue(q);
    q->SwitchPending = 0;
    while (chain != nullptr) {
        KX_IOC* ioc = chain;
        // The chain moves on and the links are cleared before completion, since the IOC may be
        // reused once its callback runs.
        chain = KX_HW_Prev(ioc);
        KX_HW_Next(ioc) = nullptr;
        KX_HW_Prev(ioc) = nullptr;
        KX_HW_Complete(ioc, status);
    }
}
