// SPDX-License-Identifier: MIT
/*
 * OBHolder.hpp - C++ only: owns one object reference and releases it.
 *
 *   OBHolder<OBStringRef> text(DatabaseCopyStringValue(db, key, subKey));
 *   if (text) ... text.get() ...
 *
 * Take a Create/Copy result (the holder adopts it); OBHolder<T>::retain()
 * makes a holder that adds its own reference to a borrowed object.
 */
#ifndef OB_HOLDER_HPP
#define OB_HOLDER_HPP

#include <ObelCoreFoundation/OBBase.h>

#include <cstddef>
#include <utility>

template <typename T>
class OBHolder {
public:
    OBHolder() = default;
    explicit OBHolder(T object) : object_(object) {}
    ~OBHolder() { OBRelease(object_); }
    OBHolder(const OBHolder &) = delete;
    OBHolder &operator=(const OBHolder &) = delete;
    OBHolder(OBHolder &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OBHolder &operator=(OBHolder &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.object_, nullptr));
        return *this;
    }

    static OBHolder retain(T object)
    {
        OBRetain(object);
        return OBHolder(object);
    }

    T get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    friend bool operator==(const OBHolder &holder, std::nullptr_t)
    {
        return holder.object_ == nullptr;
    }
    /* Gives up ownership: the caller now owns the reference. */
    T release() { return std::exchange(object_, nullptr); }
    void reset(T object = nullptr)
    {
        OBRelease(object_);
        object_ = object;
    }

private:
    T object_ = nullptr;
};

#endif
