// A GM TLS server on a TLS library without the SM suites: the refused list is logged with 17 and
// the server is set up with the standard suites (alone in its program: the TLS server context is
// set up once per process).
#include "service_test_util.h"
#include "ssl_test_util.h"

using namespace Vorezi;
using namespace cryptotest;

namespace {

using GmServerSetUp = CryptoTest;

TEST_F(GmServerSetUp, RefusedGmSuitesAreLoggedAndTheSetUpGoesOn) {
    ScratchDir dir;
    ASSERT_EQ(
        RunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                ShellQuote(dir.File("k.pem")) + " -out " + ShellQuote(dir.File("c.pem")) + " -days 1 -subj /CN=gm"),
        0);
    std::string cert = dir.File("c.pem"), key = dir.File("k.pem");
    MORVA_SSL_PARAM param{};
    param.pUserCertificateFile = cert.c_str();
    param.pUserPrivateKeyFile = key.c_str();

    servicetest::LogCapture log;
    CSSLTrans *pServer = Interim_CreateSSLServerGMEx(6, 0);
    ASSERT_NE(pServer, nullptr);
    GetCoreGlobalCtrl()->SetLastError(0);
    EXPECT_EQ(Interim_SetSSLServerParam(pServer, &param, sizeof(param)), 1);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), MORVA_ERR_PARAM);
    EXPECT_EQ(CSSLTrans::GetCtxRecord(SSL_CTX_KIND_TLS_SERVER).bSetUp, 1);
    // The context is set up once: a second set-up does not try the GM list again.
    GetCoreGlobalCtrl()->SetLastError(0);
    EXPECT_EQ(Interim_SetSSLServerParam(pServer, &param, sizeof(param)), 1);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), 0);
    EXPECT_EQ(log.Matching("CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_set_cipher_list GM").size(), 1u);
    EXPECT_EQ(log.Matching("[ERR] CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_set_cipher_list GM Failed\r\n").size(),
              1u);
    Interim_DestroySSLTrans(pServer);
}

}  // namespace
