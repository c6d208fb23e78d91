// Connecting, authenticating and moving frames.
#include "connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "session/command_list.h"
#include "session/signing.h"
#include "session/socket_io.h"
#include "session/wire.h"

#ifndef MIFCTL_DEV_KEY_DIR
#define MIFCTL_DEV_KEY_DIR "keys/dev"
#endif
#ifndef MIFCTL_BUILD_BIN_DIR
#define MIFCTL_BUILD_BIN_DIR ""
#endif
#ifndef MIFCTL_INSTALLED_KEY_DIR
#define MIFCTL_INSTALLED_KEY_DIR "../share/mif-tools/dev-keys"
#endif

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

// -------------------------------------------------------------------- keys

// Set once, when the embedding module loads, before any session.
static std::string gEmbeddedKeyDir;

void setEmbeddedKeyDirectory(const std::string &dir)
{
    gEmbeddedKeyDir = dir;
}

// The development keys of this program (or of the module embedding this
// library), whatever MIF_KEY_DIR says.
static std::string ownDevelopmentKeyDirectory()
{
    if (!gEmbeddedKeyDir.empty())
        return gEmbeddedKeyDir;
    return developmentKeyDir(MIFCTL_BUILD_BIN_DIR, MIFCTL_DEV_KEY_DIR, MIFCTL_INSTALLED_KEY_DIR);
}

std::string developmentKeyDirectory()
{
    const char *dir = getenv("MIF_KEY_DIR");
    if (dir && *dir)
        return dir;
    return ownDevelopmentKeyDirectory();
}

const RoleRow kRoleRows[] = {
    {"service", "Service Software Authentication", 1},
    {"testlab", "Test Lab Authentication", 5},
    {"developer", "Developer Authentication", 5},
    {"talven-developer", "TALVEN Developer Authentication", 5},
    {"holmir-production", "HOLMIR Production Authentication", 5},
    {"kestravel-production", "KESTRAVEL Production Authentication", 5},
    {"dunra-production", "DUNRA Production Authentication", 5},
};
const int kRoleRowCount = int(sizeof kRoleRows / sizeof kRoleRows[0]);

int32_t roleLevel(const std::string &role)
{
    for (const RoleRow &row : kRoleRows)
        if (role == row.role)
            return row.level;
    return -1;
}

static std::string roleList()
{
    std::string text;
    for (int i = 0; i < kRoleRowCount; i++)
        text += (i ? ", " : "") + std::string(kRoleRows[i].role);
    return text;
}

bool resolveKey(const std::string &keyFile, const std::string &role, KeyChoice *key, std::string *error)
{
    if (!keyFile.empty()) {
        key->path = keyFile;
        // A key file named after a role (keys/dev/service.pem) is taken to be
        // that role's, so that messages and hints can name it.
        std::string base = keyFile.substr(keyFile.rfind('/') + 1);
        if (base.size() > 4 && base.compare(base.size() - 4, 4, ".pem") == 0)
            base.resize(base.size() - 4);
        key->role = roleLevel(base) >= 0 ? base : "";
    } else if (!role.empty()) {
        if (roleLevel(role) < 0) {
            *error = "unknown role \"" + role + "\"; roles are " + roleList();
            return false;
        }
        key->path = developmentKeyDirectory() + "/" + role + ".pem";
        key->role = role;
    } else {
        *error = "no key: give -k FILE (or MIF_KEY) or -r ROLE (or MIF_ROLE); roles are " + roleList();
        return false;
    }
    if (!checkPrivateKeyFile(key->path, error)) {
        if (keyFile.empty() && access(key->path.c_str(), R_OK) != 0)
            *error += " (-r takes the development keys: install mif-dev-keys, or set MIF_KEY_DIR to a key directory)";
        return false;
    }
    return true;
}

// What a file that is no private key is, by its first bytes.
static std::string whatTheFileIs(const std::string &path)
{
    unsigned char head[64] = {};
    size_t got = 0;
    if (FILE *file = fopen(path.c_str(), "rbe")) {
        got = fread(head, 1, sizeof head, file);
        fclose(file);
    }
    const std::string text(reinterpret_cast<const char *>(head), got);
    if (got >= 4 && memcmp(head, "\x89PNG", 4) == 0)
        return "a PNG picture";
    if (got >= 2 && head[0] == 0x30 && head[1] == 0x82)
        return "a key in binary DER form (the roles' .der files are their public keys)";
    if (text.find("-----BEGIN PUBLIC KEY") != std::string::npos ||
        text.find("-----BEGIN RSA PUBLIC KEY") != std::string::npos)
        return "a public key";
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos)
        return "an encrypted private key, which mifctl cannot use";
    if (got == 0)
        return "empty";
    return "no PEM private key";
}

// The development keys are published with the source tree, and a checkout
// gives them the modes git knows (0644), as their package does: their mode
// proves nothing.
static bool sameDirectory(const char *a, const char *b)
{
    char *ra = realpath(a, nullptr);
    char *rb = realpath(b, nullptr);
    const bool same = ra && rb && strcmp(ra, rb) == 0;
    free(ra);
    free(rb);
    return same;
}

// Both places count, whichever this program would pick by itself: a client
// embedded in another process (the Python package) is not run from the
// build tree, yet takes the source tree's keys.
static bool inDevelopmentKeyDir(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return sameDirectory(dir.c_str(), MIFCTL_DEV_KEY_DIR) ||
           sameDirectory(dir.c_str(), ownDevelopmentKeyDirectory().c_str());
}

bool checkPrivateKeyFile(const std::string &path, std::string *error)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
        *error = "cannot read key " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "key " + path + " is not a regular file";
        return false;
    }
    SigningKey key;
    int rc = signingSetup();
    if (rc == CRYPT_OK)
        rc = loadSigningKeyFile(&key, path.c_str());
    if (rc != CRYPT_OK) {
        *error = "key " + path + " is not a private key: it is " + whatTheFileIs(path) +
                 "; give the role's private key (PKCS#8 or RSA PEM, e.g. keys/dev/testlab.pem)";
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) && !inDevelopmentKeyDir(path)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        *error = "key " + path + " is open to group or others (mode " + mode +
                 "); a private key must be its owner's alone: chmod 600 " + path;
        return false;
    }
    return true;
}

static std::string describeKey(const KeyChoice &key)
{
    return key.path + (key.role.empty() ? " (a key of no known role)" : " (meant for role " + key.role + ")");
}

// ----------------------------------------------------------------- answers

std::string answerText(const Answer &answer)
{
    const char *text = reinterpret_cast<const char *>(answer.payload.data());
    std::string result(text, strnlen(text, answer.payload.size()));
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

bool answerIsNak(const Answer &answer)
{
    return answer.payload.size() >= 4 && memcmp(answer.payload.data(), "NAK:", 4) == 0;
}

// --------------------------------------------------------------- transfers

static const char kDisplaced[] =
    "daemon displaced us: it closed the connection (a newer client connected, or the daemon stopped)";

static std::string timeoutText(int timeoutMs)
{
    return "no answer from the daemon within " + std::to_string((timeoutMs + 999) / 1000) + " s";
}

static std::string transferFailure(int timeoutMs)
{
    if (errno == ETIMEDOUT)
        return timeoutText(timeoutMs);
    if (errno == EPIPE || errno == ECONNRESET || errno == 0)
        return kDisplaced;
    return std::string("connection failed: ") + strerror(errno);
}

int32_t takeTag(Session &session)
{
    int32_t tag = session.nextTag++;
    // The challenge comes under tag 42; never use it for a request, so that a
    // stray challenge frame can never pass for an answer.
    if (tag == 42)
        tag = session.nextTag++;
    if (session.nextTag <= 0)
        session.nextTag = 1;
    return tag;
}

bool sendBytes(Session &session, const void *data, size_t length, std::string *error)
{
    if (length == 0)
        return true;
    errno = 0;
    ssize_t sent = socket_send(session.socket.get(), data, length, 0, session.timeoutMs);
    if (sent != ssize_t(length)) {
        *error = transferFailure(session.timeoutMs);
        return false;
    }
    return true;
}

bool sendHeader(Session &session, int32_t index, int32_t tag, uint32_t length, std::string *error)
{
    uint8_t header[FRAME_HEADER_SIZE];
    encodeFrameHeader(header, index, tag, length);
    return sendBytes(session, header, sizeof header, error);
}

long receiveSome(Session &session, void *buffer, size_t length, std::string *error)
{
    const int fd = session.socket.get();
    // During a download the bytes are usually there already: take them
    // before asking poll, which would only say so.
    ssize_t ready = recv(fd, buffer, length, MSG_DONTWAIT);
    if (ready > 0)
        return long(ready);
    if (ready == 0) {
        errno = 0;
        *error = transferFailure(session.timeoutMs);
        return -1;
    }
    const int64_t deadline = monotonicMs() + session.timeoutMs;
    for (;;) {
        int64_t remaining = deadline - monotonicMs();
        if (remaining < 0)
            remaining = 0;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, int(remaining));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            *error = timeoutText(session.timeoutMs);
            return -1;
        }
        ssize_t got = ready < 0 ? -1 : recv(fd, buffer, length, 0);
        if (got > 0)
            return long(got);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got == 0)
            errno = 0;
        *error = transferFailure(session.timeoutMs);
        return -1;
    }
}

bool receiveExact(Session &session, void *buffer, size_t length, std::string *error)
{
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        long got = receiveSome(session, bytes + done, length - done, error);
        if (got < 0)
            return false;
        done += size_t(got);
    }
    return true;
}

bool receiveHeader(Session &session, int timeoutMs, int32_t *index, int32_t *tag, uint32_t *length,
                   std::string *error)
{
    uint8_t header[FRAME_HEADER_SIZE];
    int saved = session.timeoutMs;
    session.timeoutMs = timeoutMs;
    bool ok = receiveExact(session, header, sizeof header, error);
    session.timeoutMs = saved;
    if (ok)
        decodeFrameHeader(header, index, tag, length);
    return ok;
}

bool checkAnswerHeader(int32_t requestIndex, int32_t requestTag, int32_t index, int32_t tag, std::string *error)
{
    if (tag != requestTag) {
        *error = "protocol error: the answer carries tag " + std::to_string(tag) + ", the request had " +
                 std::to_string(requestTag);
        return false;
    }
    if (index != requestIndex && index != CMD_ERROR) {
        *error = "protocol error: the answer to command " + std::to_string(requestIndex) + " came as command " +
                 std::to_string(index);
        return false;
    }
    return true;
}

// Plain answers are texts, or the machine-state log, which holds at most
// 65,535 entries of 255 characters: anything far larger is not an answer.
enum { MAX_PLAIN_ANSWER = 32 * 1024 * 1024 };

bool receiveAnswer(Session &session, int32_t requestIndex, int32_t requestTag, Answer *answer,
                          std::string *error)
{
    uint32_t length = 0;
    if (!receiveHeader(session, session.timeoutMs, &answer->index, &answer->tag, &length, error))
        return false;
    if (!checkAnswerHeader(requestIndex, requestTag, answer->index, answer->tag, error))
        return false;
    if (length > MAX_PLAIN_ANSWER) {
        *error = "protocol error: an answer of " + std::to_string(length) + " bytes";
        return false;
    }
    answer->payload.assign(length, 0);
    return receiveExact(session, answer->payload.data(), length, error);
}

int printAnswer(const Session &session, int32_t requestIndex, const Answer &answer)
{
    const std::string text = answerText(answer);
    if (!answerIsNak(answer)) {
        printf("%s\n", text.c_str());
        fflush(stdout);
        return EXIT_ANSWER_OK;
    }
    fprintf(stderr, "%s\n", text.c_str());
    // The daemon refuses a command above the client's level as if it did
    // not exist; say what is really going on.
    if (answer.index == CMD_ERROR && text == "NAK: No such command" && requestIndex > MCH_CHAP &&
        requestIndex < CATALOG_COMMAND_COUNT) {
        const CommandRow &row = kCommandRows[requestIndex];
        const int32_t level = roleLevel(session.key.role);
        if (level >= 0 && level < row.level)
            fprintf(stderr, "mifctl: %s needs level %d; the %s key has level %d\n", row.name, row.level,
                    session.key.role.c_str(), level);
        else if (level < 0)
            fprintf(stderr, "mifctl: %s needs level %d; the daemon refused it at this key's level\n", row.name,
                    row.level);
    }
    return EXIT_ANSWER_NAK;
}

bool request(Session &session, int32_t index, const std::string &payload, bool hasPayload, Answer *answer,
             std::string *error)
{
    const int32_t tag = takeTag(session);
    const uint32_t length = hasPayload ? uint32_t(payload.size() + 1) : 0;
    if (!sendHeader(session, index, tag, length, error) || !sendBytes(session, payload.c_str(), length, error))
        return false;
    return receiveAnswer(session, index, tag, answer, error);
}

bool sessionClosedByPeer(Session &session, int waitMs)
{
    pollfd p{session.socket.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    char byte;
    ssize_t got = recv(session.socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
}

bool waitForClose(Session &session, int timeoutMs)
{
    const int64_t deadline = monotonicMs() + timeoutMs;
    char buffer[256];
    for (;;) {
        int64_t remaining = deadline - monotonicMs();
        if (remaining <= 0)
            return false;
        pollfd p{session.socket.get(), POLLIN, 0};
        int ready = poll(&p, 1, int(remaining));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t got = recv(session.socket.get(), buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// ------------------------------------------------------------- connecting

static int connectTo(const Endpoint &endpoint, int timeoutMs, std::string *error)
{
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the daemon listens on IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        *error = "host unknown: " + endpoint.host + (rc == EAI_NONAME || rc == EAI_NODATA ? "" : std::string(" (") + gai_strerror(rc) + ")");
        return -1;
    }
    sockaddr_in address = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);

    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        *error = std::string("cannot create a socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
        *error = errno == ECONNREFUSED ? "connection refused by " + where + " (is mifd running there?)"
                                       : "cannot connect to " + where + ": " + strerror(errno);
        return -1;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        *error = "no answer from " + where + " within " + std::to_string((timeoutMs + 999) / 1000) + " s";
        return -1;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (ready < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) < 0)
        failure = errno;
    if (failure) {
        *error = failure == ECONNREFUSED ? "connection refused by " + where + " (is mifd running there?)"
                                         : "cannot connect to " + where + ": " + strerror(failure);
        return -1;
    }
    // Requests are small and answered one at a time: send them at once.
    int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd.release();
}

// The signature of the session's challenge with the session's key.
static bool signSessionChallenge(const Session &session, std::vector<uint8_t> *signature, std::string *error)
{
    SigningKey key;
    int rc = signingSetup();
    if (rc == CRYPT_OK)
        rc = loadSigningKeyFile(&key, session.key.path.c_str());
    uint8_t buffer[1024];
    uint32_t length = sizeof buffer;
    if (rc == CRYPT_OK)
        rc = signChallenge(&key, session.challenge.data(), uint32_t(session.challenge.size()), buffer, &length);
    if (rc != CRYPT_OK) {
        *error = "cannot sign with " + describeKey(session.key) + ": " + error_to_string(rc);
        return false;
    }
    signature->assign(buffer, buffer + length);
    return true;
}

static bool signAndSend(Session &session, Answer *answer, std::string *error)
{
    std::vector<uint8_t> signature;
    if (!signSessionChallenge(session, &signature, error))
        return false;
    const int32_t tag = takeTag(session);
    if (!sendHeader(session, MCH_CHAP, tag, uint32_t(signature.size()), error) ||
        !sendBytes(session, signature.data(), signature.size(), error))
        return false;
    return receiveAnswer(session, MCH_CHAP, tag, answer, error);
}

bool openSession(const Endpoint &endpoint, const KeyChoice &key, int timeoutMs, Session *session, std::string *error)
{
    *session = Session{};
    session->endpoint = endpoint;
    session->key = key;
    session->timeoutMs = timeoutMs;
    session->socket.reset(connectTo(endpoint, timeoutMs, error));
    if (session->socket.get() < 0)
        return false;

    int32_t index = 0, tag = 0;
    uint32_t length = 0;
    if (!receiveHeader(*session, timeoutMs, &index, &tag, &length, error)) {
        *error = "waiting for the challenge: " + *error;
        session->socket.reset();
        return false;
    }
    if (index != MCH_CHAP || tag != 42 || length != 256) {
        *error = "protocol error: expected the 256-byte challenge, got command " + std::to_string(index) +
                 " with " + std::to_string(length) + " bytes";
        session->socket.reset();
        return false;
    }
    session->challenge.assign(length, 0);
    Answer answer;
    if (!receiveExact(*session, session->challenge.data(), length, error) || !signAndSend(*session, &answer, error)) {
        session->socket.reset();
        return false;
    }
    if (answerText(answer) != "ACK") {
        *error = "authentication refused: the daemon did not accept " + describeKey(key) + " (it answered \"" +
                 answerText(answer) + "\")";
        session->socket.reset();
        return false;
    }
    return true;
}

bool reauthenticate(Session &session, Answer *answer, std::string *error)
{
    return signAndSend(session, answer, error);
}
