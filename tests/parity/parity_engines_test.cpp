// The list engines over scatter-gather chains: the edge cases of XOR, copy and compare, and a
// randomised comparison with the plain reference for every kernel the machine supports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_parity.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_xor_kernels.h"
#include "parity/sg_lists.h"
#include "parity/xor_reference.h"
#include "service_doubles.h"

namespace {

using parity_test::Layout;
using parity_test::MakeConsistent;
using parity_test::ReferenceXorList;
using parity_test::SgList;
using parity_test::XorCase;
using parity_test::XorOutcome;

// Every test runs on a fresh core fixture: the runtime's globals (the ready queue the bus
// completions use among them) start clean.
class ParityEngine : public ::testing::Test {
 protected:
  kxtest::CoreFixture fx;
};
using XorList = ParityEngine;
using MemMoveList = ParityEngine;
using CompareList = ParityEngine;

uint32_t callbackCalls = 0;
void CountCallback(KX_IOC*) { ++callbackCalls; }

std::unique_ptr<KX_IOC> NewIoc() {
  auto ioc = std::make_unique<KX_IOC>();
  std::memset(ioc.get(), 0, sizeof(KX_IOC));
  ioc->Status = KX_STATUS_SUCCESS;
  ioc->pServiceArgs = &ioc->ServiceArgs;
  ioc->Callback = CountCallback;
  return ioc;
}

// Runs one XOR job; checks that the engine called the callback exactly once.
uint32_t RunXor(void (*engine)(KX_IOC*), const XorCase& c, std::vector<KX_SG_CHUNK*>& heads,
                uint32_t sectors, uint32_t flags = 0) {
  auto ioc = NewIoc();
  heads.clear();
  for (SgList* s : c.sources) heads.push_back(s->head());
  ioc->Flags = flags;
  KX_XOR_REQUEST& r = ioc->ServiceArgs;
  r.pDestination = c.dest->head();
  r.Index = c.index;
  r.Offset = c.offset;
  r.pSources = heads.data();
  r.Count = static_cast<uint32_t>(c.sources.size());
  r.Sectors = sectors;
  r.Operation = c.operation;
  callbackCalls = 0;
  engine(ioc.get());
  EXPECT_EQ(callbackCalls, 1u);
  return ioc->Status;
}

// A job of whole 512-byte sectors against the reference; returns the status.
uint32_t ExpectXorMatchesReference(void (*engine)(KX_IOC*), const XorCase& c) {
  const XorOutcome want = ReferenceXorList(c);
  std::vector<KX_SG_CHUNK*> heads;
  const uint32_t status = RunXor(engine, c, heads, static_cast<uint32_t>(c.bytes / 512));
  EXPECT_EQ(status, want.status);
  EXPECT_EQ(c.dest->Read(c.dest->Position(c.index, c.offset), c.bytes), want.dest);
  return status;
}

struct Lists {
  std::vector<std::unique_ptr<SgList>> owned;
  SgList* Add(const std::vector<uint32_t>& lengths, uint32_t seed, uint32_t misalign = 0,
              Layout layout = {}) {
    owned.push_back(std::make_unique<SgList>(lengths, seed, misalign, layout));
    return owned.back().get();
  }
};

XorCase EvenCase(Lists& lists, size_t sources, size_t entries, uint32_t length, uint32_t operation,
                 Layout layout = {}) {
  XorCase c;
  c.dest = lists.Add(SgList::Even(entries, length), 1000, 0, layout);
  for (size_t k = 0; k < sources; ++k) {
    c.sources.push_back(lists.Add(SgList::Even(entries, length), 1001 + k, 0, layout));
  }
  c.bytes = entries * length;
  c.operation = operation;
  return c;
}

// ---- XOR engine

TEST_F(XorList, CountZeroTouchesNothing) {
  Lists lists;
  XorCase c = EvenCase(lists, 0, 2, 4096, KX_XOR_OP_GENERATE);
  const std::vector<uint8_t> before = c.dest->All();
  std::vector<KX_SG_CHUNK*> heads;
  EXPECT_EQ(RunXor(KX_OsXorList, c, heads, 16), KX_STATUS_SUCCESS);
  EXPECT_EQ(c.dest->All(), before);
}

// Seventeen sources make two groups: the first sixteen generate (or accumulate), the
// seventeenth is XORed into the result.
TEST_F(XorList, SeventeenSourcesTakeTwoGroups) {
  for (uint32_t operation : {KX_XOR_OP_GENERATE, KX_XOR_OP_ACCUMULATE}) {
    Lists lists;
    XorCase c = EvenCase(lists, 17, 3, 16384, operation);
    std::vector<uint8_t> want =
        operation == KX_XOR_OP_GENERATE ? std::vector<uint8_t>(c.bytes, 0) : c.dest->All();
    for (SgList* s : c.sources) {
      std::vector<uint8_t> data = s->All();
      for (size_t i = 0; i < c.bytes; ++i) want[i] ^= data[i];
    }
    std::vector<KX_SG_CHUNK*> heads;
    EXPECT_EQ(RunXor(KX_OsXorList, c, heads, static_cast<uint32_t>(c.bytes / 512)),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(c.dest->All(), want) << "operation " << operation;
  }
}

// A consistent stripe checks clean and leaves zeros; one corrupt block in the third of five
// pieces fails the check, leaves that block and the rest of its piece as they were, and the
// walk still zeroes every other piece, also when the entries continue one another in memory.
TEST_F(XorList, CheckCleanAndCorrupt) {
  for (Layout layout : {Layout{}, Layout{true, 0}})
    for (bool corrupt : {false, true}) {
      SCOPED_TRACE(testing::Message() << "carved " << layout.carved << " corrupt " << corrupt);
      Lists lists;
      XorCase c = EvenCase(lists, 4, 5, 4096, KX_XOR_OP_CHECK, layout);
      MakeConsistent(c);
      if (corrupt) *c.sources[2]->At(2 * 4096 + 10 * 64 + 5) ^= 1;
      const std::vector<uint8_t> before = c.dest->All();
      std::vector<KX_SG_CHUNK*> heads;
      EXPECT_EQ(RunXor(KX_OsXorList, c, heads, 40),
                corrupt ? KX_STATUS_XOR_ERROR : KX_STATUS_SUCCESS);
      std::vector<uint8_t> want(c.bytes, 0);
      if (corrupt) {
        std::copy(before.begin() + 2 * 4096 + 10 * 64, before.begin() + 3 * 4096,
                  want.begin() + 2 * 4096 + 10 * 64);
      }
      EXPECT_EQ(c.dest->All(), want);
    }
}

// One source in 4 KB entries, the others in 16 KB entries, the destination in 8 KB entries,
// plus odd splits: the result is the flat XOR.
TEST_F(XorList, SourcesSplitAtDifferentPlaces) {
  Lists lists;
  XorCase c;
  c.bytes = 64 * 1024;
  c.operation = KX_XOR_OP_GENERATE;
  c.dest = lists.Add(SgList::Even(8, 8192), 1);
  c.sources.push_back(lists.Add(SgList::Even(16, 4096), 2));
  c.sources.push_back(lists.Add(SgList::Even(4, 16384), 3));
  c.sources.push_back(lists.Add(SgList::Even(4, 16384), 4));
  c.sources.push_back(lists.Add({512, 15872, 3072, 13312, 32768}, 5));
  ExpectXorMatchesReference(KX_OsXorList, c);
}

// Index 15 and an offset: the walks of the destination and of every source cross from entry
// 16 of the first chunk into entry 0 of the next.
TEST_F(XorList, WalkCrossesIntoTheNextChunk) {
  Lists lists;
  XorCase c;
  c.index = 15;
  c.offset = 1024;
  c.bytes = 4 * 4096;
  c.operation = KX_XOR_OP_ACCUMULATE;
  c.dest = lists.Add(SgList::Even(20, 4096), 11);
  c.sources.push_back(lists.Add(SgList::Even(20, 4096), 12));
  c.sources.push_back(lists.Add(SgList::Even(24, 2048), 13));
  const std::vector<uint8_t> before = c.dest->All();
  ExpectXorMatchesReference(KX_OsXorList, c);
  // Nothing before the start or past the end moved.
  const std::vector<uint8_t> after = c.dest->All();
  const size_t start = c.dest->Position(15, 1024);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + start, after.begin()));
  EXPECT_TRUE(
      std::equal(before.begin() + start + c.bytes, before.end(), after.begin() + start + c.bytes));
}

// Entries that continue one another in memory, within a chunk and across into the next, with
// holes, and beside a list of separate entries: generating and accumulating give the flat
// XOR. The job ends with the last entry of one-chunk lists, whose chunk has no successor, so a
// walk that looked past what the job needs would fail.
TEST_F(XorList, ContiguousEntriesGiveTheFlatXor) {
  const Layout carved{true, 0};
  for (uint32_t operation : {KX_XOR_OP_GENERATE, KX_XOR_OP_ACCUMULATE}) {
    SCOPED_TRACE(testing::Message() << "operation " << operation);
    Lists lists;
    XorCase c;
    c.operation = operation;
    c.index = 1;
    c.offset = 512;
    c.bytes = 16 * 4096 - 512;
    c.dest = lists.Add(SgList::Even(17, 4096), 21, 0, carved);
    c.sources.push_back(lists.Add(SgList::Even(17, 4096), 22, 0, carved));
    c.sources.push_back(lists.Add(SgList::Even(17, 4096), 23, 0, Layout{true, 3}));
    c.sources.push_back(lists.Add(SgList::Even(40, 2048), 24, 0, carved));
    c.sources.push_back(lists.Add(SgList::Even(17, 4096), 25));
    ExpectXorMatchesReference(KX_OsXorList, c);
    ExpectXorMatchesReference(KX_OsXorListNVMe, c);
  }
}

// Runs a job against the reference and checks that the destination outside the job's range
// kept its bytes.
void ExpectOnlyTheJobRangeChanges(void (*engine)(KX_IOC*), const XorCase& c) {
  const std::vector<uint8_t> before = c.dest->All();
  ExpectXorMatchesReference(engine, c);
  const std::vector<uint8_t> after = c.dest->All();
  const size_t start = c.dest->Position(c.index, c.offset);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + start, after.begin()));
  EXPECT_TRUE(
      std::equal(before.begin() + start + c.bytes, before.end(), after.begin() + start + c.bytes));
}

// Every list cut at the same places, as lists of pool buffers are: 1 to 16 sources, entries in
// buffers of their own, carved one after another (so that rows join), carved with holes, or
// with only the destination carved; jobs that start at an entry and offset and end inside an
// entry or with it, in cache and from memory.
TEST_F(XorList, ListsCutAlikeMatchTheReference) {
  struct Shape {
    const char* name;
    Layout dest;
    Layout sources;
  };
  const Shape shapes[] = {{"separate", {}, {}},
                          {"carved", {true, 0}, {true, 0}},
                          {"holes", {true, 3}, {true, 2}},
                          {"destination carved", {true, 0}, {}}};
  std::mt19937 rng(31);
  for (uint32_t n : {1u, 2u, 3u, 8u, 9u, 15u, 16u}) {
    for (const Shape& shape : shapes) {
      for (int round = 0; round < 4; ++round) {
        Lists lists;
        XorCase c;
        const bool fromMemory = round == 3 && n >= 8;
        const uint32_t length = fromMemory ? 16384 : 4096;
        const uint32_t entries = fromMemory ? 16 : 1 + rng() % 16;
        c.index = rng() % 2 ? 0 : 2;
        c.offset = rng() % 2 ? 0 : 512 * (1 + rng() % 7);
        c.bytes = size_t(entries) * length - c.offset - (rng() % 2 ? 0 : 1024);
        if (c.bytes == 0) c.bytes = 512;
        c.operation = rng() % 2 ? KX_XOR_OP_GENERATE : KX_XOR_OP_ACCUMULATE;
        const auto lengths = SgList::Even(c.index + entries, length);
        c.dest = lists.Add(lengths, rng(), 0, shape.dest);
        for (uint32_t k = 0; k < n; ++k)
          c.sources.push_back(lists.Add(lengths, rng(), 0, shape.sources));
        SCOPED_TRACE(testing::Message()
                     << shape.name << " n " << n << " entries " << entries << " index " << c.index
                     << " offset " << c.offset << " bytes " << c.bytes << " op " << c.operation);
        ExpectOnlyTheJobRangeChanges(round % 2 ? KX_OsXorList : KX_OsXorListNVMe, c);
      }
    }
  }
}

// Lists cut almost alike, in every way the rows of one pass cannot take: more entries than a
// batch of rows, a source split once more, an empty entry, an entry that is not whole blocks,
// an offset inside a block. The result is still the reference's.
TEST_F(XorList, ListsCutAlmostAlikeMatchTheReference) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dest;
    std::vector<uint32_t> odd;  // the last source's split
    uint32_t offset;
  };
  const std::vector<uint32_t> four = SgList::Even(4, 4096);
  const Case cases[] = {
      {"seventeen entries", SgList::Even(17, 4096), SgList::Even(17, 4096), 0},
      {"split once more", four, {4096, 2048, 2048, 4096, 4096}, 0},
      {"empty entry", four, {4096, 0, 4096, 4096, 4096}, 0},
      {"not whole blocks", four, {4096, 4096 + 32, 4096 - 32, 4096}, 0},
      {"offset inside a block", four, four, 32},
      {"last entry longer", four, {4096, 4096, 4096, 8192}, 0},
  };
  for (const Case& k : cases) {
    for (uint32_t operation : {KX_XOR_OP_GENERATE, KX_XOR_OP_ACCUMULATE}) {
      SCOPED_TRACE(testing::Message() << k.name << " op " << operation);
      Lists lists;
      XorCase c;
      c.offset = k.offset;
      c.operation = operation;
      size_t size = 0;
      for (uint32_t l : k.dest) size += l;
      c.bytes = (size - k.offset) / 512 * 512;
      c.dest = lists.Add(k.dest, 41);
      for (uint32_t s = 0; s < 2; ++s) c.sources.push_back(lists.Add(k.dest, 42 + s));
      c.sources.push_back(lists.Add(k.odd, 45));
      ExpectOnlyTheJobRangeChanges(KX_OsXorList, c);
    }
  }
}

// Lists cut alike of which one does not hold the job (a source short by an entry, a source
// entry that names no memory, a short destination): the job fails whole with 26 and no byte of
// the destination moves.
TEST_F(XorList, ListsCutAlikeThatDoNotHoldTheJobFailItWhole) {
  for (int bad = 0; bad < 3; ++bad) {
    for (uint32_t operation : {KX_XOR_OP_GENERATE, KX_XOR_OP_ACCUMULATE}) {
      SCOPED_TRACE(testing::Message() << "bad " << bad << " op " << operation);
      Lists lists;
      XorCase c = EvenCase(lists, 3, 4, 4096, operation);
      if (bad == 0) c.sources[1] = lists.Add(SgList::Even(3, 4096), 51);
      if (bad == 1) c.sources[2]->head()->Entry[3].Address = 0;
      if (bad == 2) c.dest = lists.Add(SgList::Even(3, 4096), 52);
      const std::vector<uint8_t> before = c.dest->All();
      std::vector<KX_SG_CHUNK*> heads;
      EXPECT_EQ(RunXor(KX_OsXorList, c, heads, 32), KX_STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(RunXor(KX_OsXorListNVMe, c, heads, 32), KX_STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(c.dest->All(), before);
    }
  }
}

// With the 4 KB flag two sectors are 8192 bytes.
TEST_F(XorList, FourKilobyteSectors) {
  Lists lists;
  XorCase c = EvenCase(lists, 2, 1, 16384, KX_XOR_OP_GENERATE);
  const std::vector<uint8_t> before = c.dest->All();
  std::vector<uint8_t> want = before;
  const std::vector<uint8_t> a = c.sources[0]->All();
  const std::vector<uint8_t> b = c.sources[1]->All();
  for (size_t i = 0; i < 8192; ++i) want[i] = a[i] ^ b[i];
  std::vector<KX_SG_CHUNK*> heads;
  EXPECT_EQ(RunXor(KX_OsXorList, c, heads, 2, KX_IOC_FLAG_4K), KX_STATUS_SUCCESS);
  EXPECT_EQ(c.dest->All(), want);
}

// Entries that are not whole 64-byte blocks are worked exactly: no kernel reaches past an
// entry (each entry is an allocation of its own size, so AddressSanitizer would see it).
// Empty entries, inside a chunk and as the last one of a full chunk, are passed over.
TEST_F(XorList, EntriesOfOddLengthsAreWorkedExactly) {
  std::vector<uint32_t> emptyAtChunkEnd(16, 64);
  emptyAtChunkEnd.push_back(0);
  emptyAtChunkEnd.push_back(1024);
  for (uint32_t operation : {KX_XOR_OP_GENERATE, KX_XOR_OP_CHECK}) {
    Lists lists;
    XorCase c;
    c.bytes = 2048;
    c.operation = operation;
    c.dest = lists.Add({100, 0, 412, 1000, 0, 536}, 21);
    c.sources.push_back(lists.Add({1, 1023, 0, 1024}, 22));
    c.sources.push_back(lists.Add({2048}, 23));
    c.sources.push_back(lists.Add(emptyAtChunkEnd, 24));
    if (operation == KX_XOR_OP_CHECK) MakeConsistent(c);
    EXPECT_EQ(ExpectXorMatchesReference(KX_OsXorList, c), KX_STATUS_SUCCESS);
  }
}

// Jobs large enough that the generated destination is streamed past the caches, with an
// aligned and an unaligned destination.
TEST_F(XorList, LargeJobsMatchTheReference) {
  for (uint32_t misalign : {0u, 8u}) {
    Lists lists;
    XorCase c;
    c.bytes = 512 * 1024;
    c.operation = KX_XOR_OP_GENERATE;
    c.dest = lists.Add(SgList::Even(32, 16384), 31, misalign);
    for (uint32_t k = 0; k < 3; ++k)
      c.sources.push_back(lists.Add(SgList::Even(32, 16384), 32 + k));
    ExpectXorMatchesReference(KX_OsXorListNVMe, c);
  }
}

// The NVMe engine starts from a zeroed scratch block and gives the same results.
TEST_F(XorList, NvmeEngineClearsItsScratchAndMatches) {
  Lists lists;
  XorCase c = EvenCase(lists, 5, 2, 16384, KX_XOR_OP_ACCUMULATE);
  const XorOutcome want = ReferenceXorList(c);
  auto ioc = NewIoc();
  std::memset(ioc->XorScratch, 0xA5, sizeof(ioc->XorScratch));
  std::vector<KX_SG_CHUNK*> heads;
  for (SgList* s : c.sources) heads.push_back(s->head());
  ioc->ServiceArgs = {c.dest->head(), 0, 0, heads.data(), 0, 0, 5, 64, KX_XOR_OP_ACCUMULATE};
  callbackCalls = 0;
  KX_OsXorListNVMe(ioc.get());
  EXPECT_EQ(callbackCalls, 1u);
  EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
  EXPECT_EQ(c.dest->All(), want.dest);
  for (uint8_t b : ioc->XorScratch) EXPECT_EQ(b, 0);
}

// How callers resume: on the general path the parked stage runs from the ready queue; on the
// NVMe path the engine has finished when it returns, so the caller finds its stage restored.
uint32_t resumed = 0;
void ResumeStage(KX_IOC*) { ++resumed; }

TEST_F(XorList, CallersResumeThroughTheBusCompletions) {
  Lists lists;
  XorCase c = EvenCase(lists, 2, 1, 4096, KX_XOR_OP_GENERATE);
  std::vector<KX_SG_CHUNK*> heads = {c.sources[0]->head(), c.sources[1]->head()};
  auto ioc = NewIoc();
  ioc->ServiceArgs = {c.dest->head(), 0, 0, heads.data(), 0, 0, 2, 8, KX_XOR_OP_GENERATE};

  resumed = 0;
  ioc->pParkedCallback = ResumeStage;
  ioc->Callback = KX_BusIoDone;
  KX_OsXorList(ioc.get());
  EXPECT_EQ(resumed, 1u);
  EXPECT_EQ(ioc->Callback, ResumeStage);
  EXPECT_EQ(pCallbackReadyQueueHead, nullptr);

  resumed = 0;
  ioc->pParkedCallback = ResumeStage;
  ioc->Callback = KX_BusIoDoneNVMe;
  KX_OsXorListNVMe(ioc.get());
  ASSERT_NE(ioc->Callback, KX_BusIoDoneNVMe);
  ioc->Callback(ioc.get());
  EXPECT_EQ(resumed, 1u);
}

// Random jobs against the reference, with every kernel the machine supports forced in turn:
// random entry splits per list, 1 to 20 sources, every operation, random start entry and
// offset, clean and corrupt checks.
class XorListRandom : public ::testing::TestWithParam<uint32_t> {
 protected:
  kxtest::CoreFixture fx;
  void SetUp() override {
    if (!KX_XorKernelSupported(GetParam())) {
      GTEST_SKIP() << KX_XorKernelName(GetParam()) << " is not supported by this processor";
    }
    ASSERT_EQ(KX_XorSelectKernel(GetParam()), 1u);
  }
  void TearDown() override { KX_XorSelectKernel(KX_XOR_KERNEL_AUTO); }
};

TEST_P(XorListRandom, MatchesTheReference) {
  std::mt19937 rng(1234 + GetParam());
  for (int round = 0; round < 60; ++round) {
    Lists lists;
    XorCase c;
    c.bytes = 512 * (1 + rng() % 128);
    const bool sectorSplits = rng() % 2 == 0;
    const uint32_t ops[] = {KX_XOR_OP_GENERATE, KX_XOR_OP_ACCUMULATE, KX_XOR_OP_CHECK};
    c.operation = ops[rng() % 3];
    const uint32_t count = 1 + rng() % 20;
    // Every list holds at least the start entry's offset plus the job from its start entry.
    c.index = rng() % 3;
    c.offset = 64 * (rng() % 8);
    const size_t need = c.bytes + c.offset + c.index * 16384;
    auto split = [&] {
      std::vector<uint32_t> lengths;
      for (uint32_t i = 0; i < c.index; ++i) lengths.push_back(16384);
      std::vector<uint32_t> rest =
          parity_test::RandomSplit(rng, need - c.index * 16384, sectorSplits);
      if (rest[0] <= c.offset) rest[0] = c.offset + 512;
      lengths.insert(lengths.end(), rest.begin(), rest.end());
      return lengths;
    };
    c.dest = lists.Add(split(), rng(), rng() % 2 ? 0 : 4 * (rng() % 16));
    for (uint32_t k = 0; k < count; ++k) c.sources.push_back(lists.Add(split(), rng(), 0));
    if (c.operation == KX_XOR_OP_CHECK) {
      MakeConsistent(c);
      if (rng() % 2) {
        SgList* victim = c.sources[rng() % count];
        *victim->At(victim->Position(c.index, c.offset) + rng() % c.bytes) ^= 0x10;
      }
    }
    void (*engine)(KX_IOC*) = rng() % 2 ? KX_OsXorList : KX_OsXorListNVMe;
    ExpectXorMatchesReference(engine, c);
    if (HasFailure()) {
      FAIL() << "round " << round << " bytes " << c.bytes << " count " << count << " op "
             << c.operation << " index " << c.index << " offset " << c.offset;
    }
  }
}

// Jobs whose lists outgrow the mid-level cache, so the kernels fetch every list ahead on into
// its next entry: entries of random lengths that end at different places in every list, few
// sources and many, generated and accumulated.
TEST_P(XorListRandom, JobsFromMemoryWithEntriesThatDoNotLineUp) {
  std::mt19937 rng(77 + GetParam());
  const uint32_t counts[] = {1, 2, 3, 8, 9, 12, 15};
  for (uint32_t count : counts) {
    Lists lists;
    XorCase c;
    c.bytes = static_cast<uint32_t>(KX_XorMidCacheBytes() / 2 + 512 * (1 + rng() % 64));
    c.operation = count % 2 ? KX_XOR_OP_GENERATE : KX_XOR_OP_ACCUMULATE;
    ASSERT_GT((count + 1) * uint64_t(c.bytes), KX_XorMidCacheBytes());
    c.dest = lists.Add(parity_test::RandomSplit(rng, c.bytes, false), rng(), 0);
    for (uint32_t k = 0; k < count; ++k)
      c.sources.push_back(lists.Add(parity_test::RandomSplit(rng, c.bytes, rng() % 2), rng(), 0));
    ExpectXorMatchesReference(KX_OsXorList, c);
    if (HasFailure()) FAIL() << "count " << count << " bytes " << c.bytes;
  }
}

// Random jobs over lists that all share one random split, each list's entries in buffers of
// their own, carved one after another or carved with holes: the rows of one pass, joined where
// every list goes on in the same memory, or the general walk where the split has more entries
// than a batch of rows.
TEST_P(XorListRandom, ListsCutAlikeMatchTheReference) {
  std::mt19937 rng(555 + GetParam());
  for (int round = 0; round < 60; ++round) {
    Lists lists;
    XorCase c;
    c.bytes = 512 * (1 + rng() % 128);
    const uint32_t ops[] = {KX_XOR_OP_GENERATE, KX_XOR_OP_ACCUMULATE, KX_XOR_OP_CHECK};
    c.operation = ops[rng() % 3];
    const uint32_t count = 1 + rng() % 20;
    c.index = rng() % 3;
    c.offset = 64 * (rng() % 8);
    std::vector<uint32_t> lengths(c.index, 16384);
    std::vector<uint32_t> rest = parity_test::RandomSplit(rng, c.bytes + c.offset, rng() % 2 == 0);
    lengths.insert(lengths.end(), rest.begin(), rest.end());
    if (lengths[c.index] <= c.offset) lengths[c.index] = c.offset + 512;
    auto layout = [&] {
      const uint32_t pick = rng() % 3;
      return pick == 0 ? Layout{}
                       : Layout{true, pick == 1 ? 0u : static_cast<uint32_t>(1 + rng() % 4)};
    };
    c.dest = lists.Add(lengths, rng(), 0, layout());
    for (uint32_t k = 0; k < count; ++k)
      c.sources.push_back(lists.Add(lengths, rng(), 0, layout()));
    if (c.operation == KX_XOR_OP_CHECK) {
      MakeConsistent(c);
      if (rng() % 2) {
        SgList* victim = c.sources[rng() % count];
        *victim->At(victim->Position(c.index, c.offset) + rng() % c.bytes) ^= 0x10;
      }
    }
    ExpectXorMatchesReference(rng() % 2 ? KX_OsXorList : KX_OsXorListNVMe, c);
    if (HasFailure()) {
      FAIL() << "round " << round << " bytes " << c.bytes << " count " << count << " op "
             << c.operation << " index " << c.index << " offset " << c.offset << " entries "
             << lengths.size();
    }
  }
}

// The engine as it chooses on a processor without AVX-512: the AVX2 kernel where it has AVX2,
// SSE2 where it has only that, with a 256 KiB mid-level cache deciding what is streamed. Jobs in
// cache and past it, of few and many sources, over pool-like and unevenly cut lists.
TEST_F(XorList, OnAProcessorWithoutAvx512TheEngineMatchesTheReference) {
  for (uint32_t widest : {uint32_t(KX_XOR_KERNEL_AVX2), uint32_t(KX_XOR_KERNEL_SSE2)}) {
    if (!KX_XorKernelSupported(widest)) continue;
    KX_XOR_PROCESSOR narrow;
    KX_XorDescribeProcessor(&KX_XorCpuProbe, &narrow);
    narrow.Supported &= (2u << widest) - 1;
    narrow.MidCacheBytes = 256u << 10;
    KX_XorAdoptProcessor(&narrow);
    ASSERT_EQ(KX_XorActiveKernel(), widest);
    std::mt19937 rng(31 + widest);
    for (uint32_t n : {2u, 4u, 15u}) {
      for (size_t entries : {size_t(1), size_t(4), size_t(16)}) {
        Lists lists;
        XorCase even = EvenCase(lists, n, entries, 16384, KX_XOR_OP_GENERATE);
        ExpectXorMatchesReference(KX_OsXorList, even);
        XorCase uneven;
        uneven.bytes = entries * 16384;
        uneven.operation = KX_XOR_OP_ACCUMULATE;
        uneven.dest = lists.Add(parity_test::RandomSplit(rng, uneven.bytes, false), rng());
        for (uint32_t k = 0; k < n; ++k) {
          uneven.sources.push_back(
              lists.Add(parity_test::RandomSplit(rng, uneven.bytes, false), rng()));
        }
        ExpectXorMatchesReference(KX_OsXorList, uneven);
      }
    }
  }
  KX_XorAdoptProcessor(nullptr);
}

// ---- The per-processor scratch of many-source generates from memory

// A scratch area of `slots` slots, carved as start-up does, at an odd alignment, with guard
// zones on both sides; everything but the slots' flags starts as a fill pattern, so that what a
// job wrote shows.
class ScratchArea {
 public:
  static constexpr size_t kGuard = 512;
  static constexpr uint8_t kFill = 0x5A;
  explicit ScratchArea(uint32_t slots) {
    bytes_ = KX_XorScratchBytes(slots);
    storage_.assign(bytes_ + 2 * kGuard, kFill);
    EXPECT_EQ(KX_XorScratchAttach(storage_.data() + kGuard + 24, bytes_, slots), slots);
    const uint32_t processor = kxtest::doubles.processorIndex;
    for (uint32_t slot = 0; slot < slots; ++slot) {
      kxtest::doubles.processorIndex = slot;
      uint32_t taken = UINT32_MAX;
      strips_.push_back(KX_XorScratchTake(&taken));
      EXPECT_NE(strips_.back(), nullptr);
      EXPECT_EQ(taken, slot);
      KX_XorScratchGive(taken);
    }
    kxtest::doubles.processorIndex = processor;
  }
  ~ScratchArea() { KX_XorScratchAttach(nullptr, 0, 0); }
  uint8_t* strip(uint32_t slot) { return strips_[slot]; }
  bool StripUntouched(uint32_t slot) {
    return std::all_of(strips_[slot], strips_[slot] + KX_XOR_STRIP_BYTES,
                       [](uint8_t b) { return b == kFill; });
  }
  // Nothing was written outside the strips but the flags (the 4 bytes before each strip's
  // header line).
  bool OnlyStripsWritten() {
    for (size_t i = 0; i < storage_.size(); ++i) {
      const uint8_t* p = storage_.data() + i;
      bool inside = false;
      for (uint8_t* strip : strips_) {
        inside = inside || (p >= strip && p < strip + KX_XOR_STRIP_BYTES) ||
                 (p >= strip - 64 && p < strip - 60);
      }
      if (!inside && *p != kFill) return false;
    }
    return true;
  }

 private:
  uint32_t bytes_ = 0;
  std::vector<uint8_t> storage_;
  std::vector<uint8_t*> strips_;
};

using XorScratch = ParityEngine;

// Bytes a job of `sources` sources needs to be far past the caches (the strip's case): its
// lists together at least 64 MiB.
size_t MemoryBoundBytes(uint32_t sources) {
  const size_t lists = sources + 1;
  return ((64u << 20) + lists - 1) / lists / 4096 * 4096 + 4096;
}

// Entries of about 1 MiB that end at odd places, none a multiple of the strip: few enough for
// the one pass over lists cut alike.
std::vector<uint32_t> PoolLikeSplit(size_t bytes) {
  const uint32_t base = 1u << 20;
  std::vector<uint32_t> lengths = {base + 192, base - 64 * 7, base + 64 * 11, base - 448};
  size_t total = 4 * size_t(base) + 192 - 64 * 7 + 64 * 11 - 448;
  lengths.push_back(static_cast<uint32_t>(bytes - total));
  return lengths;
}

// A generate of 12 to 15 sources from memory goes through its processor's strip and leaves
// every other processor's alone: over lists cut alike (the one pass), lists cut unlike with
// entries of odd lengths (the general cutter, with tails done byte by byte), and destinations
// at unaligned addresses (not streamed, so no strip); on both engines. The bytes are the
// reference's, nothing outside the strip is written, and the slot is free again after.
TEST_F(XorScratch, AManySourceGenerateFromMemoryGoesThroughItsProcessorsStrip) {
  struct Case {
    const char* name;
    uint32_t sources;
    bool cutAlike;
    uint32_t destMisalign;
    void (*engine)(KX_IOC*);
  };
  const Case cases[] = {
      {"pool buffers cut alike, 15 sources", 15, true, 0, KX_OsXorList},
      {"pool buffers cut alike, 12 sources, NVMe engine", 12, true, 0, KX_OsXorListNVMe},
      {"lists cut unlike, odd entries, 13 sources", 13, false, 0, KX_OsXorList},
      {"unaligned destination, 14 sources", 14, true, 8, KX_OsXorListNVMe},
  };
  std::mt19937 rng(2718);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchArea area(3);
    kxtest::doubles.processorIndex = 1;
    Lists lists;
    XorCase c;
    c.bytes = MemoryBoundBytes(k.sources);
    c.operation = KX_XOR_OP_GENERATE;
    auto split = [&](uint32_t list) {
      if (k.cutAlike) return PoolLikeSplit(c.bytes);
      std::vector<uint32_t> lengths = parity_test::RandomSplit(rng, c.bytes, false);
      // Odd lengths inside, in every other list.
      for (size_t i = 1; list % 2 == 1 && i + 1 < lengths.size(); i += 3) {
        const uint32_t moved = 1 + rng() % 63;
        if (lengths[i] <= moved) continue;
        lengths[i] -= moved;
        lengths[i + 1] += moved;
      }
      return lengths;
    };
    c.dest = lists.Add(split(0), rng(), k.destMisalign);
    for (uint32_t s = 0; s < k.sources; ++s) c.sources.push_back(lists.Add(split(1 + s), rng()));
    ExpectXorMatchesReference(k.engine, c);
    EXPECT_TRUE(area.OnlyStripsWritten());
    EXPECT_TRUE(area.StripUntouched(0));
    EXPECT_TRUE(area.StripUntouched(2));
    if (KX_XorActiveKernel() != KX_XOR_KERNEL_SSE2) {
      // The case must reach the strip walk where it can, or it shows nothing.
      EXPECT_EQ(area.StripUntouched(1), k.destMisalign != 0);
    }
    uint32_t slot = UINT32_MAX;
    EXPECT_EQ(KX_XorScratchTake(&slot), area.strip(1)) << "the job kept its slot";
    KX_XorScratchGive(slot);
  }
}

// A job that finds its processor's slot held (an interrupt's job on top of a DPC's, on one
// processor) or runs on a processor past the table walks without a strip: the bytes are the
// reference's all the same, the held strip keeps what its holder put there, and the holder
// still has it afterwards.
TEST_F(XorScratch, AJobThatFindsItsProcessorsStripTakenWalksWithoutIt) {
  ScratchArea area(2);
  const uint32_t sources = 15;
  Lists lists;
  XorCase c;
  c.bytes = MemoryBoundBytes(sources);
  c.operation = KX_XOR_OP_GENERATE;
  c.dest = lists.Add(PoolLikeSplit(c.bytes), 40);
  for (uint32_t s = 0; s < sources; ++s)
    c.sources.push_back(lists.Add(PoolLikeSplit(c.bytes), 41 + s));

  kxtest::doubles.processorIndex = 1;
  uint32_t held = UINT32_MAX;
  ASSERT_EQ(KX_XorScratchTake(&held), area.strip(1));
  ExpectXorMatchesReference(KX_OsXorListNVMe, c);
  EXPECT_TRUE(area.StripUntouched(1));
  uint32_t again = UINT32_MAX;
  EXPECT_EQ(KX_XorScratchTake(&again), nullptr) << "the job gave back a slot it never took";
  KX_XorScratchGive(held);

  kxtest::doubles.processorIndex = 2;
  ExpectXorMatchesReference(KX_OsXorList, c);
  EXPECT_TRUE(area.StripUntouched(0));
  EXPECT_TRUE(area.StripUntouched(1));
  EXPECT_TRUE(area.OnlyStripsWritten());

  // Without any scratch at all, as before start-up.
  KX_XorScratchAttach(nullptr, 0, 0);
  ExpectXorMatchesReference(KX_OsXorList, c);
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, XorListRandom,
                         ::testing::Values(KX_XOR_KERNEL_SSE2, KX_XOR_KERNEL_AVX2,
                                           KX_XOR_KERNEL_AVX512),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string(KX_XorKernelName(info.param));
                         });

// ---- Copy engine

uint32_t RunCopy(SgList& dest, uint32_t index, uint32_t offset, SgList& source,
                 uint32_t sourceIndex, uint32_t sourceOffset, uint32_t sectors,
                 uint32_t flags = 0) {
  auto ioc = NewIoc();
  ioc->Flags = flags;
  ioc->ServiceArgs = {dest.head(), index,   offset, source.head(), sourceIndex, sourceOffset,
                      0,           sectors, 0};
  callbackCalls = 0;
  KX_OsMemMoveList(ioc.get());
  EXPECT_EQ(callbackCalls, 1u);
  return ioc->Status;
}

// Random splits on both sides, each walk from its own entry and offset, crossing chunks; the
// bytes around the copied range stay as they were.
TEST_F(MemMoveList, CopiesBetweenDifferentSplits) {
  std::mt19937 rng(77);
  for (int round = 0; round < 60; ++round) {
    const size_t bytes = 512 * (1 + rng() % 200);
    const uint32_t index = rng() % 20;
    const uint32_t sourceIndex = rng() % 20;
    const uint32_t offset = 512 * (rng() % 4);
    const uint32_t sourceOffset = 512 * (rng() % 4);
    std::vector<uint32_t> d(index, 2048);
    std::vector<uint32_t> s(sourceIndex, 1024);
    for (uint32_t l : parity_test::RandomSplit(rng, bytes + offset, rng() % 2)) d.push_back(l);
    for (uint32_t l : parity_test::RandomSplit(rng, bytes + sourceOffset, rng() % 2))
      s.push_back(l);
    if (d[index] <= offset) d[index] = offset + 512;
    if (s[sourceIndex] <= sourceOffset) s[sourceIndex] = sourceOffset + 512;
    SgList dest(d, rng());
    SgList source(s, rng());
    std::vector<uint8_t> want = dest.All();
    const std::vector<uint8_t> data =
        source.Read(source.Position(sourceIndex, sourceOffset), bytes);
    std::copy(data.begin(), data.end(), want.begin() + dest.Position(index, offset));
    EXPECT_EQ(RunCopy(dest, index, offset, source, sourceIndex, sourceOffset,
                      static_cast<uint32_t>(bytes / 512)),
              KX_STATUS_SUCCESS);
    ASSERT_EQ(dest.All(), want) << "round " << round;
  }
}

TEST_F(MemMoveList, FourKilobyteSectorsAndLargeJobs) {
  {
    SgList dest(SgList::Even(4, 4096), 1);
    SgList source(SgList::Even(2, 8192), 2);
    std::vector<uint8_t> want = dest.All();
    const std::vector<uint8_t> data = source.All();
    std::copy(data.begin(), data.begin() + 8192, want.begin());
    EXPECT_EQ(RunCopy(dest, 0, 0, source, 0, 0, 2, KX_IOC_FLAG_4K), KX_STATUS_SUCCESS);
    EXPECT_EQ(dest.All(), want);
  }
  // Past the streaming threshold (three quarters of the last-level cache, at least 4 MiB), with
  // source entries that are neither whole pages nor whole blocks, so that the streamed pieces
  // end in a tail of bytes (and later ones start off a block), and an
  // unaligned destination list as well.
  const uint64_t threshold = std::max<uint64_t>(KX_XorLastCacheBytes() / 4 * 3, 4u << 20);
  const size_t destEntries = threshold / 16384 + 2;
  for (uint32_t misalign : {0u, 16u}) {
    SgList dest(SgList::Even(destEntries, 16384), 3, misalign);
    SgList source(SgList::Even(destEntries * 16384 / 6000 + 2, 6000), 4);
    const size_t bytes = destEntries * 16384 - 4096;
    std::vector<uint8_t> want = dest.All();
    const std::vector<uint8_t> data = source.Read(source.Position(1, 4096), bytes);
    ASSERT_GE(bytes, threshold);
    std::copy(data.begin(), data.end(), want.begin() + 4096);
    EXPECT_EQ(RunCopy(dest, 0, 4096, source, 1, 4096, static_cast<uint32_t>(bytes / 512)),
              KX_STATUS_SUCCESS);
    EXPECT_EQ(dest.All(), want);
  }
}

// One entry on either side that holds the job, and the cases around it that the copy must walk
// or refuse: an entry one sector short (continued, or where the chain ends), a start at an
// entry's very end or past it, an entry naming no memory, 4096-byte sectors, an empty job.
TEST_F(MemMoveList, OneEntryEachSideAndTheCasesAroundIt) {
  struct Side {
    std::vector<uint32_t> lengths;
    uint32_t index;
    uint32_t offset;
  };
  constexpr uint32_t kOk = KX_STATUS_SUCCESS;
  constexpr uint32_t kShort = KX_STATUS_BUFFER_TOO_SMALL;
  struct Case {
    const char* what;
    Side source;
    Side dest;
    uint32_t sectors;
    uint32_t flags;
    uint32_t status;
  } cases[] = {
      {"one entry each, of the job's size", {{4096}, 0, 0}, {{4096}, 0, 0}, 8, 0, kOk},
      {"inside larger entries, at offsets", {{16384}, 0, 3584}, {{65536}, 0, 512}, 8, 0, kOk},
      {"source short, the next entry goes on", {{3584, 512}, 0, 0}, {{4096}, 0, 0}, 8, 0, kOk},
      {"source short, the chain ends", {{3584}, 0, 0}, {{4096}, 0, 0}, 8, 0, kShort},
      {"destination short, the chain ends", {{4096}, 0, 0}, {{3584}, 0, 0}, 8, 0, kShort},
      {"the job's size, not from the offset", {{4096}, 0, 0}, {{4096, 4096}, 0, 512}, 8, 0, kOk},
      {"a start at its entry's end", {{4096}, 0, 0}, {{1024, 4096}, 0, 1024}, 8, 0, kOk},
      {"a start past its entry's end", {{4096}, 0, 4608}, {{4096}, 0, 0}, 1, 0, kShort},
      {"the second entry of each", {{512, 8192}, 1, 0}, {{2048, 8192}, 1, 4096}, 8, 0, kOk},
      {"4096-byte sectors", {{8192}, 0, 0}, {{12288}, 0, 4096}, 2, KX_IOC_FLAG_4K, kOk},
      {"an empty job", {{4096}, 0, 0}, {{4096}, 0, 0}, 0, 0, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SgList dest(c.dest.lengths, 5);
    SgList source(c.source.lengths, 6);
    const size_t bytes = size_t(c.sectors) * ((c.flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512);
    std::vector<uint8_t> want = dest.All();
    if (c.status == kOk) {
      const std::vector<uint8_t> data =
          source.Read(source.Position(c.source.index, c.source.offset), bytes);
      std::copy(data.begin(), data.end(),
                want.begin() + dest.Position(c.dest.index, c.dest.offset));
    }
    EXPECT_EQ(RunCopy(dest, c.dest.index, c.dest.offset, source, c.source.index, c.source.offset,
                      c.sectors, c.flags),
              c.status);
    EXPECT_EQ(dest.All(), want);
  }
  // An entry of the job's size that names no memory, on either side.
  SgList one(SgList::Even(1, 4096), 7);
  SgList none(SgList::Even(1, 4096), 8);
  none.head()->Entry[0].Address = 0;
  const std::vector<uint8_t> before = one.All();
  EXPECT_EQ(RunCopy(one, 0, 0, none, 0, 0, 8), kShort);
  EXPECT_EQ(RunCopy(none, 0, 0, one, 0, 0, 8), kShort);
  EXPECT_EQ(one.All(), before);
}

// A start index at the end of a chunk that is not full goes on in the next chunk, and the entry
// behind the chunk's count (stale here) is never taken for the one that holds the job.
TEST_F(MemMoveList, AStartPastAShortChunksEntriesTakesTheNextChunk) {
  SgList source(SgList::Even(18, 4096), 31);
  KX_SG_CHUNK* first = source.head();
  const KX_SG_ENTRY stale = first->Entry[5];
  first->EntryCount = 5;
  first->Entry[5] = {0xdead0000, 65536};  // never read
  SgList dest(SgList::Even(1, 4096), 32);
  const KX_SG_ENTRY next = first->pNext->Entry[0];
  EXPECT_EQ(RunCopy(dest, 0, 0, source, 5, 0, 8), KX_STATUS_SUCCESS);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(next.Address));
  EXPECT_EQ(dest.All(), std::vector<uint8_t>(p, p + 4096));
  first->Entry[5] = stale;
}

// ---- Compare engine

struct CompareRun {
  uint32_t status;
  uint16_t sector;
};

CompareRun RunCompare(std::vector<SgList*> lists, uint32_t offset, uint32_t sectors,
                      uint32_t flags = 0) {
  auto ioc = NewIoc();
  ioc->Flags = flags;
  ioc->IocsWanted = 0xBEEF;
  std::vector<KX_SG_CHUNK*> heads;
  for (SgList* l : lists) heads.push_back(l->head());
  ioc->ServiceArgs = {nullptr, 0, offset, heads.data(), 0, 0, static_cast<uint32_t>(lists.size()),
                      sectors, 0};
  callbackCalls = 0;
  KX_OsCompareList(ioc.get());
  EXPECT_EQ(callbackCalls, 1u);
  return {ioc->Status, ioc->IocsWanted};
}

// Three copies of the same data, split differently.
struct Copies {
  explicit Copies(size_t bytes, uint32_t offset = 0) {
    a = std::make_unique<SgList>(SgList::Even((bytes + offset + 4095) / 4096, 4096), 1);
    b = std::make_unique<SgList>(SgList::Even((bytes + offset + 16383) / 16384, 16384), 2);
    c = std::make_unique<SgList>(std::vector<uint32_t>{1536, uint32_t(bytes + offset)}, 3);
    const std::vector<uint8_t> data = a->All();
    b->Write(0, std::vector<uint8_t>(data.begin(), data.begin() + bytes + offset));
    c->Write(0, std::vector<uint8_t>(data.begin(), data.begin() + bytes + offset));
  }
  std::unique_ptr<SgList> a, b, c;
};

TEST_F(CompareList, FindsTheFirstDifferingSector) {
  struct Case {
    const char* what;
    uint32_t offset;
    size_t list;  // which list differs
    size_t byte;  // position of the difference from the start of the job
    uint32_t flags;
    uint16_t sector;
  } cases[] = {
      {"only list 2 differs, in sector 5", 0, 2, 5 * 512 + 100, 0, 5},
      {"only the last 4 bytes of a sector", 0, 1, 8 * 512 - 4, 0, 7},
      {"the very last byte", 0, 2, 64 * 512 - 1, 0, 63},
      {"the first byte", 0, 1, 0, 0, 0},
      {"odd offset: byte by byte", 3, 2, 5 * 512 + 100, 0, 5},
      {"odd offset, last byte of a sector", 1, 1, 12 * 512 - 1, 0, 11},
      {"4 KB sectors", 0, 2, 3 * 4096 + 7, KX_IOC_FLAG_4K, 3},
  };
  for (const Case& k : cases) {
    const uint32_t sectors = k.flags ? 8 : 64;
    const size_t bytes = k.flags ? 8 * 4096 : 64 * 512;
    Copies copies(bytes, k.offset);
    SgList* lists[] = {copies.a.get(), copies.b.get(), copies.c.get()};
    *lists[k.list]->At(k.offset + k.byte) ^= 0x80;
    const CompareRun run = RunCompare({lists[0], lists[1], lists[2]}, k.offset, sectors, k.flags);
    EXPECT_EQ(run.status, KX_STATUS_COMPARE_MISMATCH) << k.what;
    EXPECT_EQ(run.sector, k.sector) << k.what;
  }
}

TEST_F(CompareList, EqualListsAndFewerThanTwoListsPass) {
  Copies copies(64 * 512, 0);
  EXPECT_EQ(RunCompare({copies.a.get(), copies.b.get(), copies.c.get()}, 0, 64).status,
            KX_STATUS_SUCCESS);
  *copies.b->At(100) ^= 1;
  const CompareRun one = RunCompare({copies.b.get()}, 0, 64);
  EXPECT_EQ(one.status, KX_STATUS_SUCCESS);
  EXPECT_EQ(one.sector, 0xBEEF);
  EXPECT_EQ(RunCompare({}, 0, 64).status, KX_STATUS_SUCCESS);
  // A difference outside the job is not looked at.
  Copies tail(64 * 512, 0);
  *tail.c->At(64 * 512 + 10) ^= 1;
  EXPECT_EQ(RunCompare({tail.a.get(), tail.c.get()}, 0, 64).status, KX_STATUS_SUCCESS);
}

}  // namespace

namespace {

// ---- Chains that end early, and chunks that are not full

// A list that holds one sector less than the job, and one whose last entry names no memory:
// every engine fails the job whole with 26, touching no byte and reading nothing past the chain.
TEST_F(ParityEngine, AChainThatEndsEarlyFailsTheJobWhole) {
  SgList full(SgList::Even(20, 512), 11);
  SgList shortList(SgList::Even(19, 512), 12);
  SgList hole(SgList::Even(20, 512), 13);
  hole.head()->pNext->Entry[2].Address = 0;  // entry 19
  for (SgList* bad : {&shortList, &hole}) {
    const std::vector<uint8_t> fullBefore = full.All();
    EXPECT_EQ(RunCopy(full, 0, 0, *bad, 0, 0, 20), KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RunCopy(*bad, 0, 0, full, 0, 0, 20), KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(full.All(), fullBefore);

    // XOR with the short list as a source and as the destination; compare with it second.
    for (int asDestination = 0; asDestination < 2; ++asDestination) {
      XorCase c;
      c.dest = asDestination ? bad : &full;
      c.sources = {asDestination ? &full : bad};
      c.bytes = 20 * 512;
      c.operation = KX_XOR_OP_GENERATE;
      std::vector<KX_SG_CHUNK*> heads;
      EXPECT_EQ(RunXor(KX_OsXorList, c, heads, 20), KX_STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(RunXor(KX_OsXorListNVMe, c, heads, 20), KX_STATUS_BUFFER_TOO_SMALL);
    }
    EXPECT_EQ(full.All(), fullBefore);
    auto ioc = NewIoc();
    KX_SG_CHUNK* lists[2] = {full.head(), bad->head()};
    ioc->ServiceArgs.pSources = lists;
    ioc->ServiceArgs.Count = 2;
    ioc->ServiceArgs.Sectors = 20;
    callbackCalls = 0;
    KX_OsCompareList(ioc.get());
    EXPECT_EQ(callbackCalls, 1u);
    EXPECT_EQ(ioc->Status, KX_STATUS_BUFFER_TOO_SMALL);
  }
}

// A chain of a chunk with 5 entries and a full one behind it (as a block's 8-buffer chunk
// followed by more): every engine walks entry 4 of the first chunk on to entry 0 of the next,
// never into the unused entries between.
TEST_F(ParityEngine, AChunkThatIsNotFullGoesOnAtItsNextChunk) {
  SgList flat(SgList::Even(22, 512), 21);
  SgList gapped(SgList::Even(22, 512), 22);
  // Move entries 5..21 of the gapped list to its second chunk: the first keeps 5.
  KX_SG_CHUNK* first = gapped.head();
  KX_SG_CHUNK* second = first->pNext;
  KX_SG_CHUNK moved{};
  for (uint32_t i = 5; i < 22; ++i) {
    moved.Entry[i - 5] = i < 17 ? first->Entry[i] : second->Entry[i - 17];
  }
  moved.EntryCount = 17;
  for (uint32_t i = 5; i < 17; ++i) first->Entry[i] = {0xdead0000, 512};  // never read
  first->EntryCount = 5;
  *second = moved;
  second->pNext = nullptr;

  const std::vector<uint8_t> want = gapped.Read(0, 5 * 512);
  EXPECT_EQ(RunCopy(flat, 0, 0, gapped, 0, 0, 22), KX_STATUS_SUCCESS);
  EXPECT_EQ(flat.Read(0, 5 * 512), want);
  for (uint32_t i = 0; i < 17; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(second->Entry[i].Address));
    EXPECT_EQ(flat.Read((5 + i) * 512, 512), std::vector<uint8_t>(p, p + 512)) << "entry " << i;
  }
  // Compare the two as they now hold the same bytes; XOR of one into itself gives zeros.
  auto ioc = NewIoc();
  KX_SG_CHUNK* lists[2] = {flat.head(), first};
  ioc->ServiceArgs.pSources = lists;
  ioc->ServiceArgs.Count = 2;
  ioc->ServiceArgs.Sectors = 22;
  KX_OsCompareList(ioc.get());
  EXPECT_EQ(ioc->Status, KX_STATUS_SUCCESS);
  XorCase c;
  c.dest = &flat;
  c.sources = {&gapped};
  c.bytes = 22 * 512;
  c.operation = KX_XOR_OP_CHECK;
  std::vector<KX_SG_CHUNK*> heads;
  EXPECT_EQ(RunXor(KX_OsXorList, c, heads, 22), KX_STATUS_SUCCESS);
}

// ---- The vector state

// A save and restore that keep count, as the miniport's do around the kernel's, and can refuse
// the save (as above DISPATCH_LEVEL).
struct StateLog {
  uint32_t saves = 0, restores = 0, refusals = 0, open = 0, worst_open = 0;
  uint64_t mask = 0;
  bool refuse = false;
};
StateLog stateLog;
uint32_t LogSave(uint64_t mask, void*) {
  if (stateLog.refuse) {
    ++stateLog.refusals;
    return 0;
  }
  ++stateLog.saves;
  stateLog.mask = mask;
  stateLog.worst_open = std::max(stateLog.worst_open, ++stateLog.open);
  return 1;
}
void LogRestore(void*) {
  ++stateLog.restores;
  if (stateLog.open == 0) ADD_FAILURE() << "a restore without a save";
  --stateLog.open;
}

class VectorState : public ParityEngine {
 protected:
  void SetUp() override {
    stateLog = {};
    KX_XorSetStateServices(LogSave, LogRestore);
  }
  void TearDown() override {
    KX_XorSetStateServices(nullptr, nullptr);
    KX_XorSelectKernel(KX_XOR_KERNEL_AUTO);
  }
};

// Every job on the AVX2 kernel runs inside one save, restored before its callback; with the save
// refused the job runs on SSE2 and gives the same bytes. On SSE2 nothing is saved.
TEST_F(VectorState, TheAvx2KernelRunsOnlyInsideASaveAndSse2WhenTheSaveIsRefused) {
  if (!KX_XorKernelSupported(KX_XOR_KERNEL_AVX2)) GTEST_SKIP() << "no AVX2 here";
  ASSERT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_AVX2), 1u);
  struct Case {
    const char* what;
    void (*engine)(KX_IOC*);
    uint32_t operation;
  } cases[] = {{"generate", KX_OsXorList, KX_XOR_OP_GENERATE},
               {"NVMe generate", KX_OsXorListNVMe, KX_XOR_OP_GENERATE},
               {"check", KX_OsXorList, KX_XOR_OP_GENERATE | KX_XOR_OP_CHECK}};
  for (bool refuse : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (refuse ? ", save refused" : ""));
      stateLog = {};
      stateLog.refuse = refuse;
      Lists lists;
      XorCase c = EvenCase(lists, 3, 8, 4096, k.operation);
      if (k.operation & KX_XOR_OP_CHECK) MakeConsistent(c);
      ExpectXorMatchesReference(k.engine, c);
      EXPECT_EQ(stateLog.saves, refuse ? 0u : 1u);
      EXPECT_EQ(stateLog.restores, stateLog.saves);
      EXPECT_EQ(stateLog.open, 0u);
      EXPECT_EQ(stateLog.refusals, refuse ? 1u : 0u);
      if (!refuse) {
        EXPECT_NE(stateLog.mask & 0x4, 0u) << "the AVX state is saved";
      }
    }
  }
  // The block forms the same way.
  stateLog = {};
  std::vector<uint8_t> a(4096, 0x5A), b(4096, 0xA5), d(4096, 0);
  void* sources[] = {a.data(), b.data()};
  KX_XorBlocks(d.data(), sources, 4096, 2, 0);
  EXPECT_EQ(d, std::vector<uint8_t>(4096, 0xFF));
  EXPECT_EQ(KX_XorCheckBlocks(d.data(), sources, 4096, 2, 1), 0u);
  EXPECT_EQ(stateLog.saves, 2u);
  EXPECT_EQ(stateLog.restores, 2u);

  ASSERT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_SSE2), 1u);
  stateLog = {};
  Lists lists;
  ExpectXorMatchesReference(KX_OsXorList, EvenCase(lists, 3, 8, 4096, KX_XOR_OP_GENERATE));
  EXPECT_EQ(stateLog.saves + stateLog.refusals, 0u);
}

}  // namespace
