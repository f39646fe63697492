/*
 * Wraps OpenSSL's incremental digest: construction starts a hash, update feeds it in pieces of any
 * size, and finish writes out the 32 bytes.
 */
#include "base/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace flintel {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    // Freeing null does nothing, so a failed allocation in the constructor unwinds cleanly.
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}
// Defaulted here, where Impl is complete, because unique_ptr must see the whole type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
    if (size) EVP_DigestUpdate(impl_->ctx, data, size);
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest.data(), &length);
    return digest;
}

Sha256Digest Sha256::of(const void* data, size_t size) {
    Sha256 h;
    h.update(data, size);
    return h.finish();
}

std::string hexString(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0xAF becomes "af".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

} // namespace flintel
