/*
 * Makes, stores and reloads the computer's self-signed certificate and key, and builds the
 * server's TLS context from them. loadOrCreateTlsIdentity reads the two PEM files and tries them
 * out with makeTlsContext; if a file is missing or an exception is thrown, createTlsIdentity makes
 * a new pair, which is then written over the old one. The fingerprint is not stored but computed
 * from the certificate text each time. OpenSSL failures checked here become std::runtime_error,
 * and the owning pointers free their objects when one is thrown.
 */
#include "phone/tls_identity.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <ctime>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/core_dispatch.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log_service.h"
#include "phone/phone_files.h"

namespace corvanta {

namespace {

// 3650 * 86400 is 315,360,000 seconds, which still fits a 32-bit long.
constexpr long kValiditySeconds = 3650L * 86400L;

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct EncoderFree {
    void operator()(OSSL_ENCODER_CTX *c) const { OSSL_ENCODER_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The newest OpenSSL error as text, and the queue cleared.
std::string opensslError(const char *what)
{
    // ERR_get_error takes the earliest entry in the thread's queue. The rest is cleared so that a
    // later failure cannot report a leftover of this one; with an empty queue `what` stands alone.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return std::string(what) + ": " + buffer;
}

QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer; the QByteArray copies it, so the text outlives
    // the BIO.
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(length));
}

// The BIO reads straight from `bytes` without copying them, so the array must outlive it. That is
// why makeTlsContext keeps certBytes and keyBytes in named locals instead of passing temporaries.
BioPtr memoryBio(const QByteArray &bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    return QString::fromUtf8(file.readAll());
}

} // namespace

// Hashes the DER bytes, not the text: lines are trimmed and blank ones dropped, so LF and CRLF
// files give the same result. The first and last lines must be the markers; of 20 lines, mid(1,
// 18) leaves the base64 between them.
QString certificateFingerprint(const QString &pem)
{
    QStringList lines;
    for (const QString &line : pem.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    if (lines.size() < 2 || !lines.first().startsWith(QLatin1String("-----BEGIN"))
        || !lines.last().startsWith(QLatin1String("-----END")))
        throw std::runtime_error(
            "The given string does not have the correct begin/end markers expected in a PEM file.");
    const QByteArray der = QByteArray::fromBase64(lines.mid(1, lines.size() - 2).join(QString()).toLatin1());
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

TlsIdentity createTlsIdentity()
{
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key)
        throw std::runtime_error(opensslError("RSA key generation failed"));

    X509Ptr cert(X509_new());
    if (!cert)
        throw std::runtime_error(opensslError("X509_new failed"));
    // OpenSSL leaves a new certificate at version 1.
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    const time_t now = std::time(nullptr);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), now);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Corvanta PC"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Corvanta"), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed. The name is copied here, so both
    // entries have to be added before this call.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last because the signature covers all fields set above; a later change would
    // make it invalid. X509_sign returns the signature's length, hence the test for zero or less.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error(opensslError("certificate signing failed"));

    BioPtr certBio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1)
        throw std::runtime_error(opensslError("certificate encoding failed"));

    // "type-specific" keeps the PKCS#1 form; OpenSSL 3 would write PKCS#8 otherwise.
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!encoder || OSSL_ENCODER_to_bio(encoder.get(), keyBio.get()) != 1)
        throw std::runtime_error(opensslError("key encoding failed"));

    TlsIdentity identity;
    identity.certificatePem = QString::fromUtf8(bioText(certBio.get()));
    identity.privateKeyPem = QString::fromUtf8(bioText(keyBio.get()));
    identity.fingerprint = certificateFingerprint(identity.certificatePem);
    return identity;
}

TlsContext makeTlsContext(const TlsIdentity &identity)
{
    TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx)
        throw std::runtime_error(opensslError("TLS context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // A phone that ends with a bare TCP close has still ended its sending side.
    // Renegotiation would let a client make the server sign again and again.
    SSL_CTX_set_options(
        ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // TLS 1.2 only with ephemeral key exchange and authenticated encryption: a recorded
    // session stays closed even if the private key is taken later. TLS 1.3's suites all
    // are so already.
    if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1)
        throw std::runtime_error(opensslError("TLS 1.2 cipher suites"));
    // A write may report success after sending only a part, so the sender has to continue from the
    // count returned. A retried write may also pass the same bytes from another address.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    const QByteArray certBytes = identity.certificatePem.toUtf8();
    BioPtr certBio = memoryBio(certBytes);
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    // The context takes its own reference to the certificate, as it does to the key below, so the
    // local pointers may release theirs.
    if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1)
        throw std::runtime_error(opensslError("certificate rejected"));

    const QByteArray keyBytes = identity.privateKeyPem.toUtf8();
    BioPtr keyBio = memoryBio(keyBytes);
    PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        throw std::runtime_error(opensslError("private key rejected"));
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        throw std::runtime_error(opensslError("private key does not match the certificate"));
    return ctx;
}

TlsIdentity loadOrCreateTlsIdentity(const QString &dataDir)
{
    const QString certPath = dataDir + QLatin1Char('/') + QLatin1String(kCertificateFileName);
    const QString keyPath = dataDir + QLatin1Char('/') + QLatin1String(kPrivateKeyFileName);
    // Both files are needed, since a certificate is of no use without its own key; if one is
    // missing, both are replaced.
    if (QFile::exists(certPath) && QFile::exists(keyPath)) {
        try {
            TlsIdentity identity;
            identity.certificatePem = readText(certPath);
            identity.privateKeyPem = readText(keyPath);
            identity.fingerprint = certificateFingerprint(identity.certificatePem);
            // The context is thrown away: the call is made for its exception, which sends an
            // unreadable or mismatched pair to the catch below.
            makeTlsContext(identity);
            return identity;
        } catch (const std::exception &error) {
            log(QStringLiteral("TLS: identità non utilizzabile (%1), ne creo una nuova")
                    .arg(QString::fromUtf8(error.what())));
        }
    }
    TlsIdentity identity = createTlsIdentity();
    QDir().mkpath(dataDir);
    // If only this first write takes effect, the next load finds no key or one that does not
    // match, and creates a new pair.
    writePhoneFile(certPath, identity.certificatePem.toUtf8(), PhoneFileAccess::Readable);
    writePhoneFile(keyPath, identity.privateKeyPem.toUtf8(), PhoneFileAccess::OwnerOnly);
    return identity;
}

} // namespace corvanta
