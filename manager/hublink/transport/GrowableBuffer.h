#pragma once
// A heap block that grows to exactly the size asked for and never shrinks, so that
// a link reuses its buffers across messages and allocates only for a larger one.

#include <cstdint>
#include <memory>

class GrowableBuffer {
public:
    uint8_t* data() { return block_.get(); }
    const uint8_t* data() const { return block_.get(); }
    uint32_t size() const { return size_; }

    // Makes room for at least needed bytes; the old contents are not kept.
    void grow(uint32_t needed) {
        if (needed <= size_ && block_) return;
        block_.reset();
        size_ = 0;
        block_ = std::make_unique_for_overwrite<uint8_t[]>(needed ? needed : 1);
        size_ = needed;
    }

    void release() {
        block_.reset();
        size_ = 0;
    }

private:
    std::unique_ptr<uint8_t[]> block_;
    uint32_t size_ = 0;
};
