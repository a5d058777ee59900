#include "stats/zero_pages.hpp"

#include <sys/mman.h>

#include <new>

namespace brindel {

ZeroPages::ZeroPages(std::size_t bytes) : bytes_(bytes) {
    if (bytes_ == 0) return;
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // A huge page would back a whole 2 MiB at the first write and undo the point of the mapping.
    madvise(p, bytes_, MADV_NOHUGEPAGE);
    data_ = p;
}

ZeroPages::~ZeroPages() {
    if (data_ != nullptr) munmap(data_, bytes_);
}

}  // namespace brindel
