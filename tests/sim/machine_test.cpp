#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "sim/machine.h"
#include "sim/volatile_cache.h"

namespace {

TEST(EventQueue, RunsInTimeThenScheduleOrder) {
  sim::EventQueue events;
  std::vector<int> order;
  events.Schedule(20, [&] { order.push_back(3); });
  events.Schedule(10, [&] { order.push_back(1); });
  events.Schedule(10, [&] { order.push_back(2); });
  auto cancelled = events.Schedule(15, [&] { order.push_back(99); });
  EXPECT_TRUE(events.Cancel(cancelled));
  EXPECT_EQ(events.RunUntil(12), 2u);
  EXPECT_EQ(events.Now(), 12u);
  EXPECT_TRUE(events.RunNext());
  EXPECT_EQ(events.Now(), 20u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(events.RunNext());
}

// Against a plain list of pending events: events scheduled, cancelled (some twice, some after
// they ran, some by an id whose slot a later event took) and run in random steps run in time
// order, then in the order scheduled; a cancel is true only for a pending event.
TEST(EventQueue, MatchesAListOfPendingEventsUnderCancelsAndReuse) {
  struct Pending {
    uint64_t when, order;
    int name;
  };
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    sim::EventQueue events;
    std::vector<Pending> model;
    std::vector<std::pair<sim::EventQueue::EventId, int>> ids;  // every id handed out
    std::vector<int> ran, expected;
    uint64_t order = 0;
    int next_name = 0;
    for (int step = 0; step < 3000; ++step) {
      const uint64_t pick = random() % 10;
      if (pick < 5) {
        const uint64_t when = events.Now() + random() % 50;
        const int name = next_name++;
        auto big = std::make_shared<std::vector<int>>(name % 7 == 0 ? 100 : 0);
        ids.emplace_back(
            events.Schedule(when - events.Now(), [&ran, name, big] { ran.push_back(name); }), name);
        model.push_back({when, order++, name});
      } else if (pick < 8 && !ids.empty()) {
        const auto [id, name] = ids[random() % ids.size()];
        auto it = std::find_if(model.begin(), model.end(),
                               [name = name](const Pending& p) { return p.name == name; });
        EXPECT_EQ(events.Cancel(id), it != model.end()) << "event " << name;
        if (it != model.end()) model.erase(it);
      } else {
        const uint64_t until = events.Now() + random() % 30;
        std::stable_sort(model.begin(), model.end(), [](const Pending& a, const Pending& b) {
          return a.when != b.when ? a.when < b.when : a.order < b.order;
        });
        while (!model.empty() && model.front().when <= until) {
          expected.push_back(model.front().name);
          model.erase(model.begin());
        }
        events.RunUntil(until);
        ASSERT_EQ(ran, expected);
      }
      ASSERT_EQ(events.Empty(), model.empty());
      if (!model.empty()) {
        uint64_t first = UINT64_MAX;
        for (const Pending& p : model) first = std::min(first, p.when);
        ASSERT_EQ(events.NextTime(), first);
      }
    }
    EXPECT_FALSE(events.Cancel(0));
    EXPECT_FALSE(events.Cancel(~0ull));
  }
}

TEST(PhysicalMemory, MapsAndFaultsOutsideTheMap) {
  sim::PhysicalMemory memory;
  alignas(4096) static uint8_t buffer[3 * 4096];
  uint64_t contiguous = memory.MapContiguous(buffer, sizeof(buffer));
  EXPECT_NE(contiguous, reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(memory.PhysicalOf(buffer + 5000), contiguous + 5000);

  uint8_t pattern[8192];
  for (size_t i = 0; i < sizeof(pattern); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(memory.Write(contiguous + 100, pattern, sizeof(pattern), "test"));
  EXPECT_EQ(buffer[100 + 4096], pattern[4096]);

  EXPECT_FALSE(memory.Read(contiguous + sizeof(buffer) - 4, pattern, 8, "test"));
  ASSERT_EQ(memory.Faults().size(), 1u);
  EXPECT_EQ(memory.Faults()[0].physical, contiguous + sizeof(buffer) - 4);
  memory.Unmap(buffer);
  EXPECT_FALSE(memory.Read(contiguous, pattern, 1, "test"));
  EXPECT_EQ(memory.Faults().size(), 2u);
}

TEST(PhysicalMemory, PagesOfOneBufferAreNotPhysicallyAdjacent) {
  sim::PhysicalMemory memory;
  alignas(4096) static uint8_t buffer[2 * 4096];
  uint64_t first = memory.MapPages(buffer + 512, 4096);
  uint64_t second = memory.PhysicalOf(buffer + 4096);
  EXPECT_NE(second, first + 4096 - 512);
  uint8_t byte = 0;
  EXPECT_TRUE(memory.Read(first + 4096 - 512 - 1, &byte, 1, "test"));
  // One access may not run across the page break: the pages are elsewhere.
  uint8_t two[2];
  EXPECT_FALSE(memory.Read(first + 4096 - 512 - 1, two, 2, "test"));
  EXPECT_EQ(memory.Faults().size(), 1u);
}

// A buffer of several pages mapped page by page: every byte of it reaches its own host byte
// through the physical address PhysicalOf gives, an access inside a page works, and one that
// leaves the page, the buffer or starts in the part of the first page before the buffer
// faults.
TEST(PhysicalMemory, EveryPageOfAPageMappedBufferIsReachedAndNothingBesideIt) {
  sim::PhysicalMemory memory;
  alignas(4096) static uint8_t buffer[5 * 4096];
  for (size_t i = 0; i < sizeof(buffer); ++i) buffer[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  constexpr uint64_t kStart = 300,
                     kLength = 3 * 4096 + 700;  // four pages, partly used at both ends
  uint8_t* base = buffer + kStart;
  uint64_t first = memory.MapPages(base, kLength);
  EXPECT_EQ(memory.PhysicalOf(base), first);
  uint64_t previous_page = 0;
  for (uint64_t offset = 0; offset < kLength; offset += 97) {
    uint64_t contiguous = 0;
    uint64_t physical = memory.PhysicalOf(base + offset, &contiguous);
    ASSERT_NE(physical, 0u) << offset;
    // Contiguous to the end of its page or of the buffer, whichever comes first.
    uint64_t page_end = ((kStart + offset) / 4096 + 1) * 4096 - kStart;
    EXPECT_EQ(contiguous, std::min(page_end, kLength) - offset) << offset;
    uint8_t byte = 0;
    ASSERT_TRUE(memory.Read(physical, &byte, 1, "test")) << offset;
    EXPECT_EQ(byte, base[offset]) << offset;
    uint64_t page = (kStart + offset) / 4096;
    if (page != previous_page && offset != 0) {
      // A new page lies apart from the end of the one before.
      const uint64_t page_start = page * 4096 - kStart;
      EXPECT_NE(memory.PhysicalOf(base + page_start), memory.PhysicalOf(base + page_start - 1) + 1)
          << offset;
    }
    previous_page = page;
  }
  uint8_t pattern[64] = {1, 2, 3};
  uint64_t second_page = memory.PhysicalOf(buffer + 4096);
  ASSERT_TRUE(memory.Write(second_page + 100, pattern, sizeof(pattern), "test"));
  EXPECT_EQ(buffer[4096 + 101], 2);
  struct Case {
    const char* what;
    uint64_t physical;
    uint64_t length;
    bool ok;
  };
  const uint64_t last_page = memory.PhysicalOf(buffer + 3 * 4096);
  const Case cases[] = {
      {"the whole first part", first, 4096 - kStart, true},
      {"one past the first page", first, 4096 - kStart + 1, false},
      {"before the buffer in its first page", first - 1, 1, false},
      {"a whole middle page", second_page, 4096, true},
      {"the gap after a page", second_page + 4096, 1, false},
      {"the last byte of the buffer", last_page + kStart + 700 - 1, 1, true},
      {"one past the buffer's end", last_page + kStart + 700, 1, false},
  };
  size_t faults = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.length);
    EXPECT_EQ(memory.Read(c.physical, out.data(), c.length, "test"), c.ok) << c.what;
    if (!c.ok) ++faults;
    EXPECT_EQ(memory.Faults().size(), faults) << c.what;
  }
  memory.Unmap(base);
  EXPECT_EQ(memory.PhysicalOf(base + 5000), 0u);
  uint8_t byte = 0;
  EXPECT_FALSE(memory.Read(second_page, &byte, 1, "test"));
  EXPECT_EQ(memory.Faults().size(), faults + 1);
}

// A walk's lookups answer what HostOf answers range by range, whatever order the ranges come in:
// within one page-mapped buffer, across buffers and back, and it fails on any range HostOf
// refuses (a page's gap, the bytes past a buffer, memory never mapped).
TEST(PhysicalMemory, AWalksLookupsAgreeWithHostOfRangeByRange) {
  sim::PhysicalMemory memory;
  alignas(4096) static uint8_t paged[4 * 4096];
  alignas(4096) static uint8_t flat[2 * 4096];
  alignas(4096) static uint8_t other[3 * 4096];
  const uint64_t a = memory.MapPages(paged + 100, sizeof(paged) - 200);
  const uint64_t b = memory.MapContiguous(flat, sizeof(flat));
  const uint64_t c = memory.MapPages(other, sizeof(other));
  struct Range {
    uint64_t physical;
    uint64_t length;
  };
  // One walk's answers; a refused range ends none (the span walks give up at their first).
  auto walk_of = [&](const std::vector<Range>& ranges) {
    std::vector<uint8_t*> hosts;
    sim::PhysicalMemory::Lookups lookups(memory);
    for (const Range& r : ranges) hosts.push_back(lookups.HostOf(r.physical, r.length));
    return hosts;
  };
  const uint64_t a_page = a - 100;
  const std::vector<Range> probes = {
      {a, 4096 - 100},
      {a_page + 2 * 4096, 4096},
      {a_page + 4 * 4096, 512},
      {a_page + 6 * 4096, 3996},
      {b, sizeof(flat)},
      {b + 4096, 4096},
      {c + 2 * 4096, 4096},
      {c + 4 * 4096, 4096},
      {c, 4096},
      // Refused: a page's gap, past a page, past the buffer's end, never mapped.
      {a_page + 4096, 1},
      {a, 4096 - 99},
      {a_page + 6 * 4096, 3997},
      {b + sizeof(flat), 1},
      {0x10, 8},
  };
  std::vector<uint8_t*> expected;
  for (const Range& r : probes) expected.push_back(memory.HostOf(r.physical, r.length));
  ASSERT_NE(expected[0], nullptr);
  ASSERT_EQ(expected[9], nullptr);
  // Every ordered pair and a long walk back and forth over the mapped ones.
  for (size_t i = 0; i < probes.size(); ++i) {
    for (size_t j = 0; j < probes.size(); ++j) {
      const std::vector<uint8_t*> hosts = walk_of({probes[i], probes[j]});
      EXPECT_EQ(hosts[0], expected[i]) << i << " " << j;
      EXPECT_EQ(hosts[1], expected[j]) << i << " " << j;
    }
  }
  const size_t walk[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 2, 6, 0, 5, 8, 1};
  std::vector<Range> ranges;
  for (size_t i : walk) ranges.push_back(probes[i]);
  const std::vector<uint8_t*> hosts = walk_of(ranges);
  for (size_t k = 0; k < ranges.size(); ++k) EXPECT_EQ(hosts[k], expected[walk[k]]) << k;
  EXPECT_TRUE(memory.Faults().empty());
}

// A translation of bytes walked one after another (a driver's page-by-page walk) answers from the
// mapping a model of the live mappings picks: of those holding the byte, the one starting
// nearest below it, the latest of equal starts. Mappings come and go between the walks, one
// starts inside another and ends before it, and a second memory maps the same bytes.
TEST(PhysicalMemory, AWalksTranslationsFollowTheMappingsAsTheyChange) {
  alignas(4096) static uint8_t buffer[8 * 4096];
  for (size_t i = 0; i < sizeof(buffer); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  sim::PhysicalMemory memory;
  struct Mapping {
    uint64_t start;  // into the buffer
    uint64_t length;
    bool pages;
    uint64_t physical;  // what the map call returned
    bool live;
  };
  std::vector<Mapping> mappings;
  auto map = [&](uint64_t start, uint64_t length, bool pages) {
    uint64_t physical = pages ? memory.MapPages(buffer + start, length)
                              : memory.MapContiguous(buffer + start, length);
    mappings.push_back({start, length, pages, physical, true});
    return mappings.size() - 1;
  };
  auto unmap = [&](size_t m) {
    memory.Unmap(buffer + mappings[m].start, mappings[m].physical);
    mappings[m].live = false;
  };
  // Fresh physical ranges never overlap: a mapping's answers lie in its own range.
  auto holds = [&](const Mapping& m, uint64_t physical) {
    const uint64_t base = m.physical - m.physical % 4096;
    return physical >= base && physical < base + 2 * (m.length + 2 * 4096);
  };
  auto check_walk = [&](const std::vector<uint64_t>& offsets) {
    for (uint64_t offset : offsets) {
      const Mapping* expected = nullptr;
      for (const Mapping& m : mappings) {
        if (!m.live || offset < m.start || offset >= m.start + m.length) continue;
        if (expected == nullptr || m.start >= expected->start) expected = &m;
      }
      uint64_t contiguous = 0;
      const uint64_t physical = memory.PhysicalOf(buffer + offset, &contiguous);
      if (expected == nullptr) {
        EXPECT_EQ(physical, 0u) << offset;
        continue;
      }
      ASSERT_TRUE(holds(*expected, physical))
          << offset << " from the mapping at " << expected->start;
      const uint64_t left = expected->start + expected->length - offset;
      EXPECT_EQ(contiguous, expected->pages ? std::min(left, 4096 - offset % 4096) : left);
      uint8_t byte = 0;
      ASSERT_TRUE(memory.Read(physical, &byte, 1, "test")) << offset;
      EXPECT_EQ(byte, buffer[offset]) << offset;
    }
  };
  std::vector<uint64_t> walk;  // every page's first, middle and last byte, and back again
  for (uint64_t page = 0; page < 8; ++page) {
    for (uint64_t at : {page * 4096, page * 4096 + 2000, page * 4096 + 4095}) walk.push_back(at);
  }
  std::vector<uint64_t> back(walk.rbegin(), walk.rend());

  const size_t whole = map(100, 8 * 4096 - 200, true);
  check_walk(walk);
  const size_t inner = map(2 * 4096 + 10, 3 * 4096, true);  // inside `whole`, ending before it
  check_walk(walk);
  check_walk(back);
  const size_t again = map(100, 4096, false);  // the same start as `whole`, mapped later
  check_walk(walk);
  unmap(again);
  check_walk(back);
  unmap(whole);
  check_walk(walk);
  map(0, 8 * 4096, false);
  check_walk(walk);
  unmap(inner);
  check_walk(back);

  // Another memory mapping the same bytes answers with its own addresses.
  {
    sim::PhysicalMemory other;
    const uint64_t physical = other.MapContiguous(buffer, sizeof(buffer));
    check_walk(walk);
    EXPECT_EQ(other.PhysicalOf(buffer + 4096), physical + 4096);
    check_walk(back);
    EXPECT_EQ(other.PhysicalOf(buffer + 5000), physical + 5000);
  }
  check_walk(walk);
  EXPECT_TRUE(memory.Faults().empty());
}

TEST(PhysicalMemory, ABufferMappedTwiceStaysMappedUntilBothMappingsGo) {
  sim::PhysicalMemory memory;
  alignas(4096) static uint8_t buffer[3 * 4096];
  // Two requests over the same bytes, the second longer: each unmaps only its own mapping.
  uint64_t shorter = memory.MapPages(buffer + 100, 4096);
  uint64_t longer = memory.MapPages(buffer + 100, 2 * 4096);
  uint64_t contiguous = 0;
  memory.Unmap(buffer + 100, longer);
  EXPECT_EQ(memory.PhysicalOf(buffer + 100, &contiguous), shorter);
  EXPECT_EQ(contiguous, 4096u - 100);
  EXPECT_EQ(memory.PhysicalOf(buffer + 2 * 4096 + 50), 0u);
  uint8_t byte = 0;
  EXPECT_TRUE(memory.Read(shorter, &byte, 1, "test"));

  longer = memory.MapPages(buffer + 100, 2 * 4096);
  memory.Unmap(buffer + 100, shorter);
  EXPECT_NE(memory.PhysicalOf(buffer + 2 * 4096 + 50), 0u);
  EXPECT_EQ(memory.PhysicalOf(buffer + 100), longer);
  EXPECT_FALSE(memory.Read(shorter, &byte, 1, "test"));
  memory.Unmap(buffer + 100, longer);
  EXPECT_EQ(memory.PhysicalOf(buffer + 100), 0u);
  EXPECT_FALSE(memory.Read(longer, &byte, 1, "test"));

  // Unmap without a mapping takes every mapping of that start.
  memory.MapContiguous(buffer, 4096);
  memory.MapContiguous(buffer, 4096);
  memory.Unmap(buffer);
  EXPECT_EQ(memory.PhysicalOf(buffer), 0u);
  EXPECT_EQ(memory.Faults().size(), 2u);
}

class FakeFunction : public sim::PciFunction {
 public:
  FakeFunction() : PciFunction("fake", 0x8086, 0x2822, 0x1028, 0x0001, 0x010400) {
    DeclareBar(5, 0x800, false);
  }
  uint64_t MmioRead(uint32_t, uint64_t, uint32_t) override { return 0; }
  void MmioWrite(uint32_t, uint64_t, uint32_t, uint64_t) override {}
  using PciFunction::RaiseLevel;
};

TEST(PciFunction, ConfigSpaceIdsBarSizingAndSurpriseRemoval) {
  sim::Machine machine;
  auto function = std::make_shared<FakeFunction>();
  machine.Plug(function);
  EXPECT_EQ(function->ConfigRead(0x00, 4), 0x28228086u);
  EXPECT_EQ(function->ConfigRead(0x2C, 4), 0x00011028u);
  function->ConfigWrite(0x24, 4, 0xFFFFFFFFu);
  EXPECT_EQ(function->ConfigRead(0x24, 4), 0xFFFFF800u);
  function->RaiseLevel(true);
  EXPECT_TRUE(machine.LevelAsserted(function.get()));
  function->SurpriseRemove();
  EXPECT_EQ(function->ConfigRead(0x00, 4), 0xFFFFFFFFu);
  EXPECT_EQ(function->ConfigRead(0x00, 2), 0xFFFFu);
}

}  // namespace

#include <unistd.h>

#include "sim/block_store.h"

namespace {

void CheckStore(sim::BlockStore& store) {
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_TRUE(store.Write(70000, data.data(), data.size()));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(store.Read(70000, back.data(), back.size()));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(store.Discard(70000 + 100, 1000));
  ASSERT_TRUE(store.Read(70000, back.data(), back.size()));
  EXPECT_EQ(back[99], data[99]);
  EXPECT_EQ(back[100], 0);
  EXPECT_EQ(back[1099], 0);
  EXPECT_EQ(back[1100], data[1100]);
  EXPECT_FALSE(store.Read(store.Size() - 1, back.data(), 2));
  EXPECT_FALSE(store.Write(UINT64_MAX, back.data(), 2));
}

TEST(BlockStore, MemoryAndFileStoresKeepBytesAndRefuseOutOfRange) {
  sim::MemoryStore memory(1ull << 40);
  CheckStore(memory);
  std::string path = ::testing::TempDir() + "kx_store_test_" + std::to_string(::getpid()) + ".img";
  ::unlink(path.c_str());
  auto file = sim::FileStore::Open(path, 1ull << 30);
  ASSERT_NE(file, nullptr);
  CheckStore(*file);
  ::unlink(path.c_str());
}

// A read that the page cache holds only in part: the pages it holds come first, the rest from
// the disk, and hole pages never read before; every byte as written, the holes zero.
TEST(BlockStore, SpansReadTheSameBytesWhetherThePageCacheHoldsAllOrPartOfThem) {
  std::string path = ::testing::TempDir() + "kx_cold_test_" + std::to_string(::getpid()) + ".img";
  ::unlink(path.c_str());
  constexpr uint64_t kPage = 4096, kSize = 64 * kPage;
  auto file = sim::FileStore::Open(path, kSize);
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> model(kSize, 0);
  for (uint64_t i = 0; i < 40 * kPage; ++i) model[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  ASSERT_TRUE(file->Write(0, model.data(), 40 * kPage));  // pages 40-63 stay a hole
  ASSERT_TRUE(file->Flush());
  struct Case {
    const char* name;
    uint64_t warm_from, warm_pages;  // held by the page cache before the read
    uint64_t at, length;
  };
  const Case cases[] = {
      {"nothing held", 0, 0, 100, 30 * kPage},
      {"the start held", 0, 4, 100, 30 * kPage},
      {"the middle held", 8, 3, 5 * kPage + 7, 20 * kPage},
      {"across the hole", 36, 2, 34 * kPage + 1, 12 * kPage},
      {"all held", 0, 64, 0, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clean pages leave the page cache on this advice (where the file system keeps them, every
    // case reads what is held, as the last one does).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    std::vector<uint8_t> warm(c.warm_pages * kPage);
    if (!warm.empty()) {
      ASSERT_TRUE(file->Read(c.warm_from * kPage, warm.data(), warm.size()));
    }
    std::vector<uint8_t> a(c.length / 3), b(c.length - a.size());
    std::fill(a.begin(), a.end(), 0xEE);
    std::fill(b.begin(), b.end(), 0xEE);
    const sim::Span spans[] = {{a.data(), a.size()}, {b.data(), b.size()}};
    ASSERT_TRUE(file->ReadSpans(c.at, spans, 2));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), model.begin() + c.at));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), model.begin() + c.at + a.size()));
    file->WillRead(c.at, c.length);  // only a hint: changes no byte
    std::fill(b.begin(), b.end(), 0xEE);
    ASSERT_TRUE(file->Read(c.at + a.size(), b.data(), b.size()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), model.begin() + c.at + a.size()));
  }
  ::unlink(path.c_str());
}

// The vectored forms a drive uses for DMA straight into memory: spans of odd sizes (more than
// one preadv's worth), read back through a cache that holds writes across span boundaries,
// against a flat copy of what the store should hold.
TEST(BlockStore, SpansMoveTheSameBytesAsFlatTransfersAndSeeHeldWrites) {
  std::string path = ::testing::TempDir() + "kx_spans_test_" + std::to_string(::getpid()) + ".img";
  ::unlink(path.c_str());
  std::shared_ptr<sim::BlockStore> file = sim::FileStore::Open(path, 1 << 20);
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> model(1 << 20, 0);
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<sim::Span> spans;
  uint64_t total = 0;
  for (uint32_t i = 0; i < 150; ++i) {
    pieces.emplace_back(1 + (i * 37) % 700);
    for (auto& b : pieces.back()) b = static_cast<uint8_t>(i * 7 + total++);
  }
  for (auto& piece : pieces) spans.push_back(sim::Span{piece.data(), piece.size()});
  const uint64_t at = 3000;
  ASSERT_TRUE(file->WriteSpans(at, spans.data(), spans.size()));
  uint64_t o = at;
  for (auto& piece : pieces)
    o = std::copy(piece.begin(), piece.end(), model.begin() + o) - model.begin();
  EXPECT_FALSE(file->WriteSpans((1 << 20) - 10, spans.data(), spans.size())) << "past the end";

  sim::VolatileCache cache(file, 512, true);
  std::vector<uint8_t> held(5000, 0xA5), newer(700, 0x5A);
  ASSERT_TRUE(cache.Write(at + 1000, held.data(), held.size()));
  ASSERT_TRUE(cache.Write(at + 2500, newer.data(), newer.size()));
  std::copy(held.begin(), held.end(), model.begin() + at + 1000);
  std::copy(newer.begin(), newer.end(), model.begin() + at + 2500);
  for (auto& piece : pieces) std::fill(piece.begin(), piece.end(), 0);
  ASSERT_TRUE(cache.ReadSpans(at, spans.data(), spans.size()));
  o = at;
  for (size_t i = 0; i < pieces.size(); o += pieces[i].size(), ++i)
    ASSERT_TRUE(std::equal(pieces[i].begin(), pieces[i].end(), model.begin() + o)) << "span " << i;
  EXPECT_EQ(cache.Held(), 3u) << "the newer write cut the held one in two";

  // Written through the cache as spans, flushed, read flat from the file.
  ASSERT_TRUE(cache.WriteSpans(at + 100, spans.data(), 10));
  uint64_t ten = 0;
  for (size_t i = 0; i < 10; ++i) {
    std::copy(pieces[i].begin(), pieces[i].end(), model.begin() + at + 100 + ten);
    ten += pieces[i].size();
  }
  ASSERT_TRUE(cache.Flush());
  std::vector<uint8_t> flat(model.size());
  ASSERT_TRUE(file->Read(0, flat.data(), flat.size()));
  EXPECT_TRUE(flat == model);
  ::unlink(path.c_str());
}

}  // namespace

#include "sim/fault_plan.h"

namespace {

TEST(FaultPlan, MediumFaultsHealByWriteAndCommandFaultsCount) {
  sim::FaultPlan plan;
  plan.AddMedium({100, 10, true, 0});
  plan.AddMedium({500, 1, false, 7});
  EXPECT_FALSE(plan.CheckRange(0, 100, false));
  EXPECT_EQ(plan.CheckRange(90, 20, false)->first, 100u);
  EXPECT_FALSE(plan.CheckRange(102, 3, true));  // heals 102..104 only
  EXPECT_EQ(plan.CheckRange(100, 10, false)->first, 100u);
  EXPECT_EQ(plan.CheckRange(102, 8, false)->first, 105u);
  EXPECT_EQ(plan.CheckRange(500, 1, true)->second, 7u);  // persistent
  plan.AddCommand({2, sim::FaultAction::kHang, 0, false});
  EXPECT_EQ(plan.OnCommand().first, sim::FaultAction::kNone);
  EXPECT_EQ(plan.OnCommand().first, sim::FaultAction::kHang);
  EXPECT_EQ(plan.OnCommand().first, sim::FaultAction::kNone);
}

}  // namespace

#include <gtest/gtest-spi.h>

#include "sim/checks.h"

namespace {

// What tests/checks installs in every program that runs the machine: a fault nobody looked at
// fails the test in which it happened, when its recorder goes.
TEST(Checks, AFaultNobodyExaminedFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        sim::PhysicalMemory memory;
        uint8_t byte;
        memory.Read(0x1000, &byte, 1, "disk7");
      },
      "DMA fault: disk7 read 1 bytes at physical 0x1000");
  EXPECT_NONFATAL_FAILURE(
      {
        sim::Machine machine;
        machine.ReportViolation("hba", "PxCLB written while PxCMD.ST is set");
      },
      "protocol violation: hba: PxCLB written while PxCMD.ST is set");
}

TEST(Checks, AnExaminedFaultDoesNot) {
  {
    sim::PhysicalMemory memory;
    uint8_t byte;
    memory.Read(0x1000, &byte, 1, "disk7");
    EXPECT_EQ(memory.Faults().size(), 1u);
    sim::Machine machine;
    machine.ReportViolation("hba", "one");
    machine.ClearViolations();
    machine.ReportViolation("hba", "two");
    EXPECT_EQ(machine.Violations(), std::vector<std::string>{"protocol violation: hba: two"});
    // Outside strict mode a breach is not recorded.
    machine.SetStrict(false);
    machine.ReportViolation("hba", "three");
    EXPECT_EQ(machine.Violations().size(), 1u);
  }
  EXPECT_TRUE(sim::Checks::Unseen().empty());
}

}  // namespace

namespace {

TEST(Machine, TheSeedSpreadsMessagesOverTheProcessorsAndDrawsReplay) {
  auto targets = [](uint64_t seed) {
    sim::Machine machine(4, seed);
    std::vector<uint32_t> t;
    for (uint32_t m = 0; m < 4; ++m) t.push_back(machine.MessageProcessor(nullptr, m));
    return t;
  };
  // Every processor gets a message, and where they go depends on the seed.
  std::vector<uint32_t> first = targets(1);
  EXPECT_EQ(targets(1), first);
  std::vector<uint32_t> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{0, 1, 2, 3}));
  bool differs = false;
  for (uint64_t seed = 2; seed < 10 && !differs; ++seed) differs = targets(seed) != first;
  EXPECT_TRUE(differs);

  sim::Machine a(1, 5), b(1, 5), c(1, 6);
  std::vector<uint64_t> da, db, dc;
  for (int i = 0; i < 16; ++i) {
    da.push_back(a.Draw(1000));
    db.push_back(b.Draw(1000));
    dc.push_back(c.Draw(1000));
  }
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
  EXPECT_EQ(a.Draw(0), 0u);
}

}  // namespace
