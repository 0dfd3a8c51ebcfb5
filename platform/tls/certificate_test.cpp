// Loading a certificate chain and its key, from memory and from files, and the errors of
// malformed or mismatched input. Under AddressSanitizer the error paths also show that nothing
// parsed before the failure is left behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tls/config.h"
#include "platform/tls/testcerts.h"

namespace platform::tls {
namespace {

using testing::KeyKind;
using testing::SelfSigned;

const std::string errPrefix = "tls: loading the certificate and key: ";

// A directory of its own, removed with everything in it at the end.
struct tempDir {
  std::string path;
  tempDir() {
    std::string t = ::testing::TempDir() + "certXXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~tempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
  std::string write(const std::string& name, const std::string& contents) const {
    const std::string p = path + "/" + name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    return p;
  }
};

// From files as from memory: the same chain, and a key that belongs to the leaf.
TEST(Certificate, LoadsFromFilesAsFromMemory) {
  for (KeyKind kind : {KeyKind::ECDSAP256, KeyKind::RSA2048}) {
    SCOPED_TRACE(int(kind));
    const auto& pair = SelfSigned(kind);
    auto fromMemory = Certificate::X509KeyPair(pair.cert, pair.key);
    ASSERT_TRUE(fromMemory.ok()) << fromMemory.error().message();
    ASSERT_EQ((*fromMemory)->Chain().size(), 1u);
    tempDir dir;
    auto loaded = Certificate::LoadX509KeyPair(dir.write("cert.pem", pair.cert),
                                               dir.write("priv.key", pair.key));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ((*loaded)->Chain(), (*fromMemory)->Chain());
  }
}

TEST(Certificate, MalformedOrMismatchedInputFails) {
  const auto& ec = SelfSigned(KeyKind::ECDSAP256);
  const auto& rsa = SelfSigned(KeyKind::RSA2048);
  struct testCase {
    std::string name;
    std::string cert, key;
  };
  const std::vector<testCase> cases = {
      {"certificate PEM cut short", "-----BEGIN CERTIFICATE-----\nAAAA\n", ec.key},
      {"certificate body not base64",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", ec.key},
      {"no certificate", "", ec.key},
      {"certificate is a key", ec.key, ec.key},
      {"key PEM cut short", ec.cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n"},
      {"no key", ec.cert, ""},
      {"key is a certificate", ec.cert, ec.cert},
      {"key of another certificate", ec.cert, rsa.key},
  };
  tempDir dir;
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto mem = Certificate::X509KeyPair(tc.cert, tc.key);
    ASSERT_FALSE(mem.ok());
    EXPECT_EQ(mem.error().message().rfind(errPrefix, 0), 0u) << mem.error().message();
    auto file =
        Certificate::LoadX509KeyPair(dir.write("cert.pem", tc.cert), dir.write("priv.key", tc.key));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), mem.error().message());
  }
}

TEST(Certificate, MissingFilesFail) {
  const auto& ec = SelfSigned(KeyKind::ECDSAP256);
  tempDir dir;
  const std::string cert = dir.write("cert.pem", ec.cert);
  const std::string key = dir.write("priv.key", ec.key);
  const std::string missing = dir.path + "/missing";
  for (const auto& [c, k] : {std::pair(missing, key), std::pair(cert, missing)}) {
    auto r = Certificate::LoadX509KeyPair(c, k);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(errPrefix, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace platform::tls
