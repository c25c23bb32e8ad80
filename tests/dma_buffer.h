// A data buffer a device model may reach by DMA: from guest RAM when the machine has it (an
// emulator's), else page-aligned host memory mapped page by page, or as one contiguous range.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/machine.h"

namespace testrig {

class DmaBuffer {
  public:
    DmaBuffer(sim::Machine& machine, size_t bytes, bool contiguous = false)
        : machine_(machine), size_((bytes + 4095) / 4096 * 4096)
    {
        if (machine.memory().guest_ram() != nullptr) {
            data_ = static_cast<uint8_t*>(machine.memory().AllocateDma(size_));
            guest_ = true;
            return;
        }
        data_ = static_cast<uint8_t*>(std::aligned_alloc(4096, size_));
        std::memset(data_, 0, size_);
        if (contiguous) {
            machine_.memory().MapContiguous(data_, size_);
        } else {
            machine_.memory().MapPages(data_, size_);
        }
    }
    ~DmaBuffer()
    {
        if (guest_) {
            machine_.memory().FreeDma(data_);
            return;
        }
        machine_.memory().Unmap(data_);
        std::free(data_);
    }
    DmaBuffer(const DmaBuffer&) = delete;
    DmaBuffer& operator=(const DmaBuffer&) = delete;
    uint8_t* data()
    {
        return data_;
    }
    size_t size() const
    {
        return size_;
    }

  private:
    sim::Machine& machine_;
    size_t size_;
    uint8_t* data_;
    bool guest_ = false;
};

} // namespace testrig
