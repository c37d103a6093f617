/*
 * Hands wiping to OpenSSL's OPENSSL_cleanse, which the SecretText destructor relies on.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

namespace oxel {

void wipeMemory(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
}

}  // namespace oxel
