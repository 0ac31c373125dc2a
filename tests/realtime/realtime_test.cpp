// compute on the audio thread: no allocation, no lock, no exception. This test program replaces
// the global allocation functions (every form of operator new and delete and, outside
// AddressSanitizer, the malloc family), pthread's mutex and read-write locks and the throwing of
// C++ exceptions with versions that count their calls, and counts around compute only. It is its
// own program, so that the replacements touch no other test.
//
// Under AddressSanitizer the malloc family stays the sanitizer's own: replacing it there would
// take the sanitizer's checks away. operator new and delete are still counted.
#include "state_view.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <new>
#include <typeinfo>
#include <vector>

// glibc's allocator, underneath its malloc family.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool mallocCounted = false;
#else
constexpr bool mallocCounted = true;
#endif

// The heap under operator new: glibc's allocator where the malloc family is replaced (so that
// one new counts once), the sanitizer's malloc otherwise.
void* heapAllocate(std::size_t n)
{
    if constexpr (mallocCounted) return __libc_malloc(n); else return std::malloc(n);
}

void* heapAllocate(std::size_t n, std::size_t align)
{
    if constexpr (mallocCounted) return __libc_memalign(align, n); else return std::aligned_alloc(align, n);
}

void heapRelease(void* p)
{
    if constexpr (mallocCounted) __libc_free(p); else std::free(p);
}

struct Calls {
    long allocations = 0;
    long releases = 0;
    long locks = 0;
    long throws = 0;
};

Calls calls;
bool counting = false;

void count(long Calls::*what)
{
    if (counting) ++(calls.*what);
}

// The calls that f makes.
template <class F>
Calls countCalls(F f)
{
    calls = {};
    counting = true;
    f();
    counting = false;
    return calls;
}

// The library's own function behind a replaced one, looked up on its first use.
template <class F>
F next(F& cached, const char* name)
{
    if (cached == nullptr) cached = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return cached;
}

int (*realMutexLock)(pthread_mutex_t*);
int (*realMutexTrylock)(pthread_mutex_t*);
int (*realReadLock)(pthread_rwlock_t*);
int (*realWriteLock)(pthread_rwlock_t*);
void (*realThrow)(void*, std::type_info*, void (*)(void*));

template <class Lock>
int countedLock(int (*&real)(Lock*), const char* name, Lock* lock)
{
    count(&Calls::locks);
    return next(real, name)(lock);
}

void* allocate(std::size_t n)
{
    count(&Calls::allocations);
    return heapAllocate(n == 0 ? 1 : n);
}

void* allocate(std::size_t n, std::align_val_t a)
{
    count(&Calls::allocations);
    const std::size_t align = static_cast<std::size_t>(a);
    return heapAllocate((n + align - 1) / align * align, align);
}

void release(void* p)
{
    count(&Calls::releases);
    heapRelease(p);
}

void* orThrow(void* p)
{
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Every replaceable form of the global allocation and deallocation functions.
void* operator new(std::size_t n) { return orThrow(allocate(n)); }
void* operator new[](std::size_t n) { return orThrow(allocate(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return orThrow(allocate(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return orThrow(allocate(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#if !defined(__SANITIZE_ADDRESS__)
// The malloc family, over glibc's own allocator.
extern "C" {

void* malloc(std::size_t n) noexcept { count(&Calls::allocations); return __libc_malloc(n); }
void* calloc(std::size_t m, std::size_t n) noexcept { count(&Calls::allocations); return __libc_calloc(m, n); }
void* realloc(void* p, std::size_t n) noexcept { count(&Calls::allocations); return __libc_realloc(p, n); }
void* aligned_alloc(std::size_t a, std::size_t n) noexcept { count(&Calls::allocations); return __libc_memalign(a, n); }
void* memalign(std::size_t a, std::size_t n) noexcept { count(&Calls::allocations); return __libc_memalign(a, n); }
int posix_memalign(void** p, std::size_t a, std::size_t n) noexcept
{
    count(&Calls::allocations);
    *p = __libc_memalign(a, n);
    return *p == nullptr ? ENOMEM : 0;
}
void free(void* p) noexcept { count(&Calls::releases); __libc_free(p); }
}
#endif

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) noexcept { return countedLock(realMutexLock, "pthread_mutex_lock", m); }
int pthread_mutex_trylock(pthread_mutex_t* m) noexcept { return countedLock(realMutexTrylock, "pthread_mutex_trylock", m); }
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept { return countedLock(realReadLock, "pthread_rwlock_rdlock", l); }
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept { return countedLock(realWriteLock, "pthread_rwlock_wrlock", l); }
}

// Every C++ throw goes through the runtime's __cxa_throw.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* e, std::type_info* t, void (*destroy)(void*))
{
    count(&Calls::throws);
    next(realThrow, "__cxa_throw")(e, t, destroy);
    std::abort();
}
}  // namespace __cxxabiv1

namespace {

// Each replacement counts: one deliberate call of each kind is seen.
TEST(Realtime, CountersSeeEachKindOfCall)
{
    Calls seen = countCalls([] { delete new int(1); });
    EXPECT_EQ(seen.allocations, 1);
    EXPECT_EQ(seen.releases, 1);

    if (mallocCounted) {
        seen = countCalls([] { std::free(std::malloc(16)); });
        EXPECT_EQ(seen.allocations, 1);
        EXPECT_EQ(seen.releases, 1);
    }

    std::mutex mutex;
    mutex.lock();  // the first lock looks up the library's function, outside the count
    mutex.unlock();
    EXPECT_EQ(countCalls([&] { std::lock_guard<std::mutex> hold(mutex); }).locks, 1);

    seen = countCalls([] {
        try {
            throw 1;
        } catch (int) {
        }
    });
    EXPECT_EQ(seen.throws, 1);
}

// Every block size from 1 to 600 and some long blocks, each with every control at a new value:
// switches toggling, sliders sweeping their range and half as much again beyond it.
TEST(Realtime, ComputeAllocatesNothingTakesNoLockThrowsNothing)
{
    auto p = test::makeProbe();
    test::ZoneFinder finder;
    p->buildUserInterface(&finder);

    std::vector<int> sizes;
    for (int n = 1; n <= 600; ++n) sizes.push_back(n);
    for (int n : {1024, 4095, 4096, 4097, 8192, 20000}) sizes.push_back(n);

    const std::vector<FAUSTFLOAT> input = test::signal(20000);
    std::vector<FAUSTFLOAT> output(20000);
    FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data());
    FAUSTFLOAT* out = output.data();

    Calls seen;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        std::size_t z = 0;
        for (auto& [label, zone] : finder.zones) {
            // Each control on its own phase, from 0 to 1.5 times the top of its range.
            const double phase = double((b * 7 + z++ * 13) % 31) / 20.0;
            *zone = FAUSTFLOAT(label == "flutterfreq" ? 4 + 56 * phase : label == "wowdepth" ? 0.03 * phase : phase);
        }
        const Calls block = countCalls([&] { p->compute(sizes[b], &in, &out); });
        seen.allocations += block.allocations;
        seen.releases += block.releases;
        seen.locks += block.locks;
        seen.throws += block.throws;
    }
    EXPECT_EQ(seen.allocations, 0);
    EXPECT_EQ(seen.releases, 0);
    EXPECT_EQ(seen.locks, 0);
    EXPECT_EQ(seen.throws, 0);
}

}  // namespace
