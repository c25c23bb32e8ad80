// What every fuzz target shares: the fixtures' GoogleTest checks end the run at the first
// failure (a finding, with its stack), and a reader that takes fields from the front of the
// input and runs dry as zeros, so any input is a valid one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kxfuzz {

// A failed check of a fixture ends the run there, with its stack: a finding.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                         result.line_number(), result.message());
            std::abort();
        }
    }
};

// Called from LLVMFuzzerInitialize.
inline void StopAtFirstFailure()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
}

// A target linked with core_target.cpp (the shared LLVMFuzzerInitialize) that has seeds to
// write defines this; the others leave it out.
void WriteSeeds(const char* dir) __attribute__((weak));

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <typename T>
    T Take()
    {
        T value{};
        const size_t n = std::min(sizeof(T), size_ - at_);
        std::memcpy(&value, data_ + at_, n);
        at_ += n;
        return value;
    }
    // A value in [0, bound).
    uint32_t Below(uint32_t bound)
    {
        return bound == 0 ? 0 : Take<uint32_t>() % bound;
    }
    bool Flag()
    {
        return (Take<uint8_t>() & 1) != 0;
    }
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = std::min(n, size_ - at_);
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    // A block led by its 16-bit length (capped at max).
    std::vector<uint8_t> Block(size_t max)
    {
        return Bytes(std::min<size_t>(Take<uint16_t>(), max));
    }
    std::vector<uint8_t> Rest()
    {
        return Bytes(size_ - at_);
    }
    bool Empty() const
    {
        return at_ >= size_;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace kxfuzz
