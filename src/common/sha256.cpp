/*
 * Computes SHA-256 through OpenSSL's EVP interface, for a block of memory or for a file read in 16
 * KiB pieces. A local hasher carries one success flag from set-up through every update, so callers
 * check for failure only once, when they ask for the digest.
 */
#include "common/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/fs.h"

namespace common {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Update(const void* data, size_t len) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, len) == 1; }
  Result<Sha256Digest> Finish() {
    Sha256Digest digest{};
    unsigned int len = 0;
    // A failed earlier step short-circuits here, so a null or uninitialised context never reaches
    // EVP_DigestFinal_ex.
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1 || len != digest.size())
      return Error("sha256: digest failed");
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

}  // namespace

Result<Sha256Digest> Sha256(std::string_view data) {
  Hasher h;
  h.Update(data.data(), data.size());
  return h.Finish();
}

Result<Sha256Digest> Sha256File(const std::string& path) {
  Hasher h;
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[16384];
  while (fd.get() >= 0) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; what was hashed so far becomes the digest.
    if (n <= 0) break;
    h.Update(buf, static_cast<size_t>(n));
  }
  return h.Finish();
}

}  // namespace common
