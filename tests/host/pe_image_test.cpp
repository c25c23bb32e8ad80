// The PE loader over small images built here: a good one loads (relocated, its import bound to
// the platform's routine, its entry callable, its sections protected, its globals fresh at every
// load), and each kind of bad image is refused with a message naming the fault.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/driver_image.h"
#include "platform/exports.h"

namespace {

// Builds a small valid driver image byte by byte in memory and hands it, whole or spoiled by one
// change, to host::PeDriverImage::LoadBytes. The offset constants let a bad-image case overwrite
// just the field it wants wrong. For a good image the tests work back from the returned entry
// point to the mapped base and read code, data and import table from there. File offsets and
// loaded addresses differ, so a change of layout has to be made in both.
constexpr uint64_t kImageBase = 0x140000000ull;

// memcpy allows fields at unaligned offsets and stores them in host order, little-endian on x64 as
// PE needs. The vector must already hold the whole field; nothing here grows it.
void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); }
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
void Put64(std::vector<uint8_t>& f, size_t at, uint64_t v) { std::memcpy(&f[at], &v, 8); }

// Offsets in the file of the fields the cases change.
constexpr size_t kCoff = 0x44, kOpt = 0x58, kSections = kOpt + 240;
// Raw data sits 0x200 apart in the file, while the sections load 0x1000 apart: address 0x3082 in
// .idata is file offset 0x600 + 0x82.
constexpr size_t kText = 0x200, kData = 0x400, kIdata = 0x600, kReloc = 0x800;

// A native x64 image: .text (mov eax, 42; ret), .data (a pointer to itself that needs a DIR64
// relocation, then a counter at +0x10), .idata (ntoskrnl.exe!DbgPrint), .reloc.
std::vector<uint8_t> GoodImage() {
  // Headers and four sections of 0x200 bytes each make 0xA00. The zero fill also supplies the
  // empty descriptor and empty thunks that end the import lists.
  std::vector<uint8_t> f(0xA00, 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 0x3C, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  Put16(f, kCoff, 0x8664);
  Put16(f, kCoff + 2, 4);
  Put16(f, kCoff + 16, 240);
  Put16(f, kCoff + 18, 0x0022);
  Put16(f, kOpt, 0x20B);
  Put32(f, kOpt + 16, 0x1000);  // entry
  Put64(f, kOpt + 24, kImageBase);
  Put32(f, kOpt + 32, 0x1000);
  Put32(f, kOpt + 36, 0x200);
  Put32(f, kOpt + 56, 0x5000);  // size of image
  Put32(f, kOpt + 60, 0x200);   // size of headers
  Put16(f, kOpt + 68, 1);       // native
  Put32(f, kOpt + 108, 16);
  Put32(f, kOpt + 112 + 8 * 1, 0x3000);  // imports
  Put32(f, kOpt + 116 + 8 * 1, 40);
  Put32(f, kOpt + 112 + 8 * 5, 0x4000);  // relocations
  Put32(f, kOpt + 116 + 8 * 5, 12);
  struct {
    const char* name;
    uint32_t rva, raw, flags;
  } sections[] = {{".text", 0x1000, kText, 0x60000020},
                  {".data", 0x2000, kData, 0xC0000040},
                  {".idata", 0x3000, kIdata, 0xC0000040},
                  {".reloc", 0x4000, kReloc, 0x42000040}};
  for (int i = 0; i < 4; ++i) {
    size_t s = kSections + 40 * i;
    std::memcpy(&f[s], sections[i].name, std::strlen(sections[i].name));
    Put32(f, s + 8, 0x200);
    Put32(f, s + 12, sections[i].rva);
    Put32(f, s + 16, 0x200);
    Put32(f, s + 20, sections[i].raw);
    Put32(f, s + 36, sections[i].flags);
  }
  const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
  std::memcpy(&f[kText], code, sizeof(code));
  // The counter's address as it would be at the preferred base; the loader must add the distance
  // to the real one.
  Put64(f, kData, kImageBase + 0x2010);
  Put32(f, kData + 0x10, 7);
  Put32(f, kIdata + 0, 0x3040);   // lookup table
  Put32(f, kIdata + 12, 0x30A0);  // module name
  Put32(f, kIdata + 16, 0x3060);  // address table
  // Lookup and address table start out with the same pointer to a hint and name entry, and binding
  // replaces the one at 0x3060. The name follows a two-byte hint, hence 0x82.
  Put64(f, kIdata + 0x40, 0x3080);
  Put64(f, kIdata + 0x60, 0x3080);
  std::memcpy(&f[kIdata + 0x82], "DbgPrint", 9);
  std::memcpy(&f[kIdata + 0xA0], "ntoskrnl.exe", 13);
  // One block for the page at 0x2000: an 8-byte header and two 2-byte entries make 12. An entry
  // keeps its type in the top four bits and the page offset below, so 0xA000 is type 10 at offset
  // 0.
  Put32(f, kReloc, 0x2000);
  Put32(f, kReloc + 4, 12);
  Put16(f, kReloc + 8, 0xA000);  // DIR64 at +0
  Put16(f, kReloc + 10, 0);      // padding
  return f;
}

TEST(PeImage, AGoodImageIsRelocatedBoundProtectedAndFreshAtEveryLoad) {
  host::PeDriverImage image("built-in");
  std::vector<uint8_t> file = GoodImage();
  std::string error;
  PDRIVER_INITIALIZE entry = image.LoadBytes(file, &error);
  ASSERT_NE(entry, nullptr) << error;
  EXPECT_EQ(entry(nullptr, nullptr), 42u);
  // The entry lies at 0x1000 in the image, so this yields the base wherever the loader mapped it.
  auto* base = reinterpret_cast<uint8_t*>(entry) - 0x1000;
  uint64_t pointer;
  std::memcpy(&pointer, base + 0x2000, 8);
  EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(base) + 0x2010);
  void* bound;
  std::memcpy(&bound, base + 0x3060, 8);
  EXPECT_EQ(bound, platform::FindExport("ntoskrnl.exe", "DbgPrint"));
  ++*reinterpret_cast<uint32_t*>(base + 0x2010);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(base + 0x2010), 8u);
  // The second load must start from the file's bytes, so the counter just raised to 8 reads 7
  // again. The base is worked out anew because the mapping may have moved.
  entry = image.LoadBytes(file, &error);
  ASSERT_NE(entry, nullptr) << error;
  base = reinterpret_cast<uint8_t*>(entry) - 0x1000;
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(base + 0x2010), 7u);
}

TEST(PeImage, TheCodeIsNotWritable) {
  host::PeDriverImage image("built-in");
  std::string error;
  PDRIVER_INITIALIZE entry = image.LoadBytes(GoodImage(), &error);
  ASSERT_NE(entry, nullptr) << error;
  // The write runs in a child process, so its fault does not end the test run. `volatile` keeps
  // the store from being dropped, and the empty pattern accepts any output.
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(entry) = 0x90, "");
}

TEST(PeImage, BadImagesAreRefusedNamingTheFault) {
  // Two of the changes in numbers: raw data moved to 0x900 ends at 0xB00, past the 0xA00 bytes of
  // the file; a DIR64 relocation at 0x4FFC covers 8 bytes and ends at 0x5004, past the 0x5000
  // image.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* message;
  } cases[] = {
      {"truncated", [](std::vector<uint8_t>& f) { f.resize(0x30); }, "not a PE image"},
      {"cut in the headers", [](std::vector<uint8_t>& f) { f.resize(0x100); }, "truncated"},
      {"not PE", [](std::vector<uint8_t>& f) { f[0x40] = 'X'; }, "no PE header"},
      {"wrong machine", [](std::vector<uint8_t>& f) { Put16(f, kCoff, 0x014C); },
       "not an x64 image"},
      {"not executable", [](std::vector<uint8_t>& f) { Put16(f, kCoff + 18, 0x2020); },
       "not executable"},
      {"32-bit header", [](std::vector<uint8_t>& f) { Put16(f, kOpt, 0x10B); },
       "not a PE32+ image"},
      {"not native", [](std::vector<uint8_t>& f) { Put16(f, kOpt + 68, 2); }, "not a native image"},
      {"section past the image", [](std::vector<uint8_t>& f) { Put32(f, kSections + 8, 0x9000); },
       "section 1 lies outside the image"},
      {"section past the file", [](std::vector<uint8_t>& f) { Put32(f, kSections + 20, 0x900); },
       "section 1 lies outside the file"},
      {"relocation past the end", [](std::vector<uint8_t>& f) { Put32(f, kReloc, 0x4FFC); },
       "a relocation outside the image"},
      {"relocation block too long", [](std::vector<uint8_t>& f) { Put32(f, kReloc + 4, 0x4000); },
       "a relocation block of bad size"},
      {"relocation of another kind", [](std::vector<uint8_t>& f) { Put16(f, kReloc + 8, 0x3000); },
       "a relocation of type 3"},
      {"import name outside", [](std::vector<uint8_t>& f) { Put64(f, kIdata + 0x40, 0x7FFFFFF0); },
       "an import name outside the image"},
      {"import module outside", [](std::vector<uint8_t>& f) { Put32(f, kIdata + 12, 0x9000); },
       "an import module name outside the image"},
      {"import by ordinal",
       [](std::vector<uint8_t>& f) { Put64(f, kIdata + 0x40, 1ull << 63 | 5); },
       "an import by ordinal from ntoskrnl.exe"},
      {"unknown import",
       [](std::vector<uint8_t>& f) { std::memcpy(&f[kIdata + 0x82], "DbgPrinz", 9); },
       "imports ntoskrnl.exe!DbgPrinz, which the platform does not provide"},
      {"unknown module",
       [](std::vector<uint8_t>& f) { std::memcpy(&f[kIdata + 0xA0], "ndis.sys\0", 9); },
       "imports ndis.sys!DbgPrint, which the platform does not provide"},
      {"entry outside the code", [](std::vector<uint8_t>& f) { Put32(f, kOpt + 16, 0x2000); },
       "entry point outside the code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = GoodImage();
    c.spoil(file);
    host::PeDriverImage image("built-in");
    std::string error;
    EXPECT_EQ(image.LoadBytes(file, &error), nullptr);
    // The whole message is compared, so an image refused by some other check still fails its case.
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
