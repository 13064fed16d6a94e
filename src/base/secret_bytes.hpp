#pragma once
// Wiping buffer for key material: every byte it ever held is overwritten before
// the memory goes back to the allocator (on destruction, resize and clear).
// Copies are explicit (clone()), so key material is never duplicated by accident.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velthor::base {

// Overwrites memory in a way the compiler cannot elide.
void secureWipe(void* data, std::size_t size) noexcept;
void secureWipe(std::string& text) noexcept;
void secureWipe(std::vector<std::uint8_t>& bytes) noexcept;

// Constant-time comparison of equal-length buffers (false when lengths differ).
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

class SecretBytes {
public:
    SecretBytes() noexcept = default;
    explicit SecretBytes(std::size_t size);  // zero-filled
    SecretBytes(const std::uint8_t* data, std::size_t size);
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    explicit SecretBytes(std::string_view bytes);
    // Takes the bytes and wipes the source vector.
    static SecretBytes adopt(std::vector<std::uint8_t>& bytes);

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    SecretBytes clone() const;

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::uint8_t* begin() noexcept { return data_.get(); }
    std::uint8_t* end() noexcept { return data_.get() + size_; }
    const std::uint8_t* begin() const noexcept { return data_.get(); }
    const std::uint8_t* end() const noexcept { return data_.get() + size_; }

    std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_.get()), size_};
    }

    // Resizing moves the content into a fresh allocation and wipes the old one;
    // new bytes are zero.
    void resize(std::size_t size);
    void append(std::span<const std::uint8_t> bytes);
    void clear() noexcept;

    // Constant time for equal lengths.
    bool operator==(const SecretBytes& other) const noexcept;

private:
    void reserve(std::size_t capacity);

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace velthor::base
