// What the self-update tests share: a release signing key of their own and the stand-in programs they put on PATH.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace update_testing {

// A release signing key made for the test.
struct SigningKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    // Keygen allocates the key itself because `k` goes in as null, and `reset` then takes
    // ownership, so the deleter frees it once. Two SigningKey objects therefore hold unrelated
    // pairs.
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &k);
        key.reset(k);
    }
    [[nodiscard]] std::string public_b64() const {
        unsigned char raw[32];
        // `n` goes in as the room in the buffer and comes back as the bytes written, which is the
        // length that gets encoded.
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
        return util::b64_encode(std::string_view(reinterpret_cast<char*>(raw), n));
    }
    [[nodiscard]] std::string sign_b64(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // The digest stays null because Ed25519 does its own hashing; it also signs only in one
        // call, so no update step comes between.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return util::b64_encode(std::string_view(reinterpret_cast<char*>(sig), n)) + "\n";
    }
};

inline void install_script(const std::filesystem::path& p, const char* text) {
    namespace fs = std::filesystem;
    testing_support::write_file(p, text);
    // This replaces the whole mode with 0750; without the execute bits the script could not be
    // started from PATH.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace update_testing
