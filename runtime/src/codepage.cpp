// The ANSI code page of the system the runtime was written for is, here, the code set of the
// user's locale. Texts convert through UTF-32 as they do there through UTF-16.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/no_suspend_lock.h"
#include "yar/yar_string.h"

namespace {

// The code set the environment (LC_ALL, LC_CTYPE, LANG) names, read without touching the
// process's locale, which belongs to the host. A locale that is not installed leaves a program in
// the C locale, and so it does here.
std::string ReadUserCodeSet() {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (!user)
        return "ANSI_X3.4-1968";
    std::string codeSet = nl_langinfo_l(CODESET, user);
    freelocale(user);
    return codeSet;
}

// Read again only when the variables that choose it change: glibc keeps a little memory at each
// newlocale while LOCPATH is set.
std::string UserCodeSet() {
    std::string key;
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG", "LOCPATH"}) {
        const char *value = std::getenv(name);
        key += value ? '=' + std::string(value) : std::string("unset");
        key += '\n';
    }
    struct Known {
        yar::internal::NoSuspendMutex lock;
        std::string key;
        std::string codeSet;
    };
    static Known &known = *new Known;  // never destroyed: threads may convert while the process ends
    yar::internal::NoSuspendLock lock(known.lock);
    if (known.key != key) {
        known.codeSet = ReadUserCodeSet();
        known.key = key;
    }
    return known.codeSet;
}

// UTF-8 texts need no conversion, and neither does ASCII: the C locale's bytes pass as they are.
bool CopiesUnchanged(const std::string &codeSet) {
    std::string key;
    for (char c : codeSet)
        if (c != '-' && c != '_')
            key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key == "UTF8" || key == "ANSIX3.41968" || key == "ASCII" || key == "USASCII";
}

class Converter {
public:
    Converter(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (Usable())
            iconv_close(m_cd);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool Usable() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Each input unit of `unit` bytes that cannot be converted becomes `replacement`, already in
    // the target code set: the text is never refused.
    std::string Run(const char *text, size_t len, const std::string &replacement, size_t unit) {
        std::string out;
        char *in = const_cast<char *>(text);
        size_t inLeft = len;
        char buf[512];
        while (inLeft > 0) {
            char *to = buf;
            size_t toLeft = sizeof buf;
            const size_t result = iconv(m_cd, &in, &inLeft, &to, &toLeft);
            const int err = errno;
            out.append(buf, static_cast<size_t>(to - buf));
            if (result != static_cast<size_t>(-1) || err == E2BIG)
                continue;
            if (err != EILSEQ && err != EINVAL)
                break;
            out += replacement;
            const size_t skip = inLeft < unit ? inLeft : unit;
            in += skip;
            inLeft -= skip;
        }
        char *to = buf;
        size_t toLeft = sizeof buf;
        iconv(m_cd, nullptr, nullptr, &to, &toLeft);  // ends a shift state
        out.append(buf, static_cast<size_t>(to - buf));
        return out;
    }

private:
    iconv_t m_cd;
};

// Through wide characters, with `unknownIn` for input the source code set does not define and
// `unknownOut` for characters the target code set lacks.
std::string Convert(const char *text, const char *to, const char *from, const wchar_t unknownIn,
                    const char *unknownOut) {
    if (!text)
        return std::string();
    Converter decode("WCHAR_T", from), encode(to, "WCHAR_T");
    if (!decode.Usable() || !encode.Usable())
        return text;  // a code set iconv does not know: the bytes are all there is
    const std::string wide = decode.Run(text, std::strlen(text),
                                        std::string(reinterpret_cast<const char *>(&unknownIn), sizeof unknownIn), 1);
    return encode.Run(wide.data(), wide.size(), unknownOut, sizeof(wchar_t));
}

}  // namespace

std::string YAR_AnsiToUtf8(const char *pText) {
    const std::string codeSet = UserCodeSet();
    if (!pText || CopiesUnchanged(codeSet))
        return pText ? std::string(pText) : std::string();
    return Convert(pText, "UTF-8", codeSet.c_str(), L'\uFFFD', "\xEF\xBF\xBD");
}

std::string YAR_Utf8ToAnsi(const char *pText) {
    const std::string codeSet = UserCodeSet();
    if (!pText || CopiesUnchanged(codeSet))
        return pText ? std::string(pText) : std::string();
    return Convert(pText, codeSet.c_str(), "UTF-8", L'?', "?");
}
