#pragma once
// Zero-filled memory that the system backs page by page as it is first
// written, and not before: for tables sized for the worst case that most runs
// touch only in part. What goes into the memory is its owners' business.

#include <cstddef>

namespace brindel {

class ZeroPages {
public:
    // `bytes` of zeroes (none for 0); throws std::bad_alloc when the address
    // space cannot be had.
    explicit ZeroPages(std::size_t bytes);
    ~ZeroPages();
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;

    template <class T>
    T* as() const {
        return static_cast<T*>(data_);
    }
    std::size_t size() const { return bytes_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace brindel
