// The tests' OpenID Connect provider and the browser step of a sign-in.
#include "support/OidcServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ChildProgram.h"
#include "support/InteropServer.h"
#include "support/TestCertificates.h"

// Runs an OpenID Connect provider under node as a child process and plays the browser's part of a
// sign-in against it. The constructor writes certificates and a JSON configuration into a
// temporary folder, spawns the server and learns its two ports from one line of its output. The
// ports stay 0 when start-up does not get that far, so Started() comes before any other use.
// DiscoverClient goes through the HTTPS issuer, while the test controls and the refresh count go
// through Post to the plain HTTP port. The destructor ends the server by closing the pipe that is
// its standard input.
extern char** environ;

namespace zarvo::test {

namespace {

// An absolute path, because posix_spawn, unlike posix_spawnp, does not search PATH.
const char* kNode = "/usr/bin/node";

std::string Modules() {
    return ZARVO_NODE_MODULES;
}

}  // namespace

// Gives the first missing requirement as a message. The constructor asks the same question, so a
// server made in spite of a message is simply not started.
std::string OidcServer::Unavailable() {
    if (::access(kNode, X_OK) != 0) return "node is not installed (tools/install-deps.sh installs nodejs)";
    if (!std::filesystem::exists(Modules() + "/oidc-provider/lib/index.js"))
        return "oidc-provider is not installed in " + Modules() + " (the build's oidc_provider target installs it)";
    return {};
}

// Each early return leaves httpsPort_ at 0, which is what Started() tests.
OidcServer::OidcServer(int accessTokenTtl) {
    if (!Unavailable().empty()) return;
    TestAuthority authority("Zarvo Sign-in Test Authority");
    if (!authority.WriteCertificate(dir_.File("ca.pem")) ||
        !authority.IssueServer({"localhost", "127.0.0.1"}, dir_.File("cert.pem"), dir_.File("key.pem")))
        return;
    // The mail server's certificate comes from the same authority, the only one trusted.
    authority.IssueServer({"localhost", "127.0.0.1"}, dir_.File("smtp-cert.pem"), dir_.File("smtp-key.pem"));
    TrustOnlyAuthority(dir_.File("ca.pem"));
    // The JSON is put together without escaping, so no path or client constant may hold a quote or
    // a backslash. The first client is public (it has no secret) and native, which lets its
    // loopback redirect come back on whatever port the program listens on. The second has no
    // grants at all: it exists only to log in at the introspection endpoint.
    const std::string config =
        std::string("{\"cert\": \"") + dir_.File("cert.pem") + "\", \"key\": \"" + dir_.File("key.pem") +
        "\", \"accessTokenTtl\": " + std::to_string(accessTokenTtl) +
        ", \"clients\": [{\"client_id\": \"" + ClientId() +
        "\", \"application_type\": \"native\", \"token_endpoint_auth_method\": \"none\","
        " \"redirect_uris\": [\"http://127.0.0.1/\"], \"grant_types\": [\"authorization_code\", \"refresh_token\"],"
        " \"response_types\": [\"code\"]},"
        " {\"client_id\": \"" + IntrospectionClient() + "\", \"client_secret\": \"" + IntrospectionSecret() +
        "\", \"redirect_uris\": [], \"response_types\": [], \"grant_types\": []}]}";
    WriteFileBytes(dir_.File("config.json"), config);

    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 do not
    // carry the flag. If the server inherited the write end of its own input, closing input_ would
    // never give it an end of file.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {kNode, std::string(ZARVO_SOURCE_DIR) + "/tests/oauth/oidc_server.mjs",
                                     dir_.File("config.json")};
    // The pointers lead into the strings of argv, so that vector must stay alive and unchanged
    // until the spawn.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The environment is completed before any pointer into it is taken: a later push_back could
    // move the strings and leave cenv dangling.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ZARVO_NODE_MODULES=" + Modules());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Errors go to a file of their own, so that they cannot mix with the port line on standard
    // output.
    const std::string log = dir_.File("server.log");
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, kNode, &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the object's whole life; the destructor's close is the server's signal to end.
    input_ = in[1];
    if (pid_ > 0) {
        // Both ports, once both listen.
        const std::string line = ReadPipeLine(out[0], 30000);
        unsigned a = 0, b = 0;
        // The HTTPS port comes first: "40001 40002" gives httpsPort_ 40001 and httpPort_ 40002.
        // The range check comes before the casts, which would otherwise wrap 65537 to 1. An empty
        // or malformed line leaves both at 0.
        if (std::sscanf(line.c_str(), "%u %u", &a, &b) == 2 && a < 65536 && b < 65536) {
            httpsPort_ = static_cast<std::uint16_t>(a);
            httpPort_ = static_cast<std::uint16_t>(b);
        }
    }
    ::close(out[0]);
}

OidcServer::~OidcServer() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
        int status = 0;
        bool ended = false;
        // 100 polls 20 ms apart give the server about two seconds to end by itself before it is
        // killed. Either way it is reaped, so no zombie stays behind.
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // Done in the destructor's body, while dir_ and the ca.pem that the constructor had trusted
    // still exist.
    TrustOnlyAuthority("");
}

std::string OidcServer::Issuer() const {
    return "https://localhost:" + std::to_string(httpsPort_);
}

std::string OidcServer::IntrospectionUrl() const {
    // The introspecting client's name and secret travel as the user part of the address.
    return std::string("http://") + IntrospectionClient() + ":" + IntrospectionSecret() + "@127.0.0.1:" +
           std::to_string(httpPort_) + "/token/introspection";
}

// Sends one request without a body to the HTTP port; true only for a 200 answer. body may be null
// when just the status matters.
bool OidcServer::Post(const std::string& path, std::string* body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(httpPort_);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // "Connection: close" makes the server end the connection after its answer, and the receive
    // loop below relies on that to know where the answer stops.
    const std::string request = (path == "/test/counts" ? "GET " : "POST ") + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A short send counts as failure. MSG_NOSIGNAL turns a connection closed by the server into an
    // error instead of a SIGPIPE that would end the test.
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buf[4096];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t split = answer.find("\r\n\r\n");
    if (body) *body = split == std::string::npos ? std::string() : answer.substr(split + 4);
    return ok && answer.rfind("HTTP/1.1 200", 0) == 0;
}

bool OidcServer::ExpireAccessTokens() const {
    return Post("/test/expire", nullptr);
}

bool OidcServer::RevokeGrants() const {
    return Post("/test/revoke", nullptr);
}

// Takes the number after the first colon, so a body like {"n":3} gives 3. -1 means the count could
// not be had, as distinct from 0 refreshes.
int OidcServer::Refreshes() const {
    std::string body;
    if (!Post("/test/counts", &body)) return -1;
    const std::size_t at = body.find(':');
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 1);
}

pid_t OidcServer::StartBrowser(const std::string& url, const std::string& user, const std::vector<std::string>& changes) {
    // env sets the variable for this one node process only, so it accepts the test authority's
    // certificate while the test's own environment stays as it is.
    std::vector<std::string> args = {"/usr/bin/env", "NODE_EXTRA_CA_CERTS=" + Authority(), kNode,
                                     std::string(ZARVO_SOURCE_DIR) + "/tests/oauth/browser.mjs", url, user};
    args.insert(args.end(), changes.begin(), changes.end());
    ++browsers_;
    return StartProgram(args, dir_.File("browser" + std::to_string(browsers_) + ".out"),
                        dir_.File("browser" + std::to_string(browsers_) + ".err"));
}

// Reads the files of the browser started last, whatever pid is given, so one browser step must be
// finished before the next is started.
bool OidcServer::FinishBrowser(pid_t pid, std::string* printed) {
    const int code = FinishProgram(pid);
    *printed = ReadFileBytes(dir_.File("browser" + std::to_string(browsers_) + ".out")) +
               ReadFileBytes(dir_.File("browser" + std::to_string(browsers_) + ".err"));
    return code == 0;
}

bool OidcServer::DiscoverClient(TOAuthClient* client, std::string* why) const {
    TOAuthError e;
    if (!OAuthDiscover(Issuer(), client, &e)) {
        *why = OAuthErrorText(e);
        return false;
    }
    // Set after discovery, which fills in the same object.
    client->clientId = ClientId();
    client->scope = "openid offline_access";
    return true;
}

bool OidcServer::SignIn(const TOAuthClient& client, const std::string& user, TOAuthTokens* tokens, std::string* why) {
    pid_t browser = -1;
    std::string error, printed;
    // The callback only starts the browser and returns at once, so that OAuthSignIn can go on to
    // answer the redirect the browser will follow.
    const bool signedIn = OAuthSignIn(
        client, [&](const std::string& url) { browser = StartBrowser(url, user); }, [] { return false; }, tokens,
        &error);
    // The browser step is waited for either way: it must not outlive the test.
    const bool browsed = FinishBrowser(browser, &printed);
    *why = error + printed;
    // Both sides must succeed. *why is filled on success too, with the page the browser printed,
    // so it is no sign of failure.
    return signedIn && browsed;
}

}  // namespace zarvo::test
