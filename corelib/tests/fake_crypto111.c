/* A stand-in crypto library of the 1.1.1 generation for the version rules: it exports
 * OpenSSL_version, whose text the test sets, and OPENSSL_init_crypto, whose options it records
 * with the number of calls made before it. */
static char g_szVersion[64] = "OpenSSL 1.1.1w  11 Sep 2023";
static int g_iCalls;
static int g_iCallsBeforeInit = -1;
static unsigned long long g_ullInitOptions;

__attribute__((visibility("default"))) const char *OpenSSL_version(int iType) {
    (void)iType;
    g_iCalls++;
    return g_szVersion;
}

__attribute__((visibility("default"))) int OPENSSL_init_crypto(unsigned long long ullOptions, const void *pSettings) {
    (void)pSettings;
    if (g_iCallsBeforeInit < 0)
        g_iCallsBeforeInit = g_iCalls;
    g_ullInitOptions = ullOptions;
    g_iCalls++;
    return 1;
}

__attribute__((visibility("default"))) void fake_crypto_set_version(const char *pVersion) {
    unsigned i = 0;
    for (; pVersion[i] && i + 1 < sizeof(g_szVersion); i++)
        g_szVersion[i] = pVersion[i];
    g_szVersion[i] = '\0';
}

/* The calls made before the first OPENSSL_init_crypto (-1: none came) and its options; the
 * record starts again. */
__attribute__((visibility("default"))) int fake_crypto_init_seen(unsigned long long *pOptions) {
    int iBefore = g_iCallsBeforeInit;
    *pOptions = g_ullInitOptions;
    g_iCalls = 0;
    g_iCallsBeforeInit = -1;
    g_ullInitOptions = 0;
    return iBefore;
}
