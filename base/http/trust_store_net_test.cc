// Whom a client trusts, against real loopback HTTPS servers: a private
// authority found in a hashed directory or in a file is trusted; a directory
// where it has no hash name, another authority, a certificate for another
// address and an empty store are all refused before any request is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "base/http/trust_store.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/self_signed_certificate.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::CertificateFiles;
using test::FakeHttpResponse;
using test::FakeHttpServer;

// Two authorities in folders of their own: "ours" linked by hash into a
// trust directory, "theirs" nowhere; server certificates each signed.
class PrivateAuthorities : public testing::Test {
 protected:
  PrivateAuthorities()
      : ours_(test::writeCertificateAuthority(dir_.path(), "ours")),
        theirs_(test::writeCertificateAuthority(dir_.path(), "theirs")) {
    fs::create_directories(hashed());
    fs::create_directories(unhashed());
    test::linkByHash(hashed(), ours_);
    fs::copy_file(ours_.certificate, unhashed() / "ours.pem");
  }

  fs::path hashed() const { return dir_.file("hashed"); }
  fs::path unhashed() const { return dir_.file("unhashed"); }

  // Sends a GET to a server holding `certificate`, trusting `trust`.
  std::string fetch(const TrustStore& trust, const CertificateFiles& certificate, std::size_t& requestsSeen) {
    FakeHttpServer server(certificate.certificate, certificate.privateKey);
    server.enqueue("GET", "/feed", FakeHttpResponse::text(200, "feed"));
    HttpClient client(trust);
    try {
      const std::string body = runTask(client.send(HttpRequest("GET", server.baseUrl() + "/feed"))).body;
      requestsSeen = server.requestCount();
      return body;
    } catch (...) {
      requestsSeen = server.requestCount();
      throw;
    }
  }

  CertificateFiles signedBy(const CertificateFiles& authority, const std::string& name,
                            const std::string& ip = "127.0.0.1") {
    return test::writeServerCertificate(dir_.path(), name, authority, ip);
  }

  test::TempDir dir_;
  CertificateFiles ours_;
  CertificateFiles theirs_;
};

TEST_F(PrivateAuthorities, AnAuthorityFoundByHashOrInTheFileIsTrusted) {
  const CertificateFiles server = signedBy(ours_, "server");
  std::size_t seen = 0;
  EXPECT_EQ(fetch({"", hashed().string()}, server, seen), "feed");
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(fetch({ours_.certificate.string(), ""}, server, seen), "feed");
  EXPECT_EQ(seen, 1u);
}

TEST_F(PrivateAuthorities, EveryOtherPeerIsRefusedBeforeItReadsARequest) {
  const CertificateFiles ourServer = signedBy(ours_, "server");
  const CertificateFiles theirServer = signedBy(theirs_, "their-server");
  const CertificateFiles otherAddress = signedBy(ours_, "other-address", "127.0.0.2");
  struct Case {
    const char* name;
    TrustStore trust;
    CertificateFiles server;
  };
  const Case cases[] = {
      {"the authority only in a directory without its hash name", {"", unhashed().string()}, ourServer},
      {"a server of an authority the directory lacks", {"", hashed().string()}, theirServer},
      {"a server of an authority the file lacks", {ours_.certificate.string(), ""}, theirServer},
      {"a certificate for another address", {"", hashed().string()}, otherAddress},
      {"no authority at all", {"", ""}, ourServer},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    std::size_t seen = 0;
    EXPECT_THROW(fetch(refused.trust, refused.server, seen), HttpNetworkError);
    EXPECT_EQ(seen, 0u);
  }
}

}  // namespace
}  // namespace qv
