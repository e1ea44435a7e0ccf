// A growable, owned byte string on the C heap. The module avoids the C++
// library's allocating containers so that it needs no C++ runtime; this is
// the one string type it uses instead.
#pragma once

#include <cstddef>

namespace velmora {

class text_buffer {
public:
    text_buffer() noexcept = default;
    text_buffer(const text_buffer&) = delete;
    text_buffer& operator=(const text_buffer&) = delete;
    text_buffer(text_buffer&& other) noexcept;
    text_buffer& operator=(text_buffer&& other) noexcept;
    ~text_buffer();

    // Copies of a string literal or a C string.
    static text_buffer from(const char* text) noexcept;
    static text_buffer from(const char* data, std::size_t size) noexcept;

    text_buffer& append(const char* data, std::size_t size) noexcept;
    text_buffer& append(const char* text) noexcept;
    text_buffer& append(const text_buffer& other) noexcept;
    text_buffer& append_decimal(long long value) noexcept;
    // Decodes UTF-8 and replaces each maximal invalid subsequence with
    // U+FFFD, so the buffer always holds valid UTF-8 afterwards.
    text_buffer& append_utf8_lossy(const char* data, std::size_t size) noexcept;

    const char* data() const noexcept { return data_ != nullptr ? data_ : ""; }
    std::size_t size() const noexcept { return size_; }
    // NUL-terminated view for C interfaces; the terminator is not counted
    // in size(), and embedded NULs are the caller's concern. Writable, as
    // exec's argv is typed.
    char* c_str() noexcept;

private:
    void reserve_extra(std::size_t extra) noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

bool is_valid_utf8(const char* data, std::size_t size) noexcept;

}  // namespace velmora
