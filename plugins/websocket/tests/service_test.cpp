// "frame/websocket_service" chooses the well-known ports: HTTP on 80 and
// HTTPS on 443 with the framework's self-signed certificate. Runs in a
// network namespace of its own (80 and 443 free there), as root only.
#include "ws_fixture.h"

#include <kerrow/store.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using namespace wstest;

// Returns the raw 32 bytes of the SHA-256 digest, not hex, so two certificates can be compared
// with ==. A null certificate or a failed digest gives an empty string. The caller keeps ownership
// of cert.
std::string fingerprint(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || !X509_digest(cert, EVP_sha256(), md, &n))
        return "";
    // The length is passed because a digest may contain zero bytes, at which a plain C string
    // would end.
    return std::string(reinterpret_cast<char *>(md), n);
}

// The certificate a TLS server on 127.0.0.1:port shows, and the first line
// of its answer to a GET of "/".
std::pair<std::string, std::string> tls_get(int port)
{
    // Both strings stay empty unless the handshake succeeds, so a failed connection shows up as a
    // mismatch in the caller.
    std::pair<std::string, std::string> out;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    int fd = connect_loopback(port);
    if (!ctx || fd < 0) {
        SSL_CTX_free(ctx);
        return out;
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A client context does not verify the peer by default, so the handshake completes with a
    // self-signed certificate too. The tests compare fingerprints instead.
    if (SSL_connect(ssl) == 1) {
        // get1 hands over a reference of its own, hence the X509_free below.
        X509 *cert = SSL_get1_peer_certificate(ssl);
        out.first = fingerprint(cert);
        X509_free(cert);
        const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        // Zeroed and read one byte short, so buf always ends in a NUL for the search below.
        // "HTTP/1.0 200 OK\r\n..." has its line end at 15, and those 15 characters are kept.
        char buf[256] = {};
        int n = SSL_read(ssl, buf, sizeof buf - 1);
        if (n > 0)
            out.second = std::string(buf, static_cast<size_t>(n)).substr(0, std::string(buf).find("\r\n"));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // SSL_set_fd leaves the descriptor with the caller: SSL_free does not close it.
    close(fd);
    return out;
}

// Sets the choice through the parameter's own setter. An unknown route counts as
// PARAM_SET_FAILURE, so the tests stop there. They restart the server afterwards and only then
// look at the port.
param_set_result set_service(const char *choice)
{
    param_context *p = kd_param_get_by_route("frame/websocket_service");
    return p ? kd_param_get_choice_ops(p)->set(p, choice) : PARAM_SET_FAILURE;
}

class Service : public WsNetFixture {
protected:
    void SetUp() override
    {
        WsNetFixture::SetUp();
        // A skip in the base SetUp returns from that function only, so this one has to stop by
        // itself before it touches root_.
        if (IsSkipped())
            return;
        std::filesystem::create_directories(root_ / "usr/local/share/zwsui");
        std::ofstream(root_ / "usr/local/share/zwsui/index.html") << "<html></html>";
    }
};

TEST_F(Service, HttpListensOn80)
{
    ASSERT_EQ(set_service("HTTP"), PARAM_SET_SUCCESS);
    ws::ws_restart();
    EXPECT_EQ(ws::state().cfg.port, 80);
    drive([&] { EXPECT_EQ(http_get(80, "/").status, 200); });
}

TEST_F(Service, HttpsListensOn443WithTheFrameworksCertificate)
{
    ASSERT_EQ(set_service("HTTPS"), PARAM_SET_SUCCESS);
    ws::ws_restart();
    EXPECT_EQ(ws::state().cfg.port, 443);
    ASSERT_NE(ws::state().context, nullptr);

    FILE *f = std::fopen((root_ / "var/local/solvera/security/https-certificate/https_certificate.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const std::string want = fingerprint(cert);
    X509_free(cert);
    // An empty want would equal what tls_get gives for a failed handshake.
    ASSERT_FALSE(want.empty());

    drive([&] {
        auto [seen, status] = tls_get(443);
        EXPECT_EQ(seen, want);
        EXPECT_EQ(status, "HTTP/1.0 200 OK");
    });
}

TEST_F(Service, UploadedCustomerCertificateIsServedAfterARestart)
{
    namespace fs = std::filesystem;
    const fs::path dir = root_ / "var/local/solvera/security/https-customer-certificate";
    fs::create_directories(dir);
    // Stands for an earlier upload: it must survive the refused file and be gone after the
    // accepted one.
    std::ofstream(dir / "older.pem") << "an earlier certificate";
    const std::string key = root_ / "k.pem", crt = root_ / "c.pem", both = root_ / "both.pem";
    ASSERT_EQ(rigproc::capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                                "-subj", "/CN=customer", "-days", "2"},
                               rigproc::errors::apart)
                  .status,
              0);
    // Key and certificate go into one PEM file. The temporary streams close at the end of the
    // statement, so the file is complete before it is uploaded.
    std::ofstream(both) << std::ifstream(key).rdbuf() << std::ifstream(crt).rdbuf();
    std::ofstream(root_ / "junk.pem") << "not a certificate";
    FILE *f = std::fopen(crt.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const std::string want = fingerprint(cert);
    X509_free(cert);

    drive([&] {
        ws_client browser;
        ASSERT_TRUE(browser.open(port_));
        // A login renews the session id, so each upload below asks for browser.session() afresh.
        ASSERT_TRUE(login(browser));
        // Refused: nothing changes.
        EXPECT_EQ(curl_upload(port_, browser.session(), root_ / "junk.pem", "junk.pem", "security"), 400);
        EXPECT_TRUE(fs::exists(dir / "older.pem"));
        EXPECT_EQ(on_loop([] {
                      char *v = nullptr;
                      const int r = kd_store_load_string(nullptr, "frame/certificatefilepath", &v);
                      // A failed load is tested first, so v is made into a string only after a
                      // successful one.
                      const bool none = r != 0 || std::string(v) == "NONE";
                      std::free(v);
                      return none;
                  }),
                  true);
        // Accepted: the directory's only file, its path saved.
        EXPECT_EQ(curl_upload(port_, browser.session(), both, "site.pem", "security"), 200);
        std::vector<std::string> files;
        for (const auto &e : fs::directory_iterator(dir))
            files.push_back(e.path().filename());
        // Comparing the whole list also catches a leftover: older.pem still there would make two
        // entries.
        EXPECT_EQ(files, std::vector<std::string>{"site.pem"});
        // The saved path lacks the root_ prefix, though the file itself lies under root_.
        EXPECT_EQ(on_loop([] {
                      char *v = nullptr;
                      kd_store_load_string(nullptr, "frame/certificatefilepath", &v);
                      std::string s = v ? v : "";
                      std::free(v);
                      return s;
                  }),
                  "/var/local/solvera/security/https-customer-certificate/site.pem");
    });
    // HTTPS is chosen only now: the uploads went to port_, and the restart brings the new
    // certificate into use.
    ASSERT_EQ(set_service("HTTPS"), PARAM_SET_SUCCESS);
    ws::ws_restart();
    ASSERT_NE(ws::state().context, nullptr);
    drive([&] { EXPECT_EQ(tls_get(443).first, want); });
}
} // namespace
