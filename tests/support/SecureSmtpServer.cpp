// Starting the secure-sending interop server with its test certificates.
#include "SecureSmtpServer.h"

#include "net/Tls.h"
#include "support/TestCertificates.h"

namespace zarvo::test {

namespace {

// Runs the secure SMTP sink script with certificates made for the test and reads back its records.
// The constructor issues the certificates, sets the trusted authority and hands the script a
// temporary folder; the readers then look there for files named by message number, counted from 0.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

}  // namespace

// Returns early, with server_ left empty, when a certificate cannot be made.
SecureSmtpServer::SecureSmtpServer(const SecureServerOptions& o) {
    TestAuthority trusted("Zarvo Test Authority"), stranger("Unknown Test Authority");
    const std::string ca = dir_.File("ca.pem"), cert = dir_.File("server.pem"), key = dir_.File("server.key");
    if (!trusted.WriteCertificate(ca)) return;
    // The client is told to trust only the first authority, so a certificate from the stranger has
    // an issuer it does not know.
    const TestAuthority& issuer = o.untrustedIssuer ? stranger : trusted;
    if (!issuer.IssueServer(o.certNames, cert, key, o.validFrom, o.validTo)) return;
    TrustOnlyAuthority(ca);
    std::vector<std::string> args = {dir_.Path(), "--mode", o.mode, "--cert", cert, "--key", key};
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
    if (o.noPlain) args.push_back("--no-plain");
    if (o.refuseEhlo) args.push_back("--refuse-ehlo");
    if (!o.inject.empty()) args.insert(args.end(), {"--inject", o.inject});
    if (!o.refusal.empty()) args.insert(args.end(), {"--refusal", o.refusal});
    server_ = std::make_unique<InteropServer>("tests/interop/smtp_secure_sink.py", args);
}

SecureSmtpServer::~SecureSmtpServer() {
    // Ended by hand so that the server is gone before the trust changes and before its folder is
    // destroyed.
    server_.reset();
    TrustOnlyAuthority("");
}

std::vector<std::string> SecureSmtpServer::Logins() const {
    // No file means that no login was recorded, which is an ordinary result.
    return FileExists(dir_.File("logins")) ? Lines(ReadFileBytes(dir_.File("logins"))) : std::vector<std::string>{};
}

std::vector<std::pair<std::string, std::string>> SecureSmtpServer::Info(int n) const {
    std::vector<std::pair<std::string, std::string>> info;
    for (const std::string& line : Lines(ReadFileBytes(dir_.File(std::to_string(n) + ".info")))) {
        // Splits at the first tab only; later tabs stay in the value, and a line without one is a
        // name with an empty value.
        std::size_t tab = line.find('\t');
        info.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    return info;
}

std::string SecureSmtpServer::Body(int n) const {
    return ReadFileBytes(dir_.File(std::to_string(n) + ".body"));
}

std::string SecureSmtpServer::File(int n, const std::string& kind) const {
    return dir_.File(std::to_string(n) + "." + kind);
}

// Stops at the first gap: 0.info, 1.info and 3.info give 2.
int SecureSmtpServer::MessageCount() const {
    int n = 0;
    while (FileExists(dir_.File(std::to_string(n) + ".info"))) ++n;
    return n;
}

// The first match wins. The fallback text keeps an absent field distinct from an empty one.
std::string InfoField(const std::vector<std::pair<std::string, std::string>>& info, const std::string& name) {
    for (const auto& [k, v] : info)
        if (k == name) return v;
    return "(missing)";
}

}  // namespace zarvo::test
