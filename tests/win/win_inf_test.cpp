// kx/win/kx.inf against the driver: its hardware ids are the adapter match table's, each once,
// and the service it installs is the built image, boot-start, as a SCSI miniport.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kx_win.h"

namespace {

// The INF's sections: name -> lines, comments and blank lines dropped, spaces trimmed.
std::map<std::string, std::vector<std::string>> Sections(const std::string& path)
{
    std::map<std::string, std::vector<std::string>> sections;
    // A file that cannot be opened gives an empty map, which the test's check for the models
    // section then reports.
    std::ifstream in(path);
    std::string line, current;
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
        // A line of blanks has no first character to keep, and substr at npos would throw.
        // Carriage returns are trimmed too, so CRLF files read the same.
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        size_t comment = line.find(';');
        // A semicolon may be part of a quoted string, so a line with any quote is kept whole,
        // trailing comment included.
        if (comment != std::string::npos && line.find('"') == std::string::npos)
            line.resize(comment);
        line = trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            // Indexing alone creates the entry, so a section without lines still counts as
            // present. A repeated name adds to the same list.
            sections[current];
        } else {
            sections[current].push_back(line);
        }
    }
    return sections;
}

// Returns the value of the first line whose key matches exactly, case included, or an empty string
// when none does.
std::string Value(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& l : lines) {
        size_t eq = l.find('=');
        if (eq == std::string::npos)
            continue;
        // Blanks before the equals sign are dropped: in "ServiceType = 1" the sign is at 12, the
        // last key character at 10, so 11 characters are kept.
        std::string k = l.substr(0, l.find_last_not_of(" \t", eq - 1) + 1);
        if (k == key) {
            std::string v = l.substr(eq + 1);
            v = v.substr(v.find_first_not_of(" \t"));
            return v.substr(0, v.find_last_not_of(" \t") + 1);
        }
    }
    return {};
}

TEST(KxInf, HardwareIdsAreTheMatchTablesAndTheServiceIsTheBuiltImage)
{
    auto sections = Sections(KX_INF);
    // Asked with count before any indexing, which would create the missing section.
    ASSERT_TRUE(sections.count("KX.NTamd64")) << "no models section for x64";

    // Multisets ignore order but keep duplicates, so an id listed twice in the INF fails the
    // comparison.
    std::multiset<std::string> listed;
    for (const std::string& l : sections["KX.NTamd64"]) {
        // The hardware id is the last field of a models line, after the final comma.
        size_t comma = l.rfind(',');
        ASSERT_NE(comma, std::string::npos) << l;
        listed.insert(l.substr(l.find_first_not_of(" ", comma + 1)));
    }
    std::multiset<std::string> table;
    for (uint32_t row = 0; row < KX_MATCH_ROWS; ++row) {
        const KX_MATCH_ROW& r = KX_ControllerMatchTable[row];
        char id[64];
        if (r.Vendor == 0) {
            std::snprintf(id, sizeof(id), "PCI\\CC_010802"); // any NVMe controller
        } else {
            // The subsystem id comes before its vendor, as in PCI hardware ids. The comparison is
            // by exact text, so the INF must use capitals and four digits: 0x1AB becomes 01AB.
            std::snprintf(id, sizeof(id), "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", r.Vendor,
                          r.Device, r.Subsystem, r.SubsystemVendor);
        }
        table.insert(id);
    }
    EXPECT_EQ(listed, table);

    const auto& service = sections["KX_Service"];
    // Directory id 12 is the Windows drivers directory.
    EXPECT_EQ(Value(service, "ServiceBinary"), std::string("%12%\\") + KX_SYS_NAME);
    EXPECT_EQ(Value(service, "ServiceType"), "1"); // kernel driver
    EXPECT_EQ(Value(service, "StartType"), "0");   // boot start
    EXPECT_EQ(Value(service, "LoadOrderGroup"), "SCSI Miniport");
    // Guards the access to the first line below.
    ASSERT_FALSE(sections["SourceDisksFiles"].empty());
    EXPECT_EQ(sections["SourceDisksFiles"][0].substr(0, sections["SourceDisksFiles"][0].find(' ')),
              KX_SYS_NAME);
    bool pci = false;
    // The match is literal, down to the single space after the comma.
    for (const std::string& l : sections["KX_Parameters"])
        pci |= l.find("\"Parameters\\PnpInterface\", \"5\"") != std::string::npos;
    EXPECT_TRUE(pci) << "no PnpInterface for PCI";
}

} // namespace
