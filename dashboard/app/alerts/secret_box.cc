/*
 * Loads a 32-byte key from a file, making the file when it is missing, and uses the key to seal
 * and open strings with AES-256-GCM. FromKeyFile tries to open the file first and turns to
 * createKey only when there is none; if another process wins the race to make it, the loop goes
 * round and reads the winner's key. Seal writes version, nonce, ciphertext and tag at fixed
 * offsets and Open cuts them at the same ones, so the two must change together.
 */
#include "dashboard/app/alerts/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/format.h"
#include "common/unique_fd.h"

namespace vorlix::dashboard::alerts {
namespace {

// Seal writes this as the first byte and Open refuses a value with another one, so a change of
// layout needs a new number here.
constexpr unsigned char kVersion = 1;
// 12 bytes is the default nonce length of GCM in OpenSSL, which is why neither Seal nor Open sets
// a length on the cipher context.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Binds sealed values to their use: a value sealed for something else with
// the same key does not open here.
constexpr std::string_view kAad = "vorlix channel secrets v1";
// Another process made the key between our open and our link.
const ErrorTag kKeyExists{"key exists"};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Checks the open descriptor and not the path, so the file that passes the checks is the very one
// that is read.
Result<SecretBox::Key> readKey(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
  // The mask keeps the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    return Errorf("%s may be read by others (mode %04o): make it 0600", path,
                  static_cast<unsigned>(st.st_mode & 07777));
  }
  if (st.st_size != static_cast<off_t>(SecretBox::kKeySize)) {
    return Errorf("%s holds %d bytes, not %d", path, static_cast<int64_t>(st.st_size),
                  SecretBox::kKeySize);
  }
  SecretBox::Key key{};
  size_t got = 0;
  // read() may return fewer bytes than asked for, so the loop goes on until the key is full. An
  // end of file here means the file shrank after fstat.
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read " + path);
    if (n == 0) return Errorf("%s is shorter than %d bytes", path, SecretBox::kKeySize);
    got += static_cast<size_t>(n);
  }
  return key;
}

Result<SecretBox::Key> createKey(const std::string& path) {
  SecretBox::Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Error::New("no random bytes for a new key");
  }
  // Written under a temporary name, so that a crash never leaves a short key.
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  // O_EXCL demands a new file, so the unlink above has to clear away what a crashed run may have
  // left.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + temp);
  // The umask may have taken bits from the mode given to open(); this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return Error::FromErrno(errno, "chmod " + temp);
  size_t put = 0;
  while (put < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(temp.c_str());
      return Error::FromErrno(errno, "write " + temp);
    }
    put += static_cast<size_t>(n);
  }
  // The bytes must be on disk before link() gives them the final name, or a power loss could leave
  // that name on an incomplete key.
  if (::fsync(fd.get()) != 0) {
    ::unlink(temp.c_str());
    return Error::FromErrno(errno, "fsync " + temp);
  }
  fd.reset();
  // link() fails when another process made the key first: then theirs wins.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    // Saved at once, because the unlink that follows may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return Error::Tagged(kKeyExists, "the key appeared meanwhile");
    return Error::FromErrno(err, "link " + path);
  }
  ::unlink(temp.c_str());
  return key;
}

}  // namespace

Result<SecretBox> SecretBox::FromKeyFile(const std::string& path) {
  const std::string what = "failed to load the secrets key";
  for (int tries = 0; tries < 2; ++tries) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.valid()) {
      Result<Key> key = readKey(fd.get(), path);
      if (!key.ok()) return Error::Wrap(what, key.error());
      return SecretBox(*key);
    }
    // Only a missing file leads to a new key. Making one after, say, a permission error would not
    // help: values sealed under the old key do not open with another.
    if (errno != ENOENT) return Error::Wrap(what, Error::FromErrno(errno, "open " + path));
    Result<Key> made = createKey(path);
    if (made.ok()) return SecretBox(*made);
    if (!made.error().Is(kKeyExists)) return Error::Wrap(what, made.error());
  }
  return Errorf("%s: %s keeps changing", what, path);
}

Result<std::string> SecretBox::Seal(std::string_view plain) const {
  constexpr std::string_view kWhat = "failed to seal a secret";
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kVersion);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
  auto* body = nonce + kNonceSize;
  // Each call needs a new nonce: GCM loses its protection when one nonce is used twice with the
  // same key.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Errorf("%s: no random bytes", kWhat);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The update with a null output feeds kAad, which is authenticated but not stored. The tag can
  // be fetched only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return Errorf("%s: the cipher failed", kWhat);
  }
  return out;
}

Result<std::string> SecretBox::Open(std::string_view sealed) const {
  constexpr std::string_view kWhat = "failed to open a secret";
  if (sealed.size() < 1 + kNonceSize + kTagSize) return Errorf("%s: too short", kWhat);
  if (static_cast<unsigned char>(sealed[0]) != kVersion) {
    return Errorf("%s: unknown version %d", kWhat, static_cast<int>(sealed[0]));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + 1);
  const auto* body = nonce + kNonceSize;
  // The inverse of the size in Seal: 5 plain bytes are sealed into 1 + 12 + 5 + 16 = 34, and 34
  // gives 5 again.
  const size_t size = sealed.size() - 1 - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + size, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    return Errorf("%s: the cipher failed", kWhat);
  }
  // The tag is compared here. Until this succeeds the bytes in plain are unproven and must not
  // leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) !=
      1) {
    return Errorf("%s: wrong key or altered value", kWhat);
  }
  return plain;
}

}  // namespace vorlix::dashboard::alerts
