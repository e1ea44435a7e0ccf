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
    // An empty buffer for text whose size a caller chooses (a keyword's
    // name, a type's __qualname__): where memory for it runs out, it is
    // marked failed, and the failure is the caller's to raise, not a reason
    // to end the process. Any other buffer that runs out ends the process.
    static text_buffer caller_sized() noexcept;

    text_buffer& append(const char* data, std::size_t size) noexcept;
    text_buffer& append(const char* text) noexcept;
    text_buffer& append(const text_buffer& other) noexcept;
    text_buffer& append_decimal(long long value) noexcept;
    // Decodes UTF-8 and replaces each maximal invalid subsequence with
    // U+FFFD, so the buffer always holds valid UTF-8 afterwards.
    text_buffer& append_utf8_lossy(const char* data, std::size_t size) noexcept;

    const char* data() const noexcept { return data_ != nullptr ? data_ : ""; }
    std::size_t size() const noexcept { return size_; }

    bool is_caller_sized() const noexcept { return caller_sized_; }
    // Whether the text is lost for want of memory; appending to a failed
    // buffer, or a failed buffer to another, leaves a failed one.
    bool failed() const noexcept { return failed_; }
    void fail() noexcept;

private:
    bool reserve_extra(std::size_t extra) noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool caller_sized_ = false;
    bool failed_ = false;
};

bool is_valid_utf8(const char* data, std::size_t size) noexcept;

}  // namespace velmora
