#pragma once
// SHA-256 on OpenSSL, with the digest's lower-case hexadecimal text form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace flintel {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(const void* data, size_t size);
    /// Ends the hash; the object may not be updated afterwards.
    Sha256Digest finish();

    static Sha256Digest of(const void* data, size_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Lower case, two hexadecimal digits per byte.
std::string hexString(const uint8_t* bytes, size_t size);
inline std::string hexString(const Sha256Digest& d) { return hexString(d.data(), d.size()); }

} // namespace flintel
