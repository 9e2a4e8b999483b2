/*
 * Works out where trusted certificates come from and builds the TLS client context from there.
 * ForDial compares the current source with the one its context was made for and builds anew only
 * when they differ.
 */
#include "shared/net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace net {

namespace ssl = boost::asio::ssl;

namespace {

bool hasHashedCertificates(const std::string& dir) {
  std::error_code ec;
  // A directory that is missing or cannot be read ends the loop at once and counts as having none.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // OpenSSL's lookup names: 8 hex digits, ".", a sequence number.
    if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8) return true;
  }
  return false;
}

}  // namespace

TLSContext::trustSource TLSContext::currentTrustSource() {
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  trustSource t;
  t.dir = dirEnv != nullptr ? dirEnv : X509_get_default_cert_dir();
  if (fileEnv != nullptr) {
    t.file = fileEnv;
  } else if (dirEnv != nullptr || !hasHashedCertificates(t.dir)) {
    // Reached when only the directory variable is set, or when the default directory has no hashed
    // names.
    t.file = X509_get_default_cert_file();
  }
  return t;
}

ssl::context& TLSContext::ForDial() {
  const trustSource want = currentTrustSource();
  if (!ctx_ || !(want == madeFor_)) {
    auto fresh = std::make_unique<ssl::context>(ssl::context::tls_client);
    X509_STORE* store = SSL_CTX_get_cert_store(fresh->native_handle());
    if (!want.file.empty()) (void)X509_STORE_load_file(store, want.file.c_str());
    if (!want.dir.empty()) (void)X509_STORE_load_path(store, want.dir.c_str());
    // Failed loads leave entries in OpenSSL's per-thread error queue, which a later TLS call could
    // take for its own failure.
    ERR_clear_error();
    fresh->set_verify_mode(ssl::verify_peer);
    ctx_ = std::move(fresh);
    madeFor_ = want;
  }
  return *ctx_;
}

}  // namespace net
