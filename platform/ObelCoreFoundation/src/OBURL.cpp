// SPDX-License-Identifier: MIT
/*
 * OBURL.cpp - file URLs: a POSIX path string, whether it names a
 * directory, and (for a relative path) the base it is relative to.
 *
 * Resolution follows URL rules: a relative path continues a directory
 * base, and replaces the last component of a base that is not a
 * directory.  Paths are joined as text; "." and ".." are left for the
 * kernel, which resolves them correctly across symbolic links.  A relative
 * path without a base stays relative (to the working directory at use).
 */
#include "OBPrivate.h"

#include <string_view>

struct __OBURL {
    OBRuntimeBase base;
    OBStringRef path; /* UTF-8 text, no U+0000 */
    OBURLRef baseURL; /* only for a relative path */
    bool isDirectory;
};

namespace {

std::string_view PathText(OBStringRef path)
{
    const char *text = OBStringGetCStringPtr(path, kOBStringEncodingUTF8);
    return text != nullptr ? std::string_view(text) : std::string_view();
}

bool IsAbsolute(std::string_view path)
{
    return !path.empty() && path.front() == '/';
}

void URLFinalize(OBTypeRef object)
{
    auto *url = const_cast<__OBURL *>(static_cast<const __OBURL *>(object));
    OBRelease(url->path);
    OBRelease(url->baseURL);
}

bool URLEqual(OBTypeRef a, OBTypeRef b)
{
    auto *left = static_cast<const __OBURL *>(a);
    auto *right = static_cast<const __OBURL *>(b);
    if (left->isDirectory != right->isDirectory || !OBEqual(left->path, right->path))
        return false;
    return left->baseURL == right->baseURL || OBEqual(left->baseURL, right->baseURL);
}

const OBRuntimeClass kURLClass = {0, "OBURL", sizeof(__OBURL), nullptr, URLFinalize, URLEqual, nullptr, nullptr};

/* Writes text at *used when it fits (keeping room for the terminator). */
bool Append(uint8_t *buffer, OBIndex maxBufLen, OBIndex *used, std::string_view text)
{
    if (OBIndex(text.size()) >= maxBufLen - *used)
        return false;
    std::memcpy(buffer + *used, text.data(), text.size());
    *used += OBIndex(text.size());
    return true;
}

/* Writes the URL's path, resolved against its base chain, without the
 * terminator.  False when it does not fit. */
bool AppendResolvedPath(const __OBURL *url, uint8_t *buffer, OBIndex maxBufLen, OBIndex *used)
{
    std::string_view path = PathText(url->path);
    if (url->baseURL == nullptr)
        return Append(buffer, maxBufLen, used, path);
    OBIndex start = *used;
    if (!AppendResolvedPath(url->baseURL, buffer, maxBufLen, used))
        return false;
    if (!url->baseURL->isDirectory) {
        /* Drop the base's last component, keep its slash. */
        std::string_view base(reinterpret_cast<const char *>(buffer + start), size_t(*used - start));
        size_t slash = base.rfind('/');
        *used = slash == std::string_view::npos ? start : start + OBIndex(slash) + 1;
    }
    if (*used > start && buffer[*used - 1] != '/' && !Append(buffer, maxBufLen, used, "/"))
        return false;
    return Append(buffer, maxBufLen, used, path);
}

} // namespace

OB_REGISTER_BUILTIN_CLASS(_kOBURLTypeID, kURLClass);

OBTypeID OBURLGetTypeID(void)
{
    return _kOBURLTypeID;
}

OBURLRef OBURLCreateWithFileSystemPathRelativeToBase(OBAllocatorRef allocator, OBStringRef filePath,
                                                     OBURLPathStyle pathStyle, bool isDirectory, OBURLRef baseURL)
{
    if (pathStyle != kOBURLPOSIXPathStyle || !__OBIsKind(filePath, _kOBStringTypeID))
        return nullptr;
    if (baseURL != nullptr && !__OBIsKind(baseURL, _kOBURLTypeID))
        return nullptr;
    /* A path holding U+0000 has no file-system form. */
    std::string_view text = PathText(filePath);
    if (text.empty())
        return nullptr;
    auto *url = const_cast<__OBURL *>(static_cast<const __OBURL *>(__OBCreateInstance(allocator, _kOBURLTypeID, 0)));
    if (url == nullptr)
        return nullptr;
    url->path = OBStringCreateCopy(OBGetAllocator(url), filePath);
    if (url->path == nullptr) {
        OBRelease(url);
        return nullptr;
    }
    url->isDirectory = isDirectory;
    if (!IsAbsolute(text) && baseURL != nullptr)
        url->baseURL = static_cast<OBURLRef>(OBRetain(baseURL));
    return url;
}

OBURLRef OBURLCreateWithFileSystemPath(OBAllocatorRef allocator, OBStringRef filePath, OBURLPathStyle pathStyle,
                                       bool isDirectory)
{
    return OBURLCreateWithFileSystemPathRelativeToBase(allocator, filePath, pathStyle, isDirectory, nullptr);
}

OBURLRef OBURLCreateFromFileSystemRepresentation(OBAllocatorRef allocator, const uint8_t *buffer, OBIndex bufLen,
                                                 bool isDirectory)
{
    if (buffer == nullptr || bufLen <= 0)
        return nullptr;
    /* The path string is temporary; the URL keeps its own copy. */
    OBStringRef path = OBStringCreateWithBytes(allocator, buffer, bufLen, kOBStringEncodingUTF8, false);
    if (path == nullptr)
        return nullptr;
    OBURLRef url = OBURLCreateWithFileSystemPath(allocator, path, kOBURLPOSIXPathStyle, isDirectory);
    OBRelease(path);
    return url;
}

bool OBURLGetFileSystemRepresentation(OBURLRef url, bool resolveAgainstBase, uint8_t *buffer, OBIndex maxBufLen)
{
    if (buffer == nullptr || maxBufLen <= 0)
        return false;
    buffer[0] = 0;
    if (!__OBIsKind(url, _kOBURLTypeID))
        return false;
    OBIndex used = 0;
    bool fits = resolveAgainstBase ? AppendResolvedPath(url, buffer, maxBufLen, &used)
                                   : Append(buffer, maxBufLen, &used, PathText(url->path));
    buffer[fits ? used : 0] = 0;
    return fits;
}
