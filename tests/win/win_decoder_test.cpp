// The answers as a real SCSI decoder reads them: INQUIRY, the VPD pages and sense data are
// handed to sg3_utils' decoders, which must accept them and find what the unit is.
#include <cstdio>
#include <fstream>
#include <string>

#include "win_fixture.h"

namespace wintest {
namespace {

// Checks SCSI answers by having outside tools parse them and searching the text they print.
// INQUIRY data goes from Decode through Hex into a temporary file that the named tool reads, while
// sense bytes reach their tool as hex words on the command line. SetUp looks for all three tools
// before it starts the core, and skips the test if one is absent.
bool Installed(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the command; its exit status and what it printed.
std::pair<int, std::string> Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, out};
    }
    char line[512];
    // A line longer than 511 characters arrives in pieces, which are joined again here.
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        out += line;
    }
    int status = pclose(pipe);
    // A command that did not end by exiting, such as one killed by a signal, gives -1, as does a
    // pipe that could not be opened.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Hex(const uint8_t* data, uint32_t length)
{
    std::string text;
    // Room for two digits, a space and the terminating null: 0x0a becomes "0a ".
    char byte[4];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x ", data[i]);
        text += byte;
    }
    return text;
}

class DecoderTest : public WinTest {
  protected:
    void SetUp() override
    {
        WinTest::SetUp();
        if (!Installed("sg_inq") || !Installed("sg_vpd") || !Installed("sg_decode_sense")) {
            GTEST_SKIP() << "sg3-utils is not installed";
        }
        StartCore({{1, 0x1111222233334444ull, 0x200000},
                   {2, 0x22, 0x100000, 7161, 0x200, 0, 0, 0, "ACME FASTDISK", "SER-77", "F1"}});
        // The process id keeps test processes running at the same time from overwriting each
        // other's file.
        file_ = "/tmp/kx_win_decoder_" + std::to_string(getpid()) + ".hex";
    }

    void TearDown() override
    {
        std::remove(file_.c_str());
        WinTest::TearDown();
    }

    std::pair<int, std::string> Decode(const char* tool, const std::vector<uint8_t>& cdb,
                                       host::Address address)
    {
        std::vector<uint8_t> buffer(255, 0);
        host::ScsiResult r = Scsi(address, cdb, buffer.data(), 255);
        EXPECT_TRUE(r.ok());
        // Only the bytes transferred are written, so the tool never sees the buffer's zero
        // padding. The temporary stream closes at the end of this statement, which puts the text
        // in the file before the tool opens it.
        std::ofstream(file_) << Hex(buffer.data(), r.transferred) << "\n";
        return Shell(std::string(tool) + " --inhex=" + file_);
    }

    std::string file_;
};

TEST_F(DecoderTest, InquiryAndVpdPagesDecode)
{
    auto standard = Decode("sg_inq", {0x12, 0, 0, 0, 255, 0}, kArray1);
    EXPECT_EQ(standard.first, 0) << standard.second;
    EXPECT_NE(standard.second.find("Vendor identification: ORVA"), std::string::npos)
        << standard.second;
    EXPECT_NE(standard.second.find("Peripheral device type: disk"), std::string::npos);
    // This disk was started with the model "ACME FASTDISK"; its product field must begin after the
    // first word.
    auto legacy = Decode("sg_inq", {0x12, 0, 0, 0, 255, 0}, {0, 3, 0});
    EXPECT_NE(legacy.second.find("Product identification: FASTDISK"), std::string::npos)
        << legacy.second;
    auto config = Decode("sg_inq", {0x12, 0, 0, 0, 255, 0}, kConfig);
    EXPECT_NE(config.second.find("processor"), std::string::npos) << config.second;

    struct Page {
        uint8_t code;
        const char* expect;
    } pages[] = {
        {0x00, "Supported VPD pages"},
        {0x80, "1111222233334444"},
        {0x83, "NAA"},
        {0xB0, "Maximum unmap LBA count: 65535"},
        {0xB1, "Block device characteristics"},
        {0xB2, "Logical block provisioning"},
    };
    for (const Page& p : pages) {
        auto decoded = Decode("sg_vpd", {0x12, 1, p.code, 0, 255, 0}, kArray1);
        // Without the cast the page code would print as a character; page 0x83 shows as 131.
        EXPECT_EQ(decoded.first, 0) << int(p.code) << decoded.second;
        EXPECT_NE(decoded.second.find(p.expect), std::string::npos) << int(p.code) << ":\n"
                                                                    << decoded.second;
    }
    ExpectQuiet();
}

TEST_F(DecoderTest, SenseDataDecodes)
{
    std::vector<uint8_t> b(512);
    // The read starts at block 0x1FFFFF and asks for two, so its second block, 0x200000, lies just
    // past the unit's end. The INQUIRY names page 0x80 while its EVPD bit is 0, a combination SCSI
    // does not allow.
    struct Case {
        std::vector<uint8_t> cdb;
        uint32_t length;
        const char* expect;
    } cases[] = {
        {{0xC7, 0, 0, 0, 0, 0}, 0, "Invalid command operation code"},
        {Cdb10(0x28, 0x1FFFFF, 2), 1024, "Logical block address out of range"},
        {{0x12, 0, 0x80, 0, 36, 0}, 36, "Invalid field in cdb"},
    };
    for (const Case& c : cases) {
        host::ScsiResult r = Scsi(kArray1, c.cdb, b.data(), c.length);
        // Stops here on any other size, because the next line reads 18 bytes.
        ASSERT_EQ(r.sense.size(), 18u);
        auto decoded = Shell("sg_decode_sense " + Hex(r.sense.data(), 18));
        EXPECT_EQ(decoded.first, 0) << decoded.second;
        EXPECT_NE(decoded.second.find("Illegal Request"), std::string::npos) << decoded.second;
        EXPECT_NE(decoded.second.find(c.expect), std::string::npos) << decoded.second;
    }
    ExpectQuiet();
}

} // namespace
} // namespace wintest
