#include "common/text_buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/fatal.hpp"

namespace velmora {

text_buffer::text_buffer(text_buffer&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      capacity_(other.capacity_),
      caller_sized_(other.caller_sized_),
      failed_(other.failed_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

text_buffer& text_buffer::operator=(text_buffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        caller_sized_ = other.caller_sized_;
        failed_ = other.failed_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

text_buffer::~text_buffer() {
    std::free(data_);
}

text_buffer text_buffer::from(const char* text) noexcept {
    return from(text, std::strlen(text));
}

text_buffer text_buffer::from(const char* data, std::size_t size) noexcept {
    text_buffer copy;
    copy.append(data, size);
    return copy;
}

text_buffer text_buffer::caller_sized() noexcept {
    text_buffer text;
    text.caller_sized_ = true;
    return text;
}

void text_buffer::fail() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    failed_ = true;
}

bool text_buffer::reserve_extra(std::size_t extra) noexcept {
    if (failed_) return false;
    if (extra > SIZE_MAX - size_) {
        if (!caller_sized_) allocation_failed(SIZE_MAX);
        fail();
        return false;
    }
    std::size_t needed = size_ + extra;
    if (needed <= capacity_) return true;
    // Doubling keeps a text built piece by piece linear; where the double
    // of a caller's text cannot be had, exactly what it needs may still be.
    std::size_t capacity = capacity_ < 32 ? 32 : capacity_;
    while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr && caller_sized_ && capacity != needed) {
        capacity = needed;
        grown = std::realloc(data_, capacity);
    }
    if (grown == nullptr) {
        if (!caller_sized_) allocation_failed(capacity);
        fail();
        return false;
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
}

text_buffer& text_buffer::append(const char* data, std::size_t size) noexcept {
    if (!reserve_extra(size)) return *this;
    if (size != 0) std::memcpy(data_ + size_, data, size);
    size_ += size;
    return *this;
}

text_buffer& text_buffer::append(const char* text) noexcept {
    return append(text, std::strlen(text));
}

text_buffer& text_buffer::append(const text_buffer& other) noexcept {
    if (other.failed()) {
        fail();
        return *this;
    }
    return append(other.data(), other.size());
}

text_buffer& text_buffer::append_decimal(long long value) noexcept {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    // Work in unsigned so that the most negative value has a magnitude.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + (magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    return append(p, static_cast<std::size_t>(end - p));
}

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Length of the UTF-8 sequence at s: of the whole character when *valid is
// set, otherwise of the maximal subpart that cannot begin a valid one
// (at least one byte). This is the replacement practice Unicode recommends.
std::size_t next_sequence(const unsigned char* s, std::size_t n, bool* valid) {
    unsigned char lead = s[0];
    *valid = true;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        *valid = false;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= n || !in_range(s[i], low, high)) {
            *valid = false;
            return i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

}  // namespace

text_buffer& text_buffer::append_utf8_lossy(const char* data, std::size_t size) noexcept {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < size) {
        bool valid = false;
        std::size_t length = next_sequence(bytes + i, size - i, &valid);
        if (!valid) {
            append(data + run_start, i - run_start);
            append(replacement, sizeof replacement - 1);
            run_start = i + length;
        }
        i += length;
    }
    return append(data + run_start, size - run_start);
}

bool is_valid_utf8(const char* data, std::size_t size) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size;) {
        bool valid = false;
        i += next_sequence(bytes + i, size - i, &valid);
        if (!valid) return false;
    }
    return true;
}

}  // namespace velmora
