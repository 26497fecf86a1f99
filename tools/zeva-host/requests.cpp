/*
 * Validates, prepares and sends the request commands that zeva-host takes after its options. The
 * table kCommands drives the checks: ParseOptions passes the words to IsRequestCommand, and main
 * then uses InputFile and ReadInputFile, ReadSecrets, and RequestTarget and TargetIsMac before
 * discovery starts. Once the device is listed, RunRequest sends the words through Send, which
 * looks up each SDK export by name in the loaded library. The words are indexed with the command
 * itself at 0, so every count and index below includes it.
 */
#include "requests.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>

#include "records.h"
#include "zeva/ZevaSdk.h"

namespace zevahost {

const char *const kRequestUsage =
    "Request commands (after the options): the SDK starts, waits up to --wait seconds until the\n"
    "device is listed (else exit status 2), sends the request, prints the export's result, the\n"
    "last error with its name and meaning and what came back, and stops (exit status 0 when the\n"
    "request succeeded, 1 when not). An input file that cannot be read stops it before the start\n"
    "(exit status 2):\n"
    "  activate SERIAL PASSWORD\n"
    "  reset SERIAL TYPE NEWPASSWORD [SECRET]   TYPE 1 raw frame (no secret), 2 reset code,\n"
    "                                           3 auth file, 4 GUID text, 5 security answers\n"
    "                                           \"ID:answer,ID:answer,ID:answer\", 6 mail code,\n"
    "                                           7 phone code\n"
    "  netparam MAC PASSWORD IPV4 MASK GATEWAY [CMDPORT [HTTPPORT]]\n"
    "  get SERIAL COMMAND OUTSIZE [INFILE]      OUTSIZE is the size of the command's output\n"
    "                                           record (get 1: 260, the ZEVA_DEVICE_CODE)\n"
    "  set SERIAL COMMAND INFILE OUTSIZE        INFILE holds the command's input record\n"
    "  wifi MAC SSID PASSWORD [check]\n"
    "PASSWORD, NEWPASSWORD and SECRET given as - are read from standard input, one line each in\n"
    "their order (only the line's LF or CR LF is taken off), so they stay off the command line,\n"
    "which every local user can read; - itself can therefore no longer be a password. A line that\n"
    "holds a NUL byte is refused (exit status 2). The SECRET of reset type 3 is the auth file's\n"
    "path and cannot be -.\n"
    "Records whose layout zeva/ZevaSdk.h gives are printed decoded, others as hexadecimal.\n";

namespace {

// A word of a request command that must be a number.
struct NumberWord {
    // Position in the words, counting the command as word 0.
    size_t index;
    const char *name;  // nullptr after the last
    uint32_t min, max;
};

// A word of a request command that holds a secret, which "-" reads from standard input.
struct SecretWord {
    size_t index;
    const char *name;  // nullptr after the last
};

// The longest line taken from standard input for a secret.
constexpr size_t kSecretMax = 65536;

// minWords and maxWords include the command word, so activate's 3 is "activate SERIAL PASSWORD".
// Entries left out of numbers or secrets are zero-initialized, and their null name is the end
// marker that the loops stop at.
const struct {
    const char *name;
    size_t minWords, maxWords;
    NumberWord numbers[2];
    SecretWord secrets[2];
} kCommands[] = {
    {"activate", 3, 3, {}, {{2, "PASSWORD"}}},
    {"reset", 4, 5, {{2, "TYPE", ZEVA_RESET_BY_FRAME, ZEVA_RESET_BY_PHONE_CODE}}, {{3, "NEWPASSWORD"}, {4, "SECRET"}}},
    {"netparam", 6, 8, {{6, "CMDPORT", 0, 65535}, {7, "HTTPPORT", 0, 65535}}, {{2, "PASSWORD"}}},
    {"get", 4, 5, {{2, "COMMAND", 0, UINT32_MAX}, {3, "OUTSIZE", 0, UINT32_MAX}}, {}},
    {"set", 5, 5, {{2, "COMMAND", 0, UINT32_MAX}, {4, "OUTSIZE", 0, UINT32_MAX}}, {}},
    {"wifi", 4, 5, {}, {{3, "PASSWORD"}}},
};

// Whole is a line that can be used. The other three values each tell ReadSecrets to refuse the
// request.
enum class LineRead { Whole, None, TooLong, HasNul };

// One line of the stream without its LF or CR LF (a last line may lack them); None at the end of
// the stream before any byte; HasNul for a line with a NUL byte, which the exports would take for
// the secret's end.
LineRead ReadLine(FILE *in, std::string &line) {
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF && c != '\n') {
        // The check comes before the append. A line of exactly kSecretMax bytes is therefore
        // Whole, and one more byte makes it TooLong.
        if (line.size() == kSecretMax)
            return LineRead::TooLong;
        line += char(c);
    }
    // An empty line that ends in LF is Whole, which gives an empty secret. A last line without LF
    // is Whole too.
    if (c == EOF && line.empty())
        return LineRead::None;
    if (line.find('\0') != std::string::npos)
        return LineRead::HasNul;
    // A CR is removed only when it comes just before the LF, so a last line that ends in a bare CR
    // keeps it.
    if (c == '\n' && !line.empty() && line.back() == '\r')
        line.pop_back();
    return LineRead::Whole;
}

// "get takes 3 or 4 words after it, not 2"
std::string WordCountProblem(const std::string &command, size_t minWords, size_t maxWords, size_t given) {
    // The counts exclude the command word. For netparam, 6 to 8 with 5 given reads "netparam takes
    // 5 to 7 words after it, not 4".
    std::string wanted = std::to_string(minWords - 1);
    if (maxWords > minWords)
        wanted += (maxWords == minWords + 1 ? " or " : " to ") + std::to_string(maxWords - 1);
    return command + " takes " + wanted + " words after it, not " + std::to_string(given - 1);
}

template <typename Fn>
Fn Export(void *lib, const char *name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

// Copies at most width - 1 bytes and never writes the last byte. The terminator depends on the
// caller having zeroed the record, which Reset and NetParam do.
void Copy(char *field, size_t width, const std::string &text) { std::strncpy(field, text.c_str(), width - 1); }

// "1:blue,2:seven,3:river" into the first three entries.
void Answers(ZEVA_SECURITY_QUESTION_CFG &cfg, const std::string &text) {
    std::stringstream in(text);
    std::string item;
    // Stops after 32 entries. strtoul reads the ID up to the colon, so a non-numeric ID becomes 0,
    // and an item without a colon gets an empty answer.
    for (int n = 0; n < 32 && std::getline(in, item, ','); ++n) {
        size_t colon = item.find(':');
        cfg.struQuestion[n].dwID = uint32_t(std::strtoul(item.c_str(), nullptr, 10));
        cfg.struQuestion[n].byMark = 1;
        Copy(cfg.struQuestion[n].szAnswer, sizeof cfg.struQuestion[n].szAnswer,
             colon == std::string::npos ? "" : item.substr(colon + 1));
    }
}

int Reset(void *lib, const std::vector<std::string> &w, uint8_t *ret) {
    // The () value-initializes the record, so every field left unset stays zero and every Copy
    // stays terminated.
    std::unique_ptr<ZEVA_RESET_PARAM> p(new ZEVA_RESET_PARAM());
    p->dwSize = sizeof *p;
    // IsRequestCommand has already checked TYPE against the range in kCommands.
    p->byResetType = uint8_t(std::atoi(w[2].c_str()));
    Copy(p->szPassword, 17, w[3]);
    std::string secret = w.size() > 4 ? w[4] : "";
    switch (p->byResetType) {
    case ZEVA_RESET_BY_AUTH_FILE: Copy(p->szAuthFile, sizeof p->szAuthFile, secret); break;
    case ZEVA_RESET_BY_GUID: Copy(p->szGUID, sizeof p->szGUID, secret); break;
    case ZEVA_RESET_BY_QUESTIONS: Answers(p->struSecurityQuestion, secret); break;
    // Any type not named above, including 1, puts SECRET (empty when absent) into szCode.
    default: Copy(p->szCode, sizeof p->szCode, secret); break;  // the reset, mail or phone code
    }
    auto fn = Export<decltype(&ZEVA_ResetPasswd_V50)>(lib, "ZEVA_ResetPasswd_V50");
    return fn(w[1].c_str(), p.get(), ret);
}

int NetParam(void *lib, const std::vector<std::string> &w, uint8_t *ret) {
    ZEVA_NET_PARAM net{};
    Copy(net.szIPv4Address, sizeof net.szIPv4Address, w[3]);
    Copy(net.szIPv4SubNetMask, sizeof net.szIPv4SubNetMask, w[4]);
    Copy(net.szIPv4Gateway, sizeof net.szIPv4Gateway, w[5]);
    // CMDPORT defaults to 8000 and HTTPPORT to 0. Both were checked to 0..65535 beforehand, so the
    // casts to uint16_t keep the value.
    net.wCmdPort = uint16_t(w.size() > 6 ? std::atoi(w[6].c_str()) : 8000);
    net.wHttpPort = uint16_t(w.size() > 7 ? std::atoi(w[7].c_str()) : 0);
    auto fn = Export<decltype(&ZEVA_ModifyDeviceNetParam_V40)>(lib, "ZEVA_ModifyDeviceNetParam_V40");
    return fn(w[1].c_str(), w[2].c_str(), &net, ret, 128);
}

uint32_t Number(const std::string &word) { return uint32_t(std::strtoul(word.c_str(), nullptr, 10)); }

// The export's result and the output, decoded where its layout is known.
Outcome Send(void *lib, const std::vector<std::string> &w, std::string in) {
    // A zeroed buffer shared by every command. It caps the OUTSIZE of get and set.
    std::vector<uint8_t> out(20000);
    const char *target = w[1].c_str();
    Outcome o;
    o.sent = true;
    // The number of leading bytes of out that DecodeResultWord reads. Activate and wifi pass no
    // output buffer, so they set it to 0.
    size_t wordSize = 2;  // bytes of a result word, when the command hands one back
    if (w[0] == "activate") {
        o.result = Export<decltype(&ZEVA_ActivateDevice)>(lib, "ZEVA_ActivateDevice")(target, w[2].c_str());
        wordSize = 0;
    } else if (w[0] == "reset") {
        o.result = Reset(lib, w, out.data());
    } else if (w[0] == "netparam") {
        o.result = NetParam(lib, w, out.data());
    } else if (w[0] == "get") {
        // Clamps OUTSIZE to the buffer: OUTSIZE 30000 sends 20000. An OUTSIZE of 0 passes a null
        // output.
        size_t size = std::min<size_t>(Number(w[3]), out.size());
        o.result = Export<decltype(&ZEVA_GetDeviceConfig)>(lib, "ZEVA_GetDeviceConfig")(
            target, Number(w[2]), in.empty() ? nullptr : &in[0], DWORD(in.size()), size ? out.data() : nullptr,
            DWORD(size));
        // When get fails, the Outcome keeps no record and no hex.
        if (!o.result)
            return o;  // nothing came back
        o.record = DecodeGetRecord(Number(w[2]), out.data(), size);
        // A command whose layout DecodeGetRecord does not know is shown as hexadecimal bytes.
        if (o.record.empty())
            o.hex = Hex(out.data(), size);
        return o;
    } else if (w[0] == "set") {
        size_t size = std::min<size_t>(Number(w[4]), out.size());
        o.result = Export<decltype(&ZEVA_SetDeviceConfig)>(lib, "ZEVA_SetDeviceConfig")(
            target, Number(w[2]), in.empty() ? nullptr : &in[0], DWORD(in.size()), size ? out.data() : nullptr,
            DWORD(size));
        // An OUTSIZE of 0 or 1 limits the decoded word to the bytes actually offered.
        wordSize = std::min<size_t>(size, 2);
    } else if (w[0] == "wifi") {
        bool check = w.size() > 4 && w[4] == "check";
        auto fn = Export<decltype(&ZEVA_WifiParamCfg)>(lib, check ? "ZEVA_WifiParamCheck" : "ZEVA_WifiParamCfg");
        o.result = fn(target, w[2].c_str(), w[3].c_str());
        wordSize = 0;
    }
    o.record = DecodeResultWord(out.data(), wordSize);
    return o;
}

}  // namespace

std::string NumberProblem(const std::string &text, uint32_t min, uint32_t max, uint32_t &value) {
    // A lone "-" is not counted as negative, so it fails the digit check. "-5" passes the digit
    // check from index 1 and is then reported as below min.
    bool negative = text.size() > 1 && text[0] == '-';
    // Only decimal digits are accepted. A sign of "+", a space or an empty text is reported as not
    // a number.
    if (text.empty() || text.find_first_not_of("0123456789", negative ? 1 : 0) != std::string::npos)
        return "the value is not a number";
    errno = 0;
    unsigned long long n = negative ? 0 : std::strtoull(text.c_str(), nullptr, 10);
    if (negative || n < min)
        return "the value is below " + std::to_string(min);
    // On overflow strtoull returns its largest value, which is not below min, so
    // "99999999999999999999" is reported as above max. value is written only on success.
    if (errno == ERANGE || n > max)
        return "the value is above " + std::to_string(max);
    value = uint32_t(n);
    return "";
}

// Returns false only when there are no words, that is, no request command. Otherwise it returns
// true, and error stays empty for a request that is valid.
bool IsRequestCommand(const std::vector<std::string> &words, std::string &error) {
    if (words.empty())
        return false;
    for (const auto &c : kCommands) {
        if (words[0] != c.name)
            continue;
        if (words.size() < c.minWords || words.size() > c.maxWords) {
            error = WordCountProblem(words[0], c.minWords, c.maxWords, words.size());
            return true;
        }
        uint32_t value = 0;
        // Stops at the first bad number. An optional word that was not given (index past the end)
        // is skipped.
        for (const NumberWord *n = c.numbers; n < std::end(c.numbers) && n->name && error.empty(); ++n) {
            std::string problem = n->index < words.size() ? NumberProblem(words[n->index], n->min, n->max, value) : "";
            if (!problem.empty())
                error = words[0] + " " + n->name + " " + words[n->index] + ": " + problem;
        }
        if (error.empty() && words[0] == "wifi" && words.size() == 5 && words[4] != "check")
            error = "wifi takes check or nothing after the password, not " + words[4];
        // Type 3's SECRET is a path to open, so reading it from standard input with "-" is refused
        // here, before anything reads standard input.
        if (error.empty() && words[0] == "reset" && words.size() == 5 && words[4] == "-" &&
            std::strtoul(words[2].c_str(), nullptr, 10) == ZEVA_RESET_BY_AUTH_FILE)
            error = "reset TYPE 3 takes the auth file's path as SECRET, not -";
        return true;
    }
    error = "unknown command " + words[0];
    return true;
}

// Expects a command that IsRequestCommand accepted. Only words that are exactly "-" are replaced
// in place, and they are read in table order, so reset takes NEWPASSWORD's line before SECRET's.
bool ReadSecrets(std::vector<std::string> &words, FILE *in, std::string &problem) {
    for (const auto &c : kCommands) {
        if (words[0] != c.name)
            continue;
        for (const SecretWord *s = c.secrets; s < std::end(c.secrets) && s->name; ++s) {
            if (s->index >= words.size() || words[s->index] != "-")
                continue;
            LineRead got = ReadLine(in, words[s->index]);
            if (got == LineRead::None)
                problem = std::string("no line on standard input for ") + s->name;
            else if (got == LineRead::TooLong)
                problem = std::string("the line on standard input for ") + s->name +
                          " is longer than any secret (over " + std::to_string(kSecretMax) + " bytes)";
            else if (got == LineRead::HasNul)
                problem = std::string("the line on standard input for ") + s->name + " holds a NUL byte";
            if (got != LineRead::Whole)
                return false;
        }
    }
    return true;
}

// netparam and wifi name their device by MAC and the rest by serial. OnDevice in main compares the
// matching field against RequestTarget.
bool TargetIsMac(const std::vector<std::string> &words) { return words[0] == "netparam" || words[0] == "wifi"; }

std::string RequestTarget(const std::vector<std::string> &words) { return words[1]; }

// get's INFILE is its optional fifth word, set's is its fourth. Any other command reads no file.
std::string InputFile(const std::vector<std::string> &words) {
    if (words[0] == "get")
        return words.size() > 4 ? words[4] : "";
    return words[0] == "set" ? words[3] : "";
}

bool ReadInputFile(const std::string &path, std::string &bytes, std::string &problem) {
    // The largest input record, the security questions, is about 12 KB.
    constexpr size_t kInputMax = 65536;
    // The deleter closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        problem = std::strerror(errno);
        return false;
    }
    // Asking for one byte more than the limit shows an oversized file in a single fread: 65536
    // bytes pass and 65537 fail. An empty file gives empty bytes, which Send passes on as a null
    // input.
    bytes.resize(kInputMax + 1);
    size_t got = std::fread(&bytes[0], 1, bytes.size(), file.get());
    if (std::ferror(file.get())) {
        problem = std::strerror(errno);
        return false;
    }
    if (got > kInputMax) {
        problem = "longer than any input record (over " + std::to_string(kInputMax) + " bytes)";
        return false;
    }
    bytes.resize(got);
    return true;
}

Outcome RunRequest(void *lib, const std::vector<std::string> &w, const std::string &input) {
    Outcome o = Send(lib, w, input);
    // The last error is read after every send, successful or not, so the outcome always shows it.
    o.hasError = true;
    o.error = Export<decltype(&ZEVA_GetLastError)>(lib, "ZEVA_GetLastError")();
    return o;
}

}  // namespace zevahost
