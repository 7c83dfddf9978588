/*
 * OBHolder.h - owns one object reference inside C++ code and releases it
 * when it goes out of scope.
 */
#ifndef COMMON_OB_HOLDER_H
#define COMMON_OB_HOLDER_H

#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <utility>

template <typename T>
class OBHolder {
public:
    OBHolder() = default;
    /* Takes over a reference the caller owns (a Create or Copy result). */
    explicit OBHolder(T object) : object_(object) {}
    ~OBHolder() { OBRelease(object_); }

    OBHolder(const OBHolder &) = delete;
    OBHolder &operator=(const OBHolder &) = delete;
    OBHolder(OBHolder &&other) noexcept : object_(other.release()) {}
    OBHolder &operator=(OBHolder &&other) noexcept
    {
        reset(other.release());
        return *this;
    }

    T get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    /* Hands the reference to the caller, who then owns it. */
    T release() { return std::exchange(object_, nullptr); }
    void reset(T object = nullptr) { OBRelease(std::exchange(object_, object)); }

private:
    T object_ = nullptr;
};

/* Whether `object` (possibly NULL) is of the kind with that type ID. */
static inline bool _ObjectIsKind(OBTypeRef object, OBTypeID typeID)
{
    return object != nullptr && OBGetTypeID(object) == typeID;
}

#endif
