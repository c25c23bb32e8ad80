// A fake platform record for the start-up and event-log tests: synchronous copy and zero,
// recorded notifications, events and prints, and memory areas owned by the test.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kx_init_services.h"
#include "kx_os_services.h"

namespace startup_test {

struct PostedEvent {
    uint16_t Code;
    uint32_t Argument[8];
};

struct FakePlatform {
    static inline FakePlatform *Current = nullptr;

    KX_OS_SERVICES Services{};
    std::vector<uint32_t> Notifications;
    std::vector<PostedEvent> Events;
    std::vector<std::string> Prints;
    uint32_t Copies = 0;

    FakePlatform() {
        Current = this;
        Services.StackMemoryId = KX_MEMORY_ID_STACK;
        Services.GlobalMemoryId = KX_MEMORY_ID_GLOBAL;
        Services.OtherMemoryId = KX_MEMORY_ID_OTHER;
        Services.CopyMemory = Copy;
        Services.ZeroMemory = Zero;
        Services.Notify = Notify;
        Services.PostEvent = Post;
        Services.DebugPrint = Print;
        Services.IocExtensionSize = 28;
        Services.HostSerialNumber = 0x1234567890ull;
        Services.RandomSeed = 4711;
        Services.IoPathMode = 1;
        Services.ConfigWritesEnabled = 1;
        Services.DeviceChangeMode = 5;
        Services.BusCount = 1;
        KX_OsServices = &Services;
    }
    ~FakePlatform() {
        if (KX_OsServices == &Services) {
            KX_OsServices = nullptr;
        }
        Current = nullptr;
    }

    bool Printed(const std::string &text) const {
        for (const std::string &p : Prints) {
            if (p.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<uint16_t> EventCodes() const {
        std::vector<uint16_t> codes;
        for (const PostedEvent &e : Events) {
            codes.push_back(e.Code);
        }
        return codes;
    }

    static void Copy(void *destination, const void *source, uint16_t, uint16_t, uint32_t length) {
        Current->Copies++;
        std::memmove(destination, source, length);
    }
    static void Zero(void *address, uint16_t, uint32_t length) { std::memset(address, 0, length); }
    static void Notify(uint32_t bits, uint32_t zero, uint32_t again) {
        (void)zero;
        (void)again;
        Current->Notifications.push_back(bits);
    }
    static void Post(uint16_t code, uint32_t *arguments) {
        PostedEvent e{code, {}};
        std::memcpy(e.Argument, arguments, sizeof(e.Argument));
        Current->Events.push_back(e);
    }
    static uint32_t Print(const char *format, ...) {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        Current->Prints.emplace_back(line);
        return 1;
    }
};

// Memory the core may carve: 8-byte aligned, zeroed when made.
struct Area {
    std::vector<uint64_t> Words;
    explicit Area(uint64_t bytes) : Words((bytes + 7) / 8, 0) {}
    uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(Words.data()); }
    uint64_t Address() { return reinterpret_cast<uint64_t>(Words.data()); }
    uint64_t Size() const { return Words.size() * 8; }
};

} // namespace startup_test
