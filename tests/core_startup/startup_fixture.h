// What the start-up, layout, log-area and event-log tests share: the core fixture's platform
// record and recorders, and memory areas the core may carve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace startup_test {

// The core fixture without pools of its own (start-up carves them from its regions), with the
// 28 bytes of platform area per block that the worked layout figures assume.
inline kxtest::CoreFixtureOptions CarvedByStartUp()
{
    kxtest::CoreFixtureOptions options;
    options.iocs = 0;
    options.buffers = 0;
    options.mallocBytes = 0;
    options.lockedBytes = 0;
    options.extensionSize = 28;
    return options;
}

// A trace whose format holds the text was printed.
inline bool Printed(const kxtest::CoreFixture& fx, const std::string& text)
{
    for (const std::string& format : fx.prints) {
        if (format.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The codes the platform's event hook saw, in order.
inline std::vector<uint16_t> EventCodes(const kxtest::CoreFixture& fx)
{
    std::vector<uint16_t> codes;
    for (const kxtest::CoreFixture::PostedEvent& e : fx.events) {
        codes.push_back(e.code);
    }
    return codes;
}

// Memory the core may carve: 8-byte aligned, zeroed when made.
struct Area {
    std::vector<uint64_t> Words;
    explicit Area(uint64_t bytes) : Words((bytes + 7) / 8, 0) {}
    uint8_t* Bytes()
    {
        return reinterpret_cast<uint8_t*>(Words.data());
    }
    uint64_t Address()
    {
        return reinterpret_cast<uint64_t>(Words.data());
    }
    uint64_t Size() const
    {
        return Words.size() * 8;
    }
};

} // namespace startup_test
