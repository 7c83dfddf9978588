/* SPDX-License-Identifier: MIT */
/*
 * OBArray.h - ordered arrays of values, and small dictionaries.
 */
#ifndef OB_ARRAY_H
#define OB_ARRAY_H

#include <ObelCoreFoundation/OBBase.h>

OB_EXTERN_C_BEGIN

typedef const struct __OBArray *OBArrayRef;
typedef struct __OBArray *OBMutableArrayRef;
typedef const struct __OBDictionary *OBDictionaryRef;

typedef const void *(*OBArrayRetainCallBack)(OBAllocatorRef allocator, const void *value);
typedef void (*OBArrayReleaseCallBack)(OBAllocatorRef allocator, const void *value);
typedef OBStringRef (*OBArrayCopyDescriptionCallBack)(const void *value);
typedef bool (*OBArrayEqualCallBack)(const void *a, const void *b);

typedef struct {
    OBIndex version;
    OBArrayRetainCallBack retain;
    OBArrayReleaseCallBack release;
    OBArrayCopyDescriptionCallBack copyDescription;
    OBArrayEqualCallBack equal;
} OBArrayCallBacks;

/* Retains objects on insertion, releases them on removal. */
OB_EXPORT extern const OBArrayCallBacks kOBTypeArrayCallBacks;

OB_EXPORT OBTypeID OBArrayGetTypeID(void);
/* callBacks NULL: values are stored as plain pointers. */
OB_EXPORT OBArrayRef OBArrayCreate(OBAllocatorRef allocator, const void **values, OBIndex count,
                                   const OBArrayCallBacks *callBacks);
/* capacity 0: unbounded. */
OB_EXPORT OBMutableArrayRef OBArrayCreateMutable(OBAllocatorRef allocator, OBIndex capacity,
                                                 const OBArrayCallBacks *callBacks);
OB_EXPORT OBIndex OBArrayGetCount(OBArrayRef array);
/* Borrowed; NULL when the index is out of range. */
OB_EXPORT const void *OBArrayGetValueAtIndex(OBArrayRef array, OBIndex index);
OB_EXPORT void OBArrayAppendValue(OBMutableArrayRef array, const void *value);
OB_EXPORT void OBArrayRemoveValueAtIndex(OBMutableArrayRef array, OBIndex index);
OB_EXPORT void OBArrayRemoveAllValues(OBMutableArrayRef array);

/* Immutable dictionaries of objects: keys and values are retained and keys
 * compared with OBEqual. */
OB_EXPORT OBTypeID OBDictionaryGetTypeID(void);
OB_EXPORT OBDictionaryRef OBDictionaryCreate(OBAllocatorRef allocator, const void **keys,
                                             const void **values, OBIndex count);
OB_EXPORT OBIndex OBDictionaryGetCount(OBDictionaryRef dictionary);
/* Borrowed, or NULL. */
OB_EXPORT const void *OBDictionaryGetValue(OBDictionaryRef dictionary, const void *key);

OB_EXTERN_C_END

#endif
