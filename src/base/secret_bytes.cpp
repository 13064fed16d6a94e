/*
 * Implements the wiping functions and the buffer built on them. SecretBytes keeps the bytes
 * between size_ and capacity_ zero, which lets resize grow within the capacity without clearing
 * anything. Larger sizes go through reserve, which copies into a new block and wipes the old one,
 * so pointers and spans taken earlier no longer hold.
 */
#include "base/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace velthor::base {

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void secureWipe(std::string& text) noexcept {
    // Wipe the whole capacity: earlier, longer contents may sit past size().
    text.resize(text.capacity());
    secureWipe(text.data(), text.size());
    text.clear();
}

void secureWipe(std::vector<std::uint8_t>& bytes) noexcept {
    // Growing to the capacity stays in the same allocation, so the wipe also reaches old bytes
    // past size().
    bytes.resize(bytes.capacity());
    secureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    // Unequal lengths return at once, so the timing reveals the length but not the content.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(std::size_t size) { resize(size); }

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) {
    append(std::span<const std::uint8_t>(data, size));
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBytes::SecretBytes(std::string_view bytes)
    : SecretBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

SecretBytes SecretBytes::adopt(std::vector<std::uint8_t>& bytes) {
    SecretBytes out(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    secureWipe(bytes);
    return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    // The moved unique_ptr is null, so the sizes must drop to 0 too, or the source would claim
    // bytes it no longer has.
    other.size_ = 0;
    other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this check a self-assignment would wipe its own content in clear().
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

void SecretBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto fresh = std::make_unique<std::uint8_t[]>(capacity);  // value-initialised: zero
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    // Must come before the assignment below, which frees the old block. On first use data_ is null
    // and secureWipe does nothing.
    secureWipe(data_.get(), capacity_);
    data_ = std::move(fresh);
    capacity_ = capacity;
}

void SecretBytes::resize(std::size_t size) {
    if (size > capacity_) reserve(size);
    // Wiping the cut tail keeps the spare room zero for a later growth.
    if (size < size_) secureWipe(data_.get() + size, size_ - size);
    size_ = size;
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // At least doubling keeps repeated appends cheap: with 40 of 40 bytes used, one more byte
    // reserves max(41, 80) = 80.
    if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void SecretBytes::clear() noexcept {
    secureWipe(data_.get(), capacity_);
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& other) const noexcept {
    return constantTimeEqual(span(), other.span());
}

}  // namespace velthor::base
