// Loading a role's private key and signing a challenge with it.
#include "session/signing.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "session/tfm_desc.h"

namespace {

// A byte buffer that is wiped before it is freed: it holds key material.
struct SecretBuffer {
    std::vector<unsigned char> bytes;

    ~SecretBuffer()
    {
        if (!bytes.empty())
            explicit_bzero(bytes.data(), bytes.size());
    }
};

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The base64 body of the first PEM block and its label ("PRIVATE KEY" for
// "-----BEGIN PRIVATE KEY-----"). False when there is no complete block.
bool pemBlock(std::string_view text, std::string_view *label, SecretBuffer *body)
{
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    size_t start = text.find(begin);
    if (start == std::string_view::npos)
        return false;
    start += begin.size();
    size_t labelEnd = text.find(dashes, start);
    if (labelEnd == std::string_view::npos)
        return false;
    *label = text.substr(start, labelEnd - start);

    std::string end = "-----END " + std::string(*label) + "-----";
    size_t bodyStart = labelEnd + dashes.size();
    size_t bodyEnd = text.find(end, bodyStart);
    if (bodyEnd == std::string_view::npos)
        return false;

    body->bytes.clear();
    for (char c : text.substr(bodyStart, bodyEnd - bodyStart)) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        // Encryption headers ("Proc-Type: ...") and stray text.
        if (!isBase64Character(c))
            return false;
        body->bytes.push_back(static_cast<unsigned char>(c));
    }
    return !body->bytes.empty();
}

}  // namespace

SigningKey::~SigningKey()
{
    if (loaded)
        rsa_free(&key);
}

int signingSetup()
{
    if (!ltc_mp.name)
        ltc_mp = tfm_desc;
    if (register_hash(&sha512_desc) < 0)
        return CRYPT_INVALID_HASH;
    if (register_prng(&sprng_desc) < 0)
        return CRYPT_INVALID_PRNG;
    return CRYPT_OK;
}

int loadSigningKeyPem(SigningKey *key, const char *pem, size_t length)
{
    if (!key || !pem)
        return CRYPT_INVALID_ARG;
    if (key->loaded) {
        rsa_free(&key->key);
        key->loaded = false;
    }
    if (!ltc_mp.name)
        return CRYPT_INVALID_ARG;

    std::string_view label;
    SecretBuffer base64;
    if (!pemBlock(std::string_view(pem, length), &label, &base64))
        return CRYPT_INVALID_PACKET;
    bool pkcs8 = label == "PRIVATE KEY";
    if (!pkcs8 && label != "RSA PRIVATE KEY")
        return CRYPT_PK_INVALID_TYPE;

    SecretBuffer der;
    der.bytes.resize(base64.bytes.size());
    unsigned long derLength = der.bytes.size();
    int err = base64_strict_decode(base64.bytes.data(), base64.bytes.size(), der.bytes.data(), &derLength);
    if (err != CRYPT_OK)
        return CRYPT_INVALID_PACKET;

    err = pkcs8 ? rsa_import_pkcs8(der.bytes.data(), derLength, nullptr, 0, &key->key)
                : rsa_import(der.bytes.data(), derLength, &key->key);
    if (err != CRYPT_OK)
        return err;
    if (key->key.type != PK_PRIVATE) {
        rsa_free(&key->key);
        return CRYPT_PK_INVALID_TYPE;
    }
    key->loaded = true;
    return CRYPT_OK;
}

int loadSigningKeyFile(SigningKey *key, const char *path)
{
    if (!key || !path)
        return CRYPT_INVALID_ARG;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rbe"));
    if (!file)
        return CRYPT_FILE_NOTFOUND;
    SecretBuffer text;
    text.bytes.resize(SIGNING_MAX_PEM_SIZE + 1);
    size_t length = std::fread(text.bytes.data(), 1, text.bytes.size(), file.get());
    if (std::ferror(file.get()))
        return CRYPT_FILE_NOTFOUND;
    if (length > SIGNING_MAX_PEM_SIZE)
        return CRYPT_INVALID_PACKET;
    return loadSigningKeyPem(key, reinterpret_cast<const char *>(text.bytes.data()), length);
}

int signChallenge(const SigningKey *key, const uint8_t *challenge, uint32_t length, uint8_t *signature,
                  uint32_t *signatureLength)
{
    if (!key || !key->loaded || !challenge || length == 0 || !signature || !signatureLength)
        return CRYPT_INVALID_ARG;
    int hash = find_hash("sha512");
    if (hash < 0)
        return CRYPT_INVALID_HASH;
    int prng = find_prng("sprng");
    if (prng < 0)
        return CRYPT_INVALID_PRNG;

    prng_state state;
    int err = sprng_start(&state);
    if (err != CRYPT_OK)
        return err;
    unsigned long outLength = *signatureLength;
    err = rsa_sign_hash_ex(challenge, length, signature, &outLength, LTC_PKCS_1_PSS, &state, prng, hash,
                           SIGNING_SALT_LENGTH, const_cast<rsa_key *>(&key->key));
    if (err == CRYPT_OK)
        *signatureLength = static_cast<uint32_t>(outLength);
    return err;
}
