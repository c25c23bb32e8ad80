// The reverse mappers against the forward rules of address routing: every data sector a
// member holds maps back to the logical sector that the forward mapper sent there.

#include "devmodel_fixture.h"
#include "kx_address_route.h"

namespace {

using devmodel::DeviceModelTest;
using devmodel::MakeDevice;

// Where the forward mapper puts logical sector L: span, member column, member offset.
struct Placement {
    uint32_t Span, Column;
    uint64_t Offset;
};

// The forward rules of the parity and mirror mappers (data blocks, column 0 of a mirror).
Placement ForwardStripe(const KX_CORE_LOGICAL_DEVICE* d, uint64_t L)
{
    const uint64_t u = d->SectorIs4K ? 16 : 128;
    const uint64_t m = d->second_count;
    const uint64_t s = d->first_count;
    const bool parity = d->base_type == KX_LEVEL_PARITY;
    const uint64_t t = parity && m > 2 ? (m - 1) * u : u;
    const uint64_t C = s * t;
    const uint64_t R = L / C;
    const uint64_t o = L % C;
    const uint64_t a = o / t;
    const uint64_t q = o % t;
    const uint64_t c = q / u;
    const uint64_t w = q % u;
    uint64_t column = 0;
    if (parity && m > 2) {
        const uint64_t P = R % m;
        column = c < P ? c : c + 1;
    }
    return {static_cast<uint32_t>(a), static_cast<uint32_t>(column), R * u + w};
}

uint64_t Reverse(KX_REVERSE_MAPPER mapper, const KX_CORE_LOGICAL_DEVICE* d, uint32_t span,
                 uint32_t column, uint64_t memberSector, uint32_t* mapped = nullptr)
{
    KX_REVERSE_MAP map = {};
    map.Device = d;
    map.MemberSector = memberSector;
    map.DataStart = KX_Element(d, span, column)->DataStart;
    map.Span = span;
    map.Column = column;
    map.Spans = d->first_count;
    map.Members = d->second_count;
    const uint32_t result = mapper(&map);
    if (mapped != nullptr) {
        *mapped = result;
    }
    return map.LogicalSector;
}

class ReverseMapping : public DeviceModelTest {};

TEST_F(ReverseMapping, RoundTripsAgainstTheForwardRules)
{
    struct Case {
        uint32_t Level, Spans, Members;
        bool Is4K;
    };
    const Case cases[] = {
        {KX_LEVEL_PARITY, 1, 4, false}, {KX_LEVEL_PARITY, 2, 3, false},
        {KX_LEVEL_PARITY, 3, 5, true},  {KX_LEVEL_PARITY, 4, 1, false},
        {KX_LEVEL_PARITY, 2, 2, false}, {KX_LEVEL_MIRROR, 1, 2, false},
        {KX_LEVEL_MIRROR, 3, 2, false}, {KX_LEVEL_MIRROR, 2, 3, true},
        {KX_LEVEL_MIRROR, 4, 1, false},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* d =
            MakeDevice(c.Level, c.Spans, c.Members, 100, 0x100000, 0x200000, c.Is4K);
        const KX_REVERSE_MAPPER mapper =
            c.Level == KX_LEVEL_PARITY ? KX_UnmapStripeParity : KX_UnmapStripeMirror;
        const uint64_t rows = 7;
        const uint64_t span =
            (c.Is4K ? 16 : 128) * KX_DataColumnsPerSpan(c.Level, c.Members) * c.Spans;
        uint32_t failures = 0;
        for (uint64_t L = 0; L < rows * span; L += 3) {
            const Placement p = ForwardStripe(d, L);
            const uint64_t member = KX_Element(d, p.Span, p.Column)->DataStart + p.Offset;
            failures += Reverse(mapper, d, p.Span, p.Column, member) != L;
            if (c.Level == KX_LEVEL_MIRROR || c.Members == 2) {
                // Every copy of a row holds the same sectors at the same offset.
                for (uint32_t copy = 0; copy < c.Members; ++copy) {
                    failures += Reverse(mapper, d, p.Span, copy, member) != L;
                }
            }
        }
        EXPECT_EQ(failures, 0u) << c.Level << " " << c.Spans << "x" << c.Members
                                << (c.Is4K ? " 4K" : "");
        KX_FreeLogicalDevice(d);
    }
}

TEST_F(ReverseMapping, ParityPositionsMapToTheRowsFirstDataColumn)
{
    KX_CORE_LOGICAL_DEVICE* d = MakeDevice(KX_LEVEL_PARITY, 1, 4);
    const uint64_t D = KX_Element(d, 0, 0)->DataStart;
    // Row 2 (member offsets 256..383) keeps its parity on column 2: a parity position answers
    // apart, never as data of the row's first column.
    uint32_t mapped = 0;
    EXPECT_EQ(Reverse(KX_UnmapStripeParity, d, 0, 2, D + 256 + 5, &mapped), 2u * 384 + 5);
    EXPECT_EQ(mapped, KX_REVERSE_MAP_PARITY);
    EXPECT_EQ(Reverse(KX_UnmapStripeParity, d, 0, 0, D + 256 + 5, &mapped), 2u * 384 + 5);
    EXPECT_EQ(mapped, 1u) << "the first data column of row 2 is member column 0";
    // Forward examples: sector 0 goes to column 1 (row 0's parity is column 0) ...
    const Placement zero = ForwardStripe(d, 0);
    EXPECT_EQ(zero.Column, 1u);
    EXPECT_EQ(Reverse(KX_UnmapStripeParity, d, 0, 1, D), 0u);
    // ... and 384 (row 1) to column 0, at the start of the second unit.
    EXPECT_EQ(Reverse(KX_UnmapStripeParity, d, 0, 0, D + 128), 384u);
    // The worked example: 1000 is data column 1 of row 2, member column 1 at D + 360.
    EXPECT_EQ(Reverse(KX_UnmapStripeParity, d, 0, 1, D + 360), 1000u);
    KX_FreeLogicalDevice(d);
}

TEST_F(ReverseMapping, EdgeCasesOfTheForwardRules)
{
    KX_CORE_LOGICAL_DEVICE* raid50 = MakeDevice(KX_LEVEL_PARITY, 2, 3);
    // 256 lies in span 1, row 0: its first data column is member column 1 (parity on 0).
    EXPECT_EQ(Reverse(KX_UnmapStripeParity, raid50, 1, 1, KX_Element(raid50, 1, 1)->DataStart),
              256u);
    KX_CORE_LOGICAL_DEVICE* stripe = MakeDevice(KX_LEVEL_PARITY, 4, 1);
    // 130 lies in span 1 at member offset 2.
    EXPECT_EQ(Reverse(KX_UnmapStripeParity, stripe, 1, 0, KX_Element(stripe, 1, 0)->DataStart + 2),
              130u);
    KX_FreeLogicalDevice(raid50);
    KX_FreeLogicalDevice(stripe);
}

TEST_F(ReverseMapping, Volumes)
{
    KX_CORE_LOGICAL_DEVICE* volume = MakeDevice(KX_LEVEL_VOLUME, 3, 1);
    KX_Element(volume, 0, 0)->DataSectors = 1000;
    KX_Element(volume, 1, 0)->DataSectors = 2000;
    const uint64_t D0 = KX_Element(volume, 0, 0)->DataStart;
    const uint64_t D1 = KX_Element(volume, 1, 0)->DataStart;
    const uint64_t D2 = KX_Element(volume, 2, 0)->DataStart;
    EXPECT_EQ(Reverse(KX_UnmapSpan, volume, 0, 0, D0 + 999), 999u);
    EXPECT_EQ(Reverse(KX_UnmapSpan, volume, 1, 0, D1), 1000u);
    EXPECT_EQ(Reverse(KX_UnmapSpan, volume, 2, 0, D2 + 7), 3007u);
    KX_FreeLogicalDevice(volume);
}

TEST_F(ReverseMapping, SectorsBelowTheDataMapToZero)
{
    KX_CORE_LOGICAL_DEVICE* d = MakeDevice(KX_LEVEL_MIRROR, 2, 2);
    const uint64_t D = KX_Element(d, 1, 0)->DataStart;
    for (KX_REVERSE_MAPPER mapper : {KX_UnmapStripeParity, KX_UnmapStripeMirror, KX_UnmapSpan}) {
        uint32_t mapped = 7;
        EXPECT_EQ(Reverse(mapper, d, 1, 0, D - 1, &mapped), 0u);
        EXPECT_EQ(mapped, 0u);
        Reverse(mapper, d, 1, 0, D, &mapped);
        EXPECT_EQ(mapped, 1u);
    }
    KX_FreeLogicalDevice(d);
}

} // namespace
