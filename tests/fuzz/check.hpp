#pragma once
// What a fuzz target does when a property of the code under test fails: it
// names the property and aborts, so that libFuzzer reports the input and keeps it.

#include <cstdio>
#include <cstdlib>

namespace brindel::detail {

// Aborts with "property failed: <what>" on standard error unless `ok`.
inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

}  // namespace brindel::detail
