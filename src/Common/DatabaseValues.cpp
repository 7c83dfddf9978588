// SPDX-License-Identifier: MIT
/*
 * DatabaseValues.cpp - single values under a key and an optional sub-key:
 * text, bytes, booleans, numbers, a counter and a list.
 *
 * A value with a sub-key is a field of the hash under the key ("HGET",
 * "HSET"); without one it is the string under the key ("GET", "SET").
 * Booleans and numbers are stored as text ("TRUE"/"FALSE", decimal); the
 * connection writes that text when it sends the objects.  Every reader has
 * a no-value result (absent, false, 0, 0.0) for a value that is missing,
 * refused, unreadable or of another kind.
 */
#include "DatabaseCommand.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace {

OBTypeRef CopyReply(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, access);
    if (sendKey == nullptr)
        return nullptr;
    return __DatabaseSendKeyCommand(OBSTR("HGET"), OBSTR("GET"), sendKey, subKey);
}

/* What is stored at a key or field, as the typed readers see it.  A short
 * value (what the device's programs read all the time: a number, a flag, a
 * state word) arrives as bytes in a buffer on the reader's stack, with no
 * object made for the reply; a longer one, and a reply of another kind,
 * as the reply object.  The command goes as the bytes of the key and the
 * sub-key. */
class StoredValue {
public:
    StoredValue() = default;
    StoredValue(const StoredValue &) = delete;
    StoredValue &operator=(const StoredValue &) = delete;

    /* False when the key was refused or no reply came. */
    bool read(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access);

    /* The stored bytes, of a short value or of a data reply; none for nil
     * and other kinds. */
    std::optional<std::string_view> bytes() const
    {
        if (kind_ == kTevRedisReplyBytes)
            return std::string_view(buffer_, length_);
        if (!_ObjectIsKind(object_.get(), OBDataGetTypeID()))
            return std::nullopt;
        auto data = static_cast<OBDataRef>(object_.get());
        return std::string_view(reinterpret_cast<const char *>(OBDataGetBytePtr(data)),
                                size_t(OBDataGetLength(data)));
    }
    /* A short value that is ASCII text with no U+0000: NUL-terminated in
     * the buffer, the same text a string of it would hold. */
    const char *asciiText() const;
    /* The value as a new string, as __DatabaseCreateStringFromReply makes
     * it of the reply: NULL for nil, other kinds and bytes that are not UTF-8. */
    OBStringRef createString() const
    {
        if (kind_ == kTevRedisReplyBytes)
            return OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(buffer_), OBIndex(length_),
                                           kOBStringEncodingUTF8, false);
        return object_ ? __DatabaseCreateStringFromReply(object_.get()) : nullptr;
    }
    /* Whether the value is "TRUE" in any case, as the boolean readers take it. */
    bool spellsTrue() const;
    /* The reply as the connection makes it of the value (owned): data,
     * kOBNull or the reply object; NULL when memory ran short. */
    OBTypeRef createReply()
    {
        if (kind_ == kTevRedisReplyBytes)
            return OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(buffer_), OBIndex(length_));
        if (kind_ == kTevRedisReplyNil)
            return kOBNull;
        return object_.release();
    }
    /* The key the command went to (borrowed), once read. */
    OBStringRef sentKey() const { return sentKey_; }

private:
    static constexpr size_t kShortValue = 128;

    TevRedisReplyKind kind_ = kTevRedisReplyNone;
    OBStringRef sentKey_ = nullptr;
    size_t length_ = 0;
    OBHolder<OBTypeRef> object_;
    char buffer_[kShortValue + 1];
};

bool StoredValue::read(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, access);
    if (sendKey == nullptr)
        return false;
    sentKey_ = sendKey;
    OBIndex keyLength = 0, fieldLength = 0;
    const char *keyText = OBStringGetUTF8Bytes(sendKey, &keyLength);
    const char *fieldText = subKey != nullptr ? OBStringGetUTF8Bytes(subKey, &fieldLength) : "";
    if (keyText == nullptr || fieldText == nullptr) {
        /* A sub-key handed in as data: sent as the objects it is. */
        object_.reset(__DatabaseSendKeyCommand(OBSTR("HGET"), OBSTR("GET"), sendKey, subKey));
        kind_ = !object_ ? kTevRedisReplyNone : object_.get() == kOBNull ? kTevRedisReplyNil : kTevRedisReplyObject;
        return bool(object_);
    }
    const char *const arguments[] = {subKey != nullptr ? "HGET" : "GET", keyText, fieldText};
    const size_t lengths[] = {subKey != nullptr ? size_t(4) : size_t(3), size_t(keyLength), size_t(fieldLength)};
    OBTypeRef object = nullptr;
    kind_ = __DatabaseSendBytes(subKey != nullptr ? 3 : 2, arguments, lengths, buffer_, kShortValue, &length_, &object);
    object_.reset(object);
    buffer_[length_] = '\0';
    return kind_ != kTevRedisReplyNone;
}

const char *StoredValue::asciiText() const
{
    if (kind_ != kTevRedisReplyBytes)
        return nullptr;
    for (size_t i = 0; i < length_; i++) {
        if (buffer_[i] == '\0' || static_cast<unsigned char>(buffer_[i]) >= 0x80)
            return nullptr;
    }
    return buffer_;
}

/* "TRUE" in any case. */
bool SpellsTrue(std::string_view bytes)
{
    constexpr std::string_view kTrue = "TRUE";
    return bytes.size() == kTrue.size() &&
           std::equal(bytes.begin(), bytes.end(), kTrue.begin(), [](char stored, char letter) {
               return (stored >= 'a' && stored <= 'z' ? char(stored - 'a' + 'A') : stored) == letter;
           });
}

bool StoredValue::spellsTrue() const
{
    if (std::optional<std::string_view> stored = bytes())
        return SpellsTrue(*stored);
    return _DatabaseReplySpellsTrue(object_.get());
}

OBHolder<OBStringRef> CopyText(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access)
{
    StoredValue value;
    if (!value.read(database, key, subKey, access))
        return OBHolder<OBStringRef>();
    return OBHolder<OBStringRef>(value.createString());
}

bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* Base 10: leading white space and one sign, digits up to the first other
 * character; no digits give 0, values beyond the range the nearest limit. */
int64_t ParseLong(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && IsSpace(text[at]))
        at++;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        at++;
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    for (; at < text.size() && IsDigit(text[at]); at++) {
        uint64_t digit = uint64_t(text[at] - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

/* Whether every byte is ASCII other than U+0000. */
bool IsAsciiText(std::string_view bytes)
{
    for (char c : bytes) {
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

int64_t StringGetLongValue(OBStringRef string)
{
    if (const char *text = OBStringGetCStringPtr(string, kOBStringEncodingUTF8))
        return ParseLong(text);
    /* Text holding U+0000 has no C form; its bytes parse the same way. */
    OBHolder<OBDataRef> bytes(OBStringCreateExternalRepresentation(nullptr, string, kOBStringEncodingUTF8, 0));
    if (!bytes)
        return 0;
    return ParseLong(
        {reinterpret_cast<const char *>(OBDataGetBytePtr(bytes.get())), size_t(OBDataGetLength(bytes.get()))});
}

/* Text with a "." reads as a double, any other as a 32-bit integer. */
OBNumberRef CreateNumberFromText(OBStringRef text)
{
    double value = OBStringGetDoubleValue(text);
    if (OBStringFind(text, OBSTR("."), 0).location != kOBNotFound)
        return OBNumberCreate(nullptr, kOBNumberFloat64Type, &value);
    int32_t integer = _DatabaseInt32FromDouble(value);
    return OBNumberCreate(nullptr, kOBNumberSInt32Type, &integer);
}

/* Only the exact text "FALSE" is false: a typed read treats every other
 * stored text, "false" and "0" included, as set. */
OBBooleanRef BooleanFromText(OBStringRef text)
{
    bool isFalse = OBStringCompare(text, OBSTR("FALSE"), 0) == kOBCompareEqualTo;
    return static_cast<OBBooleanRef>(OBRetain(isFalse ? kOBBooleanFalse : kOBBooleanTrue));
}

/* A data reply as the kind asked for.  Bytes that are not UTF-8 give no
 * string, boolean or number; other kinds get the data unconverted. */
OBTypeRef CreateTypedValue(OBHolder<OBTypeRef> data, OBTypeID typeID)
{
    bool wantsText = typeID == OBStringGetTypeID() || typeID == OBBooleanGetTypeID() || typeID == OBNumberGetTypeID();
    if (!wantsText)
        return data.release();
    OBHolder<OBStringRef> text(__DatabaseCreateStringFromReply(data.get()));
    if (!text || typeID == OBStringGetTypeID())
        return text.release();
    if (typeID == OBBooleanGetTypeID())
        return BooleanFromText(text.get());
    return CreateNumberFromText(text.get());
}

void ReportUnexpectedReply(OBStringRef key, OBStringRef subKey, OBTypeID typeID, OBTypeID replyTypeID)
{
    OBSysLog(1, "__DatabaseCopyTypeValue failed for key1 %@, key2 %@, typeID %d and resultTypeId %d", key, subKey,
             int(typeID), int(replyTypeID));
    _OBAssert("__DatabaseCopyTypeValue", "src/Common/Database", 188, replyTypeID == OBDataGetTypeID(),
              "OBGetTypeID(result) == OBDataGetTypeID()");
}

/* A double that is not finite has no text the readers take back as a
 * double ("inf" and "nan" read as the integers 2147483647 and 0), so it
 * is never stored. */
bool IsStorable(OBTypeRef value)
{
    if (!_ObjectIsKind(value, OBNumberGetTypeID()) || !OBNumberIsFloatType(static_cast<OBNumberRef>(value)))
        return true;
    double number = 0;
    OBNumberGetValue(static_cast<OBNumberRef>(value), kOBNumberFloat64Type, &number);
    return std::isfinite(number);
}

/* A restricted object's write onto its own session record: made on the
 * server only while the record keeps within kDatabaseSessionFieldLimit
 * fields.  ARGV: the limit, then the sub-keys and values. */
OB_CONST_STRING_DEFINE(kBoundedFieldsScript, R"lua(
local count = redis.call('HLEN', KEYS[1])
for i = 2, #ARGV, 2 do
  if redis.call('HEXISTS', KEYS[1], ARGV[i]) == 0 then count = count + 1 end
end
if count > tonumber(ARGV[1]) then return 0 end
redis.call('HSET', KEYS[1], unpack(ARGV, 2))
return 1
)lua");

/* The same bound for the elements of a list pushed onto it. */
OB_CONST_STRING_DEFINE(kBoundedPushScript, R"lua(
if redis.call('LLEN', KEYS[1]) >= tonumber(ARGV[1]) then return 0 end
return redis.call('RPUSH', KEYS[1], ARGV[2])
)lua");

OBNumberRef CreateSessionFieldLimit()
{
    int32_t limit = kDatabaseSessionFieldLimit;
    return OBNumberCreate(nullptr, kOBNumberSInt32Type, &limit);
}

bool SendSet(OBStringRef key, OBStringRef subKey, OBTypeRef value, bool bounded)
{
    OBHolder<OBTypeRef> reply;
    if (subKey != nullptr && bounded) {
        const OBTypeRef field[] = {subKey, value};
        reply.reset(_DatabaseSendBounded(kBoundedFieldsScript, key, field, 2));
        return _DatabaseScriptWrote(reply.get());
    }
    if (subKey != nullptr) {
        const OBTypeRef arguments[] = {OBSTR("HSET"), key, subKey, value};
        reply.reset(__DatabaseSend(arguments));
    } else {
        const OBTypeRef arguments[] = {OBSTR("SET"), key, value};
        reply.reset(__DatabaseSend(arguments));
    }
    return bool(reply);
}

bool SetNumberValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBNumberType type, const void *value)
{
    OBHolder<OBNumberRef> number(OBNumberCreate(nullptr, type, value));
    return __DatabaseSetValue(database, key, subKey, number.get(), kDatabaseAccessWrite);
}

/* A restricted object's fields of its own session record (at most
 * kDatabaseSessionFieldLimit of them), through the bounded script. */
bool SetBoundedFields(DatabaseRef database, OBStringRef key, const OBStringRef *subKeys, const OBTypeRef *values,
                      int32_t count, DatabaseAccess access)
{
    OBTypeRef fields[2 * kDatabaseSessionFieldLimit];
    for (int32_t i = 0; i < count; i++) {
        fields[2 * i] = subKeys[i];
        fields[2 * i + 1] = values[i];
    }
    OBHolder<OBTypeRef> reply(_DatabaseSendBounded(kBoundedFieldsScript, key, fields, 2 * count));
    if (!_DatabaseScriptWrote(reply.get()))
        return false;
    _DatabaseKeepSessionLifetime(database, key, access);
    return true;
}

} // namespace

bool _DatabaseScriptWrote(OBTypeRef reply)
{
    int64_t answer = 0;
    return _ObjectIsKind(reply, OBNumberGetTypeID()) &&
           OBNumberGetValue(static_cast<OBNumberRef>(reply), kOBNumberSInt64Type, &answer) && answer > 0;
}

OBTypeRef _DatabaseSendBounded(OBStringRef script, OBStringRef key, const OBTypeRef *arguments, int32_t count)
{
    OBHolder<OBNumberRef> limit(CreateSessionFieldLimit());
    if (!limit)
        return nullptr;
    const int32_t total = 5 + count;
    OBAllocatorRef allocator = OBAllocatorGetDefault();
    auto *command = static_cast<OBTypeRef *>(OBAllocatorAllocate(allocator, OBIndex(sizeof(OBTypeRef)) * total, 0));
    if (command == nullptr)
        return nullptr;
    command[0] = OBSTR("EVAL");
    command[1] = script;
    command[2] = OBSTR("1");
    command[3] = key;
    command[4] = limit.get();
    for (int32_t i = 0; i < count; i++)
        command[5 + i] = arguments[i];
    OBTypeRef reply = __DatabaseSendCommand(total, command);
    OBAllocatorDeallocate(allocator, command);
    return reply;
}

int32_t _DatabaseInt32FromDouble(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

bool _DatabaseReplySpellsTrue(OBTypeRef reply)
{
    std::string_view bytes;
    OBTypeID type = OBGetTypeID(reply);
    if (type == OBDataGetTypeID()) {
        auto data = static_cast<OBDataRef>(reply);
        bytes = {reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data))};
    } else if (type == OBStringGetTypeID()) {
        const char *text = OBStringGetCStringPtr(static_cast<OBStringRef>(reply), kOBStringEncodingUTF8);
        bytes = text != nullptr ? std::string_view(text) : std::string_view();
    }
    return SpellsTrue(bytes);
}

OBStringRef __DatabaseCreateStringFromReply(OBTypeRef reply)
{
    OBTypeID type = OBGetTypeID(reply);
    if (type == OBDataGetTypeID())
        return OBStringCreateFromExternalRepresentation(nullptr, static_cast<OBDataRef>(reply), kOBStringEncodingUTF8);
    if (type == OBStringGetTypeID())
        return static_cast<OBStringRef>(OBRetain(reply));
    return nullptr;
}

/* ---- Readers ---- */

OBStringRef __DatabaseCopyStringValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access)
{
    return CopyText(database, key, subKey, access).release();
}

OBDataRef __DatabaseCopyDataValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, DatabaseAccess access)
{
    OBHolder<OBTypeRef> reply(CopyReply(database, key, subKey, access));
    OBTypeID type = OBGetTypeID(reply.get());
    if (type == OBDataGetTypeID())
        return static_cast<OBDataRef>(reply.release());
    if (type == OBStringGetTypeID())
        return OBStringCreateExternalRepresentation(nullptr, static_cast<OBStringRef>(reply.get()),
                                                    kOBStringEncodingUTF8, 0);
    return nullptr;
}

/* After a refusal or no reply: NULL.  A missing value: the null object,
 * whatever the type asked.  A reply of an unexpected kind (a number, an
 * array, a status for a type other than string) is reported and gives
 * NULL as well: it is never read as if it were stored bytes. */
OBTypeRef __DatabaseCopyTypeValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBTypeID typeID,
                                  DatabaseAccess access)
{
    StoredValue value;
    if (!value.read(database, key, subKey, access))
        return nullptr;
    OBStringRef sendKey = value.sentKey();
    OBTypeRef reply = value.createReply();
    if (typeID == 0 || reply == nullptr)
        return reply;
    OBTypeID replyType = OBGetTypeID(reply);
    if (replyType == typeID || replyType == OBNullGetTypeID())
        return reply;
    OBHolder<OBTypeRef> held(reply);
    if (replyType != OBDataGetTypeID()) {
        ReportUnexpectedReply(sendKey, subKey, typeID, replyType);
        return nullptr;
    }
    return CreateTypedValue(std::move(held), typeID);
}

OBStringRef DatabaseCopyStringValue(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    return __DatabaseCopyStringValue(database, key, subKey, kDatabaseAccessRead);
}

/* The string is made straight from the stored bytes: no data object in
 * between. */
bool DatabaseReadStringValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBStringRef *outValue)
{
    StoredValue value;
    if (!value.read(database, key, subKey, kDatabaseAccessRead))
        return false;
    OBHolder<OBStringRef> text(value.createString());
    if (outValue != nullptr)
        *outValue = text.release();
    return true;
}

/* Equal bytes are equal strings: stored bytes that are not UTF-8 match no
 * choice, as no string is made of them. */
bool DatabaseReadStringChoice(DatabaseRef database, OBStringRef key, OBStringRef subKey, const OBStringRef *choices,
                              OBIndex count, OBIndex *outIndex)
{
    StoredValue value;
    if (!value.read(database, key, subKey, kDatabaseAccessRead))
        return false;
    OBIndex found = kOBNotFound;
    if (std::optional<std::string_view> stored = value.bytes()) {
        for (OBIndex i = 0; choices != nullptr && i < count && found == kOBNotFound; i++) {
            OBIndex length = 0;
            const char *text = OBStringGetUTF8Bytes(choices[i], &length);
            if (text != nullptr && std::string_view(text, size_t(length)) == *stored)
                found = i;
        }
    }
    if (outIndex != nullptr)
        *outIndex = found;
    return true;
}

OBDataRef DatabaseCopyDataValue(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    return __DatabaseCopyDataValue(database, key, subKey, kDatabaseAccessRead);
}

/* Compared on the stored bytes, with no string made: bytes that are not
 * UTF-8 cannot spell "TRUE" in any case either. */
bool DatabaseGetBooleanValue(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    StoredValue value;
    return value.read(database, key, subKey, kDatabaseAccessRead) && value.spellsTrue();
}

bool DatabaseReadBooleanValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, bool *outValue)
{
    StoredValue value;
    if (!value.read(database, key, subKey, kDatabaseAccessRead))
        return false;
    if (outValue != nullptr)
        *outValue = value.spellsTrue();
    return true;
}

/* Stored digits are plain ASCII, and for those the bytes parse as their
 * text would, with no string made; other bytes take the text's way (bytes
 * that are not UTF-8 read as 0, text stops at U+0000). */
int32_t DatabaseGetIntegerValue(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    StoredValue value;
    if (!value.read(database, key, subKey, kDatabaseAccessRead))
        return 0;
    if (std::optional<std::string_view> bytes = value.bytes(); bytes && IsAsciiText(*bytes)) {
        int64_t number = ParseLong(*bytes);
        return int32_t(
            std::clamp<int64_t>(number, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
    OBHolder<OBStringRef> text(value.createString());
    return text ? OBStringGetIntValue(text.get()) : 0;
}

int64_t DatabaseGetLongValue(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    OBHolder<OBStringRef> text = CopyText(database, key, subKey, kDatabaseAccessRead);
    return text ? StringGetLongValue(text.get()) : 0;
}

/* Short ASCII text is parsed where it lies, through a string object on
 * the stack laid out as a constant string is (nothing allocated, nothing
 * to release), so that it reads exactly as the string made of it would. */
double DatabaseGetDoubleValue(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    StoredValue value;
    if (!value.read(database, key, subKey, kDatabaseAccessRead))
        return 0.0;
    if (const char *text = value.asciiText()) {
        const struct __OBString view = {{_kOBStringTypeID, kOBRuntimeConstantRC, nullptr},
                                        _kOBStringFlagConstant,
                                        OBIndex(std::strlen(text)),
                                        text,
                                        nullptr};
        return OBStringGetDoubleValue(&view);
    }
    OBHolder<OBStringRef> text(value.createString());
    return text ? OBStringGetDoubleValue(text.get()) : 0.0;
}

OBNumberRef DatabaseCopyNumberValue(DatabaseRef database, OBStringRef key, OBStringRef subKey)
{
    OBHolder<OBTypeRef> value(__DatabaseCopyTypeValue(database, key, subKey, OBNumberGetTypeID(), kDatabaseAccessRead));
    if (!_ObjectIsKind(value.get(), OBNumberGetTypeID()))
        return nullptr;
    return static_cast<OBNumberRef>(value.release());
}

OBTypeRef DatabaseCopyTypeValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBTypeID typeID)
{
    return __DatabaseCopyTypeValue(database, key, subKey, typeID, kDatabaseAccessRead);
}

/* ---- Writers ---- */

bool __DatabaseSetValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBTypeRef value,
                        DatabaseAccess access)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, access);
    if (sendKey == nullptr || !_DatabaseMayWriteField(database, sendKey, subKey, value, access) || !IsStorable(value) ||
        !SendSet(sendKey, subKey, value, _DatabaseIsBoundedSessionWrite(database, sendKey, access)))
        return false;
    _DatabaseKeepSessionLifetime(database, sendKey, access);
    return true;
}

bool DatabaseSetValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, OBTypeRef value)
{
    return __DatabaseSetValue(database, key, subKey, value, kDatabaseAccessWrite);
}

bool DatabaseSetBooleanValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, bool flag)
{
    return __DatabaseSetValue(database, key, subKey, flag ? kOBBooleanTrue : kOBBooleanFalse, kDatabaseAccessWrite);
}

bool DatabaseSetIntegerValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, int32_t value)
{
    return SetNumberValue(database, key, subKey, kOBNumberSInt32Type, &value);
}

bool DatabaseSetLongValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, int64_t value)
{
    return SetNumberValue(database, key, subKey, kOBNumberSInt64Type, &value);
}

bool DatabaseSetDoubleValue(DatabaseRef database, OBStringRef key, OBStringRef subKey, double value)
{
    return SetNumberValue(database, key, subKey, kOBNumberFloat64Type, &value);
}

/* ---- Counter and list ---- */

bool DatabaseSetValues(DatabaseRef database, OBStringRef key, const OBStringRef *subKeys, const OBTypeRef *values,
                       int32_t count)
{
    return __DatabaseSetValues(database, key, subKeys, values, count, kDatabaseAccessWrite);
}

bool __DatabaseSetValues(DatabaseRef database, OBStringRef key, const OBStringRef *subKeys, const OBTypeRef *values,
                         int32_t count, DatabaseAccess access)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, access);
    /* The count bound keeps the argument count (2 + 2 * count) in range. */
    if (sendKey == nullptr || subKeys == nullptr || values == nullptr || count < 1 || count > (INT32_MAX - 2) / 2)
        return false;
    bool bounded = _DatabaseIsBoundedSessionWrite(database, sendKey, access);
    if (bounded && count > kDatabaseSessionFieldLimit)
        return false;
    for (int32_t i = 0; i < count; i++) {
        if (subKeys[i] == nullptr || values[i] == nullptr ||
            !_DatabaseMayWriteField(database, sendKey, subKeys[i], values[i], access) || !IsStorable(values[i]))
            return false;
    }
    if (bounded)
        return SetBoundedFields(database, sendKey, subKeys, values, count, access);

    const int32_t argumentCount = 2 + 2 * count;
    OBAllocatorRef allocator = OBAllocatorGetDefault();
    auto *arguments =
        static_cast<OBTypeRef *>(OBAllocatorAllocate(allocator, OBIndex(sizeof(OBTypeRef)) * argumentCount, 0));
    if (arguments == nullptr)
        return false;
    arguments[0] = OBSTR("HSET");
    arguments[1] = sendKey;
    for (int32_t i = 0; i < count; i++) {
        arguments[2 + 2 * i] = subKeys[i];
        arguments[3 + 2 * i] = values[i];
    }
    OBHolder<OBTypeRef> reply(__DatabaseSendCommand(argumentCount, arguments));
    OBAllocatorDeallocate(allocator, arguments);
    if (!reply)
        return false;
    _DatabaseKeepSessionLifetime(database, sendKey, access);
    return true;
}

OBNumberRef DatabaseIncrValue(DatabaseRef database, OBStringRef key)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, kDatabaseAccessWrite);
    if (sendKey == nullptr)
        return nullptr;
    const OBTypeRef arguments[] = {OBSTR("INCR"), sendKey};
    OBHolder<OBTypeRef> reply(__DatabaseSend(arguments));
    if (!_ObjectIsKind(reply.get(), OBNumberGetTypeID()))
        return nullptr;
    _DatabaseKeepSessionLifetime(database, sendKey, kDatabaseAccessWrite);
    return static_cast<OBNumberRef>(reply.release());
}

bool DatabasePushTypeValue(DatabaseRef database, OBStringRef key, OBTypeRef value)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, kDatabaseAccessWrite);
    if (sendKey == nullptr || !_DatabaseMayWriteField(database, sendKey, nullptr, value, kDatabaseAccessWrite))
        return false;
    OBHolder<OBTypeRef> reply;
    if (_DatabaseIsBoundedSessionWrite(database, sendKey, kDatabaseAccessWrite)) {
        reply.reset(_DatabaseSendBounded(kBoundedPushScript, sendKey, &value, 1));
        if (!_DatabaseScriptWrote(reply.get()))
            return false;
    } else {
        const OBTypeRef arguments[] = {OBSTR("RPUSH"), sendKey, value};
        reply.reset(__DatabaseSend(arguments));
        if (!reply)
            return false;
    }
    _DatabaseKeepSessionLifetime(database, sendKey, kDatabaseAccessWrite);
    return true;
}

/* The head element as data, or the null object for an empty list. */
OBTypeRef DatabaseCopyPoppedTypeValue(DatabaseRef database, OBStringRef key)
{
    OBStringRef sendKey = __DatabaseCheckedKey(database, key, kDatabaseAccessWrite);
    if (sendKey == nullptr)
        return nullptr;
    const OBTypeRef arguments[] = {OBSTR("LPOP"), sendKey};
    return __DatabaseSend(arguments);
}
