// RAID5 uncached partial-stripe write: a write inside one unit. It runs as a read-modify-write
// over the write's own 16 KB pieces of every unit, so that a missing old data or old parity
// unit is rebuilt from the same reads, and a stripe that cannot be rebuilt is never written.

#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime_services.h"

void KX_StartUncachedRMWStripe(KX_IOC* stripe);

void KX_StartUncachedNonStripeWrite(KX_IOC* stripe)
{
    KX_StartUncachedRMWStripe(stripe);
}

// The generic path granted the two children of the two-member form; the stripe takes its N.
void KX_UncachedNonStripeWriteDoneGetIocs(KX_IOC* stripe)
{
    for (uint32_t i = 2; i-- > 0;) {
        KX_IOC* child = stripe->Children[i];
        stripe->Children[i] = nullptr;
        if (child != nullptr && child != stripe) {
            KX_FreeIoc(child);
        }
    }
    KX_StartUncachedRMWStripe(stripe);
}
