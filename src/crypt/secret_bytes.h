// SecretBytes: bytes of key material or of a token, in a buffer of their
// own that is overwritten with zeros before it is given back (Crypto++'s
// SecByteBlock underneath), so that no copy of a secret stays behind in
// freed memory once its holder lets go of it.
//
// A small string keeps its characters inside the string object itself and
// a moved or grown one leaves its old buffer unwiped: secrets are therefore
// never kept in std::string or std::u16string, only passed through them for
// as short a time as the interfaces need, and wiped there with wipeText().
//
// Move-only; not thread-safe (its owner serialises access).
//
//   SecretBytes key;
//   key.assign(derived);     // copies the bytes in
//   wipeText(derived);       // and leaves none behind in the string
//   cipher.setKey(key.view());
//   key.clear();             // zeros, then frees
#ifndef WEXA_CRYPT_SECRET_BYTES_H_
#define WEXA_CRYPT_SECRET_BYTES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zendrel::NotificationEngine {

class SecretBytes {
 public:
  SecretBytes();
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Replaces the bytes; the former buffer is wiped and freed.
  void assign(std::string_view bytes);
  void assign(std::u16string_view text);
  // Wipes and frees the buffer; empty afterwards.
  void clear();

  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const unsigned char* data() const;
  // The bytes, valid until the next change.
  [[nodiscard]] std::string_view view() const;
  // The bytes read back as UTF-16 code units (assigned with the u16 form).
  [[nodiscard]] std::u16string text() const;
  [[nodiscard]] bool operator==(const SecretBytes& other) const { return view() == other.view(); }

  // Called with each buffer right after it is wiped and before it is freed,
  // on any thread; null to stop. For tests that show a secret's buffer is
  // zero when its holder lets it go.
  using ReleaseHook = void (*)(const unsigned char* data, std::size_t size);
  static void setReleaseHookForTesting(ReleaseHook hook);

 private:
  struct Block;
  void release();

  std::unique_ptr<Block> block_;
};

// Overwrites every character the string holds (its whole capacity) with
// zeros and empties it. For the transient copies of a secret that an
// interface hands over in a string.
void wipeText(std::string& text);
void wipeText(std::u16string& text);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_CRYPT_SECRET_BYTES_H_
