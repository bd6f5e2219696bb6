// Linked into every fuzz target with -Wl,--wrap for operator new and delete:
// large blocks (the per-message tables of a context) are kept when freed and
// handed out again for the next request of the same size. The sanitizer's
// allocator maps and unmaps every large block afresh, and touching the new
// pages cost more than most parsers under test; the blocks stay the
// sanitizer's own, so its bounds checks on them are unchanged.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <mutex>

extern "C" void* __real__Znwm(std::size_t size);
extern "C" void __real__ZdlPv(void* p);

namespace {

constexpr std::size_t kLargeBlock = 64 * 1024;

struct Slot {
    void* block = nullptr;
    std::size_t size = 0;
};

std::mutex& CacheLock() {
    static std::mutex lock;
    return lock;
}

Slot* Cache() {
    static Slot slots[16];
    return slots;
}

}  // namespace

extern "C" void* __wrap__Znwm(std::size_t size) {
    if (size >= kLargeBlock) {
        std::lock_guard<std::mutex> hold(CacheLock());
        Slot* slots = Cache();
        for (int i = 0; i < 16; ++i) {
            if (slots[i].block && slots[i].size == size) {
                void* p = slots[i].block;
                slots[i].block = nullptr;
                return p;
            }
        }
    }
    return __real__Znwm(size);
}

extern "C" void __wrap__ZdlPv(void* p) {
    if (p && __sanitizer_get_ownership(p)) {
        const std::size_t size = __sanitizer_get_allocated_size(p);
        if (size >= kLargeBlock) {
            std::lock_guard<std::mutex> hold(CacheLock());
            Slot* slots = Cache();
            for (int i = 0; i < 16; ++i) {
                if (!slots[i].block) {
                    slots[i].block = p;
                    slots[i].size = size;
                    return;
                }
            }
        }
    }
    __real__ZdlPv(p);
}

extern "C" void __wrap__ZdlPvm(void* p, std::size_t) { __wrap__ZdlPv(p); }
