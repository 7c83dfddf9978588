// SPDX-License-Identifier: MIT
/*
 * OBRuntime.cpp - object headers, reference counts, the class table,
 * allocators (the system one and the leak-checking test one) and
 * autorelease pools.
 */
#include "OBPrivate.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

/* ---- Class table ---- */

namespace {

// Type IDs run from 1 to 255; a lookup beyond the table answers null instead of reading past it.
constexpr OBTypeID kMaxTypes = 256;
const OBRuntimeClass *gClasses[kMaxTypes]; /* zero before any static initialiser */
// IDs below _kOBFirstClassTypeID are reserved for built-in classes, so run-time registrations
// cannot land on a built-in slot.
OBTypeID gNextClassTypeID = _kOBFirstClassTypeID;

} // namespace

// Type ID 0 is refused because _OBTypeRegisterClass returns 0 for failure and the test allocator
// uses it for memory that holds no object.
bool __OBRuntimeRegisterBuiltinClass(OBTypeID typeID, const OBRuntimeClass *cls)
{
    if (typeID == 0 || typeID >= _kOBFirstClassTypeID)
        return false;
    gClasses[typeID] = cls;
    return true;
}

const OBRuntimeClass *__OBRuntimeGetClass(OBTypeID typeID)
{
    return typeID < kMaxTypes ? gClasses[typeID] : nullptr;
}

// Hands out IDs in rising order, or 0 if the class is null or the table is full. The table keeps
// the pointer, not a copy, so the class structure must outlive all use of its ID.
OBTypeID _OBTypeRegisterClass(const OBRuntimeClass *cls)
{
    if (cls == nullptr || gNextClassTypeID >= kMaxTypes)
        return 0;
    gClasses[gNextClassTypeID] = cls;
    return gNextClassTypeID++;
}

const char *_OBTypeGetClassName(OBTypeID typeID)
{
    const OBRuntimeClass *cls = __OBRuntimeGetClass(typeID);
    return cls != nullptr ? cls->className : "(unknown)";
}

/* ---- Allocators ---- */

struct __OBTestBlock {
    __OBTestBlock *prev;
    __OBTestBlock *next;
    // The size the caller asked for, without this header; TestReallocate needs it to limit its
    // copy.
    size_t size;
    // Stays 0 for plain memory; __OBCreateInstance fills it in so that the leak report can name
    // the class.
    OBTypeID typeID;
    uint32_t pad;
};

/* Keep user memory 16-byte aligned behind the bookkeeping header. */
constexpr size_t kTestHeaderSize = (sizeof(__OBTestBlock) + 15) & ~size_t(15);

// An allocator is itself a counted object. The public functions check their arguments and then go
// through the three pointers, so an implementation sees no negative size and no null block from
// them.
struct __OBAllocator {
    OBRuntimeBase base;
    void *(*allocate)(__OBAllocator *self, OBIndex size);
    void *(*reallocate)(__OBAllocator *self, void *ptr, OBIndex size);
    void (*deallocate)(__OBAllocator *self, void *ptr);
    /* test allocator */
    OBAllocatorRef parent;
    // The head is a sentinel, not a block. An empty test allocator links it to itself, while the
    // static allocators leave its links null, which is how IsTestAllocator tells them apart.
    __OBTestBlock head; /* circular list of open blocks */
    OBIndex openCount;
    OBIndex totalCount;
};

namespace {

// malloc(0) may return null, which callers would take for failure, so an empty request gets one
// byte.
void *SystemAllocate(__OBAllocator *, OBIndex size)
{
    return std::malloc(size > 0 ? size_t(size) : 1);
}

void *SystemReallocate(__OBAllocator *, void *ptr, OBIndex size)
{
    return std::realloc(ptr, size > 0 ? size_t(size) : 1);
}

void SystemDeallocate(__OBAllocator *, void *ptr)
{
    std::free(ptr);
}

// Every request to the null allocator fails and its deallocation does nothing. It therefore suits
// a NoCopy string whose buffer stays with the caller.
void *NullAllocate(__OBAllocator *, OBIndex)
{
    return nullptr;
}

void *NullReallocate(__OBAllocator *, void *, OBIndex)
{
    return nullptr;
}

void NullDeallocate(__OBAllocator *, void *) {}

// The constant count makes OBRetain and OBRelease skip this static object, so it is never
// finalized or handed to free.
__OBAllocator gSystemAllocator = {{_kOBAllocatorTypeID, kOBRuntimeConstantRC, nullptr},
                                  SystemAllocate,
                                  SystemReallocate,
                                  SystemDeallocate,
                                  nullptr,
                                  {nullptr, nullptr, 0, 0, 0},
                                  0,
                                  0};

__OBAllocator gNullAllocator = {{_kOBAllocatorTypeID, kOBRuntimeConstantRC, nullptr},
                                NullAllocate,
                                NullReallocate,
                                NullDeallocate,
                                nullptr,
                                {nullptr, nullptr, 0, 0, 0},
                                0,
                                0};

OBAllocatorRef gDefaultAllocator = &gSystemAllocator;

bool IsTestAllocator(const __OBAllocator *allocator)
{
    return allocator->head.next != nullptr;
}

// Takes header and user memory as one block from the parent and links it directly after the head,
// so the list runs from newest to oldest. The result points kTestHeaderSize bytes into the block
// and must be freed through this allocator, not through the parent.
void *TestAllocate(__OBAllocator *self, OBIndex size)
{
    auto *block = static_cast<__OBTestBlock *>(OBAllocatorAllocate(self->parent, OBIndex(kTestHeaderSize) + size, 0));
    if (block == nullptr)
        return nullptr;
    block->size = size_t(size);
    block->typeID = 0;
    block->next = self->head.next;
    block->prev = &self->head;
    self->head.next->prev = block;
    self->head.next = block;
    self->openCount++;
    self->totalCount++;
    return reinterpret_cast<char *>(block) + kTestHeaderSize;
}

__OBTestBlock *TestBlockOf(void *ptr)
{
    return reinterpret_cast<__OBTestBlock *>(static_cast<char *>(ptr) - kTestHeaderSize);
}

// The circular list gives every block two neighbours, even if both are the head, so unlinking
// needs no search and no null checks. The total count is left as it is.
void TestDeallocate(__OBAllocator *self, void *ptr)
{
    __OBTestBlock *block = TestBlockOf(ptr);
    block->prev->next = block->next;
    block->next->prev = block->prev;
    self->openCount--;
    OBAllocatorDeallocate(self->parent, block);
}

// Always moves the data to a new block. If that allocation fails, the old block is untouched,
// still listed and still the caller's.
void *TestReallocate(__OBAllocator *self, void *ptr, OBIndex size)
{
    __OBTestBlock *old = TestBlockOf(ptr);
    void *fresh = TestAllocate(self, size);
    if (fresh == nullptr)
        return nullptr;
    TestBlockOf(fresh)->typeID = old->typeID;
    // Copies the smaller of the two sizes: growing from 10 to 40 bytes copies 10, and so does
    // shrinking from 40 to 10.
    std::memcpy(fresh, ptr, old->size < size_t(size) ? old->size : size_t(size));
    TestDeallocate(self, ptr);
    self->totalCount--; /* a move, not a new allocation */
    return fresh;
}

// Gives up only the reference held by the parent field; OBRelease drops the header's own reference
// after it has freed the memory.
void AllocatorFinalize(OBTypeRef object)
{
    auto *self = const_cast<__OBAllocator *>(static_cast<const __OBAllocator *>(object));
    if (self->parent != nullptr)
        OBRelease(self->parent);
}

const OBRuntimeClass kAllocatorClass = {
    0, "OBAllocator", sizeof(__OBAllocator), nullptr, AllocatorFinalize, nullptr, nullptr, nullptr,
};

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBAllocatorTypeID, kAllocatorClass);

const OBAllocatorRef kOBAllocatorSystemDefault = &gSystemAllocator;
const OBAllocatorRef kOBAllocatorNull = &gNullAllocator;

OBTypeID OBAllocatorGetTypeID(void)
{
    return _kOBAllocatorTypeID;
}

// Null means the default at the time of the call. Raw memory allocated and freed with null returns
// to the same allocator only if the default did not change in between; objects avoid this by
// storing the resolved allocator.
OBAllocatorRef __OBResolveAllocator(OBAllocatorRef allocator)
{
    return allocator != nullptr ? allocator : gDefaultAllocator;
}

OBAllocatorRef OBAllocatorGetDefault(void)
{
    return gDefaultAllocator;
}

void OBAllocatorSetDefault(OBAllocatorRef allocator)
{
    if (allocator == nullptr || allocator == gDefaultAllocator)
        return;
    // The default slot owns a reference, so the new allocator is retained before the old one is
    // released.
    OBRetain(allocator);
    OBAllocatorRef old = gDefaultAllocator;
    gDefaultAllocator = allocator;
    OBRelease(old);
}

void *OBAllocatorAllocate(OBAllocatorRef allocator, OBIndex size, OBOptionFlags)
{
    if (size < 0)
        return nullptr;
    auto *self = const_cast<__OBAllocator *>(__OBResolveAllocator(allocator));
    return self->allocate(self, size);
}

void *OBAllocatorReallocate(OBAllocatorRef allocator, void *ptr, OBIndex newSize, OBOptionFlags hint)
{
    if (ptr == nullptr)
        return OBAllocatorAllocate(allocator, newSize, hint);
    // A negative size fails without touching the block, which the caller still owns.
    if (newSize < 0)
        return nullptr;
    auto *self = const_cast<__OBAllocator *>(__OBResolveAllocator(allocator));
    return self->reallocate(self, ptr, newSize);
}

void OBAllocatorDeallocate(OBAllocatorRef allocator, void *ptr)
{
    if (ptr == nullptr)
        return;
    auto *self = const_cast<__OBAllocator *>(__OBResolveAllocator(allocator));
    self->deallocate(self, ptr);
}

/* ---- Test allocator ---- */

OBAllocatorRef OBTestCreateTestAllocator(OBAllocatorRef parent)
{
    parent = parent != nullptr ? parent : kOBAllocatorSystemDefault;
    // The allocator's own memory comes from the parent, so it does not show up in its own counts.
    auto *self = static_cast<__OBAllocator *>(OBAllocatorAllocate(parent, sizeof(__OBAllocator), 0));
    if (self == nullptr)
        return nullptr;
    std::memset(self, 0, sizeof *self);
    self->base._typeID = _kOBAllocatorTypeID;
    self->base._rc = 1;
    /* One reference for the header (freed with it), one for the parent field. */
    self->base._allocator = static_cast<OBAllocatorRef>(OBRetain(parent));
    self->allocate = TestAllocate;
    self->reallocate = TestReallocate;
    self->deallocate = TestDeallocate;
    self->parent = static_cast<OBAllocatorRef>(OBRetain(parent));
    self->head.next = &self->head;
    self->head.prev = &self->head;
    return self;
}

// Filters out null, other kinds of object and the static allocators, for which the queries below
// then answer 0.
static const __OBAllocator *TestAllocatorOrNull(OBAllocatorRef allocator)
{
    if (!__OBIsKind(allocator, _kOBAllocatorTypeID) || !IsTestAllocator(allocator))
        return nullptr;
    return allocator;
}

OBIndex OBTestAllocatorGetOpenAllocationCount(OBAllocatorRef allocator)
{
    const __OBAllocator *self = TestAllocatorOrNull(allocator);
    return self != nullptr ? self->openCount : 0;
}

OBIndex OBTestAllocatorGetTotalAllocationCount(OBAllocatorRef allocator)
{
    const __OBAllocator *self = TestAllocatorOrNull(allocator);
    return self != nullptr ? self->totalCount : 0;
}

// Prints the open blocks and returns their number, but frees nothing. Each live object holds a
// reference to its allocator, so a leaked object keeps the allocator alive as well.
OBIndex OBTestAllocatorCheckOpenAllocations(OBOptionFlags, OBAllocatorRef allocator)
{
    const __OBAllocator *self = TestAllocatorOrNull(allocator);
    if (self == nullptr || self->openCount == 0)
        return 0;
    std::fprintf(stderr, "OBTestAllocator: %ld open allocations\n", long(self->openCount));
    for (const __OBTestBlock *block = self->head.next; block != &self->head; block = block->next) {
        if (block->typeID != 0)
            std::fprintf(stderr, "  %zu bytes: %s\n", block->size, _OBTypeGetClassName(block->typeID));
        else
            std::fprintf(stderr, "  %zu bytes\n", block->size);
    }
    return self->openCount;
}

/* ---- Objects ---- */

OBTypeRef __OBCreateInstance(OBAllocatorRef allocator, OBTypeID typeID, OBIndex extraBytes)
{
    const OBRuntimeClass *cls = __OBRuntimeGetClass(typeID);
    // A class smaller than the common header is refused, since the header fields written below
    // would not fit.
    if (cls == nullptr || cls->instanceSize < OBIndex(sizeof(OBRuntimeBase)) || extraBytes < 0)
        return nullptr;
    allocator = __OBResolveAllocator(allocator);
    // The extra bytes follow the fixed structure; strings use them for their text and terminator.
    OBIndex size = cls->instanceSize + extraBytes;
    void *memory = OBAllocatorAllocate(allocator, size, 0);
    if (memory == nullptr)
        return nullptr;
    // Classes rely on this zeroing: an inline string, for example, never sets _deallocator and its
    // finalizer expects null there.
    std::memset(memory, 0, size_t(size));
    if (IsTestAllocator(allocator))
        TestBlockOf(memory)->typeID = typeID;
    auto *base = static_cast<OBRuntimeBase *>(memory);
    base->_typeID = typeID;
    base->_rc = 1;
    // The object keeps its allocator alive until its memory has been given back.
    base->_allocator = static_cast<OBAllocatorRef>(OBRetain(allocator));
    // When init fails, finalize does not run, so init must itself undo whatever it had acquired.
    // The memory goes back before the reference is dropped, because that may be the allocator's
    // last one.
    if (cls->init != nullptr && !cls->init(memory)) {
        OBAllocatorDeallocate(allocator, memory);
        OBRelease(allocator);
        return nullptr;
    }
    return memory;
}

OBTypeRef _OBTypeCreateInstance(OBAllocatorRef allocator, OBTypeID typeID)
{
    return __OBCreateInstance(allocator, typeID, 0);
}

OBTypeRef OBRetain(OBTypeRef object)
{
    if (object == nullptr)
        return nullptr;
    auto *base = const_cast<OBRuntimeBase *>(static_cast<const OBRuntimeBase *>(object));
    // Constant objects can lie in read-only memory, as OBSTR strings do, so their count must not
    // be written.
    if (base->_rc != kOBRuntimeConstantRC)
        base->_rc++;
    return object;
}

// The last release runs the finalizer while the object's memory is still there, then frees that
// memory, then drops the reference to the allocator.
void OBRelease(OBTypeRef object)
{
    if (object == nullptr)
        return;
    auto *base = const_cast<OBRuntimeBase *>(static_cast<const OBRuntimeBase *>(object));
    if (base->_rc == kOBRuntimeConstantRC)
        return;
    // The count is already 0 while a finalizer runs. Stopping here keeps the unsigned count from
    // wrapping round and the object from being finalized a second time.
    if (base->_rc == 0) {
        _OBAssert("OBRelease", __FILE__, __LINE__, false, "object released too often");
        return;
    }
    if (--base->_rc > 0)
        return;
    const OBRuntimeClass *cls = __OBRuntimeGetClass(base->_typeID);
    if (cls != nullptr && cls->finalize != nullptr)
        cls->finalize(object);
    // Read before the free, because the header goes away with the memory. The allocator is
    // released last, as this may destroy it.
    OBAllocatorRef allocator = base->_allocator;
    OBAllocatorDeallocate(allocator, base);
    OBRelease(allocator);
}

OBIndex OBGetRetainCount(OBTypeRef object)
{
    if (object == nullptr)
        return 0;
    uint32_t rc = static_cast<const OBRuntimeBase *>(object)->_rc;
    return rc == kOBRuntimeConstantRC ? OBIndex(INT32_MAX) : OBIndex(rc);
}

OBTypeID OBGetTypeID(OBTypeRef object)
{
    return object != nullptr ? static_cast<const OBRuntimeBase *>(object)->_typeID : OBTypeID(_kOBNotATypeID);
}

OBAllocatorRef OBGetAllocator(OBTypeRef object)
{
    if (object == nullptr)
        return nullptr;
    // The static allocators have no allocator in their header; such objects report the system one,
    // not the current default.
    OBAllocatorRef allocator = static_cast<const OBRuntimeBase *>(object)->_allocator;
    return allocator != nullptr ? allocator : kOBAllocatorSystemDefault;
}

// Null equals nothing, not even null. Objects of a class without an equal function are equal only
// if they are the same object.
bool OBEqual(OBTypeRef a, OBTypeRef b)
{
    if (a == nullptr || b == nullptr)
        return false;
    if (a == b)
        return true;
    OBTypeID typeID = OBGetTypeID(a);
    if (typeID != OBGetTypeID(b))
        return false;
    const OBRuntimeClass *cls = __OBRuntimeGetClass(typeID);
    return cls != nullptr && cls->equal != nullptr && cls->equal(a, b);
}

OBStringRef OBCopyDescription(OBTypeRef object)
{
    __OBTextBuffer buffer;
    char stack[256];
    __OBTextBufferInit(&buffer, stack, sizeof stack);
    __OBAppendDescription(&buffer, object);
    // The new string copies the bytes, so the buffer can be freed straight after; a failed buffer
    // gives null instead of a partial text.
    OBStringRef result = buffer.failed
                             ? nullptr
                             : OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(buffer.bytes),
                                                       OBIndex(buffer.length), kOBStringEncodingUTF8, false);
    __OBTextBufferFree(&buffer);
    return result;
}

// Only prints a message and returns; the process goes on, so callers must handle the bad case
// themselves.
void _OBAssert(const char *function, const char *file, int line, bool condition, const char *conditionText)
{
    if (condition)
        return;
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n",
                 conditionText != nullptr ? conditionText : "", function != nullptr ? function : "?",
                 file != nullptr ? file : "?", line);
}

/* ---- Autorelease pools ---- */

struct __OBAutoreleasePool {
    __OBAutoreleasePool *outer;
    OBTypeRef *objects;
    size_t count;
    size_t capacity;
};

namespace {
__OBAutoreleasePool *gInnermostPool;
}

// A pool has no object header: it is ended with OBAutoreleasePoolDrain, never with OBRelease. Its
// array stays null until the first object is added.
OBAutoreleasePoolRef OBAutoreleasePoolCreate(void)
{
    auto *pool = static_cast<__OBAutoreleasePool *>(std::calloc(1, sizeof(__OBAutoreleasePool)));
    if (pool == nullptr)
        return nullptr;
    pool->outer = gInnermostPool;
    gInnermostPool = pool;
    return pool;
}

static void DrainOne(__OBAutoreleasePool *pool)
{
    /* Releasing may autorelease more into this pool: drain until empty. */
    while (pool->count > 0) {
        // The count goes down before the release, so an object autoreleased by a finalizer can
        // take the freed slot and is met by the next round. Objects are released newest first.
        OBTypeRef object = pool->objects[--pool->count];
        OBRelease(object);
    }
    std::free(pool->objects);
    gInnermostPool = pool->outer;
    std::free(pool);
}

void OBAutoreleasePoolDrain(OBAutoreleasePoolRef pool)
{
    if (pool == nullptr)
        return;
    // The pool is looked up by address before it is used, so one that is no longer on the stack is
    // ignored without being read.
    bool found = false;
    for (__OBAutoreleasePool *p = gInnermostPool; p != nullptr; p = p->outer)
        found = found || p == pool;
    if (!found)
        return;
    // Pools nested inside this one go first: with A around B around C, draining A drains C, then
    // B, then A.
    while (gInnermostPool != pool)
        DrainOne(gInnermostPool);
    DrainOne(pool);
}

// Hands the caller's reference to the innermost pool without retaining, and returns the same
// pointer for use until that pool is drained.
OBTypeRef OBAutorelease(OBTypeRef object)
{
    __OBAutoreleasePool *pool = gInnermostPool;
    if (object == nullptr)
        return nullptr;
    if (pool == nullptr) {
        _OBAssert("OBAutorelease", __FILE__, __LINE__, false, "no autorelease pool: object leaks");
        return object;
    }
    if (pool->count == pool->capacity) {
        // Capacity grows 16, 32, 64 and so on. The array pointer is replaced only after realloc
        // succeeds, so the objects already recorded are kept if it fails.
        size_t capacity = pool->capacity ? pool->capacity * 2 : 16;
        auto *grown = static_cast<OBTypeRef *>(std::realloc(pool->objects, capacity * sizeof(OBTypeRef)));
        if (grown == nullptr)
            return object;
        pool->objects = grown;
        pool->capacity = capacity;
    }
    pool->objects[pool->count++] = object;
    return object;
}

/* ---- Library life cycle ---- */

void OBInitialize(void) {}

void OBFinalize(void)
{
    while (gInnermostPool != nullptr)
        DrainOne(gInnermostPool);
}
