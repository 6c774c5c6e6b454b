#include "crypt/secret_bytes.h"

#include <cryptopp/misc.h>
#include <cryptopp/secblock.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace zendrel::NotificationEngine {
namespace {

std::atomic<SecretBytes::ReleaseHook> releaseHook{nullptr};

}  // namespace

struct SecretBytes::Block {
  CryptoPP::SecByteBlock bytes;
};

SecretBytes::SecretBytes() = default;

SecretBytes::SecretBytes(std::string_view bytes) { assign(bytes); }

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : block_(std::move(other.block_)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::move(other.block_);
  }
  return *this;
}

void SecretBytes::assign(std::string_view bytes) {
  release();
  if (bytes.empty()) return;
  auto block = std::make_unique<Block>();
  block->bytes.Assign(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  block_ = std::move(block);
}

void SecretBytes::assign(std::u16string_view text) {
  assign(std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)));
}

void SecretBytes::clear() { release(); }

std::size_t SecretBytes::size() const { return block_ ? block_->bytes.size() : 0; }

const unsigned char* SecretBytes::data() const { return block_ ? block_->bytes.data() : nullptr; }

std::string_view SecretBytes::view() const {
  if (!block_) return {};
  return {reinterpret_cast<const char*>(block_->bytes.data()), block_->bytes.size()};
}

std::u16string SecretBytes::text() const {
  std::u16string out(size() / sizeof(char16_t), u'\0');
  if (!out.empty()) std::memcpy(out.data(), data(), out.size() * sizeof(char16_t));
  return out;
}

void SecretBytes::setReleaseHookForTesting(ReleaseHook hook) { releaseHook.store(hook); }

void SecretBytes::release() {
  if (!block_) return;
  CryptoPP::SecByteBlock& bytes = block_->bytes;
  // The block wipes itself when it is freed; wiping here first lets a test
  // see the buffer at the moment it is let go.
  CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size());
  if (const ReleaseHook hook = releaseHook.load()) hook(bytes.data(), bytes.size());
  block_.reset();
}

void wipeText(std::string& text) {
  text.resize(text.capacity());
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(text.data()), text.size());
  text.clear();
}

void wipeText(std::u16string& text) {
  text.resize(text.capacity());
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(text.data()), text.size() * sizeof(char16_t));
  text.clear();
}

}  // namespace zendrel::NotificationEngine
