#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "phone/tls_identity.h"
#include "phone_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QString nameText(const X509_NAME *name)
{
    char buffer[256];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return QString::fromLatin1(buffer);
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TlsIdentityTest : public PhoneTest {
protected:
    QString dir() const { return home.supportFolder(); }
    QString certPath() const { return dir() + QStringLiteral("/corvanta_cert.pem"); }
    QString keyPath() const { return dir() + QStringLiteral("/corvanta_key.pem"); }
};

} // namespace

// The generated certificate as phones pin it: every field the pairing relies on,
// the key file's form and mode, and a fingerprint that is the DER's SHA-256.
TEST_F(TlsIdentityTest, FirstStartWritesTheCertificateAndAPrivateKey)
{
    const TlsIdentity identity = loadOrCreateTlsIdentity(dir());
    EXPECT_EQ(QString::fromUtf8(readBytes(certPath())), identity.certificatePem);
    EXPECT_EQ(QString::fromUtf8(readBytes(keyPath())), identity.privateKeyPem);
    EXPECT_TRUE(identity.privateKeyPem.startsWith(QLatin1String("-----BEGIN RSA PRIVATE KEY-----\n")));
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(keyPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const QByteArray pem = identity.certificatePem.toUtf8();
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(nameText(X509_get_subject_name(cert)), QStringLiteral("/CN=Corvanta PC/O=Corvanta"));
    EXPECT_EQ(nameText(X509_get_issuer_name(cert)), nameText(X509_get_subject_name(cert)));
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(qint64(days) * 86400 + seconds, 315'360'000);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_get_ext_count(cert), 0);
    EVP_PKEY *key = X509_get0_pubkey(cert);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(X509_verify(cert, key), 1);

    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    const QByteArray derBytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    X509_free(cert);
    EXPECT_EQ(identity.fingerprint,
        QString::fromLatin1(QCryptographicHash::hash(derBytes, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(identity.fingerprint.size(), 64);
    EXPECT_NO_THROW(makeTlsContext(identity));
}

TEST_F(TlsIdentityTest, RestartReusesBothFiles)
{
    const TlsIdentity first = loadOrCreateTlsIdentity(dir());
    const TlsIdentity second = loadOrCreateTlsIdentity(dir());
    EXPECT_EQ(second.certificatePem, first.certificatePem);
    EXPECT_EQ(second.privateKeyPem, first.privateKeyPem);
    EXPECT_EQ(second.fingerprint, first.fingerprint);
}

TEST_F(TlsIdentityTest, KeyFileAloneMakesANewPair)
{
    const TlsIdentity first = loadOrCreateTlsIdentity(dir());
    QFile::remove(certPath());
    const TlsIdentity second = loadOrCreateTlsIdentity(dir());
    EXPECT_NE(second.fingerprint, first.fingerprint);
    EXPECT_NE(QString::fromUtf8(readBytes(keyPath())), first.privateKeyPem);
    EXPECT_EQ(QString::fromUtf8(readBytes(certPath())), second.certificatePem);
    EXPECT_NO_THROW(makeTlsContext(second));
}

// A key that is not the certificate's, or a file without PEM markers, cannot
// serve a handshake: the identity is replaced and the reason logged.
TEST_F(TlsIdentityTest, UnusableIdentityIsReplaced)
{
    const TlsIdentity foreign = createTlsIdentity();
    const struct {
        const char *name;
        QByteArray cert;
        QByteArray key;
    } rows[] = {
        {"foreign key", {}, foreign.privateKeyPem.toUtf8()},
        {"no markers", "abc", {}},
        {"bad certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const TlsIdentity original = loadOrCreateTlsIdentity(dir());
        if (!row.cert.isEmpty())
            home.writeFile(QStringLiteral(".local/share/Corvanta/corvanta_cert.pem"), row.cert);
        if (!row.key.isEmpty())
            home.writeFile(QStringLiteral(".local/share/Corvanta/corvanta_key.pem"), row.key);
        const int before = logLinesStartingWith(QStringLiteral("TLS: identità non utilizzabile (")).size();
        const TlsIdentity replaced = loadOrCreateTlsIdentity(dir());
        EXPECT_EQ(logLinesStartingWith(QStringLiteral("TLS: identità non utilizzabile (")).size(), before + 1);
        EXPECT_TRUE(logLines().last().endsWith(QLatin1String("), ne creo una nuova")));
        EXPECT_NE(replaced.fingerprint, original.fingerprint);
        EXPECT_NO_THROW(makeTlsContext(replaced));
        EXPECT_EQ(QString::fromUtf8(readBytes(certPath())), replaced.certificatePem);
    }
}

TEST(CertificateFingerprint, TextWithoutMarkersFails)
{
    for (const char *text : {"abc", "", "-----BEGIN CERTIFICATE-----\n", "AAAA\n-----END CERTIFICATE-----"}) {
        SCOPED_TRACE(text);
        try {
            certificateFingerprint(QString::fromLatin1(text));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(
                error.what(), "The given string does not have the correct begin/end markers expected in a PEM file.");
        }
    }
    // Blank lines and indentation around the Base64 lines do not change the value.
    EXPECT_EQ(certificateFingerprint(QStringLiteral("  -----BEGIN X-----\n\n YWJj \n-----END X-----\n")),
        QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}
