#include "crypt/sha256_hasher.h"

#include "crypt/secret_bytes.h"

#include <cryptopp/sha.h>

#include <exception>
#include <utility>

#include "crypt/hex_text.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char kNoInput[] = "No valid Plain String Length";
constexpr char kNotReady[] = "Hash input is missing or the hash is finished";

}  // namespace

struct Sha256Hasher::Digest {
  CryptoPP::SHA256 sha;
};

Sha256Hasher::Sha256Hasher() : digest_(std::make_unique<Digest>()) {}

Sha256Hasher::~Sha256Hasher() { reset(); }

void Sha256Hasher::reset() {
  // The input may be key material and the digest a key's source.
  wipeText(input_);
  wipeText(result_);
  errorText_.clear();
  error_ = false;
  done_ = false;
  digest_->sha.Restart();
}

bool Sha256Hasher::fail(std::string text) {
  error_ = true;
  errorText_ = std::move(text);
  return false;
}

bool Sha256Hasher::setInput(std::string_view bytes) {
  if (error_) return false;
  if (bytes.empty()) return fail(kNoInput);
  input_ = bytes;
  return true;
}

bool Sha256Hasher::update() {
  if (error_) return false;
  if (input_.empty() || done_) return fail(kNotReady);
  try {
    digest_->sha.Update(reinterpret_cast<const CryptoPP::byte*>(input_.data()), input_.size());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return true;
}

bool Sha256Hasher::finish() {
  if (error_) return false;
  if (input_.empty() || done_) return fail(kNotReady);
  try {
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    digest_->sha.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    result_ = toHexText(digest);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  done_ = true;
  return true;
}

}  // namespace zendrel::NotificationEngine
