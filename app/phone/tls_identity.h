#pragma once

#include <QString>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace corvanta {

// The computer's certificate and key, kept as the exact PEM texts of their files.
struct TlsIdentity {
    QString certificatePem;
    QString privateKeyPem; // PKCS#1
    QString fingerprint; // SHA-256 of the certificate's DER, lower-case hex
};

using TlsContext = std::shared_ptr<SSL_CTX>;

inline constexpr const char *kCertificateFileName = "corvanta_cert.pem";
inline constexpr const char *kPrivateKeyFileName = "corvanta_key.pem";
// The TLS 1.2 suites offered: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
inline constexpr const char *kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// Throws std::runtime_error when the text is not one PEM block.
QString certificateFingerprint(const QString &pem);

// A fresh self-signed identity (RSA 2048, ten years of 365 days).
TlsIdentity createTlsIdentity();

// The server context (TLS 1.2 with forward-secret suites only, and 1.3) shared by both
// TLS listeners. Throws
// std::runtime_error with OpenSSL's reason when the PEM texts are unusable or the
// key does not belong to the certificate.
TlsContext makeTlsContext(const TlsIdentity &identity);

// Reads both PEM files when present and usable; otherwise (a file missing, or the
// pair unusable, which is logged) creates a new identity and writes both files.
TlsIdentity loadOrCreateTlsIdentity(const QString &dataDir);

} // namespace corvanta
