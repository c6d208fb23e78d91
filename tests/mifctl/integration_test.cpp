// mifctl against the real daemon: every role's key, a key the daemon does
// not know, the exit codes, a displaced session, one shell session for many
// commands, the commands that end a session or the daemon, and files,
// pictures and sounds arriving on the appliance as they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <tomcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image.h"
#include "mifctl_process.h"
#include "png_maker.h"
#include "wav_maker.h"
#include "session/signing.h"
#include "support/daemon_harness.h"

namespace {

const char *const kRoles[] = {"service",           "testlab",
                              "developer",         "talven-developer",
                              "holmir-production", "kestravel-production",
                              "dunra-production"};

// A fresh RSA key that no role of the daemon has, as PKCS#1 PEM.
bool writeForeignKey(const std::string &path)
{
    if (signingSetup() != CRYPT_OK)
        return false;
    rsa_key key;
    if (rsa_make_key(nullptr, find_prng("sprng"), 256, 65537, &key) != CRYPT_OK)
        return false;
    std::vector<uint8_t> der(4096);
    unsigned long derLength = der.size();
    int rc = rsa_export(der.data(), &derLength, PK_PRIVATE, &key);
    rsa_free(&key);
    std::vector<uint8_t> text(8192);
    unsigned long textLength = text.size();
    if (rc != CRYPT_OK || base64_encode(der.data(), derLength, text.data(), &textLength) != CRYPT_OK)
        return false;
    std::ofstream out(path);
    out << "-----BEGIN RSA PRIVATE KEY-----\n";
    for (unsigned long i = 0; i < textLength; i += 64)
        out << std::string(reinterpret_cast<char *>(text.data()) + i, std::min(64UL, textLength - i)) << "\n";
    out << "-----END RSA PRIVATE KEY-----\n";
    return bool(out);
}

class MifctlDaemonTest : public ::testing::Test {
protected:
    TempRoot root;
    Daemon daemon;
    void SetUp() override { ASSERT_TRUE(daemon.start(root)); }
    void TearDown() override { daemon.signalAndWait(SIGKILL, 5000); }

    std::map<std::string, std::string> env() const { return daemonEnv(daemon.port()); }
};

TEST_F(MifctlDaemonTest, EveryRoleAuthenticates)
{
    for (const char *role : kRoles) {
        // MCH_CHAP signs the session's challenge a second time: the daemon
        // accepts it within the challenge's ten seconds.
        MifctlResult result = runMifctl({"-r", role, "MCH_CHAP"}, env());
        EXPECT_EQ(result.exitCode, 0) << role << ": " << result.err;
        EXPECT_EQ(result.out, "ACK\n") << role;
    }
    // The key file itself works the same, without a role name.
    MifctlResult byFile = runMifctl({"-k", devKeyDir() + "/testlab.pem", "MCH_CHAP"}, env());
    EXPECT_EQ(byFile.exitCode, 0) << byFile.err;
}

TEST_F(MifctlDaemonTest, AKeyOfNoRoleIsRefused)
{
    ScratchDir dir;
    // Named like a role's key, but not the one the daemon knows.
    ASSERT_TRUE(writeForeignKey(dir.file("service.pem")));
    ASSERT_EQ(chmod(dir.file("service.pem").c_str(), 0600), 0);  // a key open to others is refused before
    MifctlResult result = runMifctl({"-k", dir.file("service.pem"), "MCH_CHAP"}, env());
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("authentication refused"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(dir.file("service.pem") + " (meant for role service)"), std::string::npos)
        << result.err;
}

TEST_F(MifctlDaemonTest, ExitCodesTellTheOutcome)
{
    // The daemon answers this command with a NAK by design.
    MifctlResult nak = runMifctl({"-r", "testlab", "set-mcparams"}, env());
    EXPECT_EQ(nak.exitCode, 1);
    EXPECT_EQ(nak.err, "NAK: Command not implemented\n");
    EXPECT_EQ(nak.out, "");

    MifctlResult level = runMifctl({"-r", "service", "reset-mc"}, env());
    EXPECT_EQ(level.exitCode, 1);
    EXPECT_NE(level.err.find("NAK: No such command\n"), std::string::npos);
    EXPECT_NE(level.err.find("needs level 5; the service key has level 1"), std::string::npos) << level.err;

    EXPECT_EQ(runMifctl({"-r", "testlab", "set-heating", "warm"}, env()).exitCode, 2);
    EXPECT_EQ(runMifctl({"-r", "nobody", "MCH_CHAP"}, env()).exitCode, 2);

    MifctlResult refused =
        runMifctl({"-r", "testlab", "-p", std::to_string(freeLoopbackPort()), "MCH_CHAP"}, {{"MIF_KEY_DIR", devKeyDir()}});
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("connection refused"), std::string::npos) << refused.err;
}

size_t connectionsSeen(const Daemon &daemon)
{
    std::string console = daemon.errorOutput();
    size_t count = 0;
    for (size_t at = console.find("Incoming client connection"); at != std::string::npos;
         at = console.find("Incoming client connection", at + 1))
        count++;
    return count;
}

TEST_F(MifctlDaemonTest, AShellKeepsOneSessionUntilANewerClientDisplacesIt)
{
    // The harness's own readiness probe is one connection; let its line
    // reach the console before counting.
    for (int i = 0; i < 100 && connectionsSeen(daemon) == 0; i++)
        usleep(20000);
    const size_t before = connectionsSeen(daemon);
    ASSERT_EQ(before, 1u);
    MifctlProcess shell;
    ASSERT_TRUE(shell.start({"-r", "testlab", "shell"}, env()));
    ASSERT_TRUE(shell.write("MCH_CHAP\nset-mcparams\nMCH_CHAP\n"));
    ASSERT_TRUE(shell.waitForOutput("ACK\nACK\n", 10000));

    // A newer client: once it has its challenge, the shell's session is gone.
    Client newer;
    ASSERT_TRUE(newer.connect(daemon.port()));
    ASSERT_TRUE(newer.readChallenge());
    ASSERT_TRUE(shell.write("MCH_CHAP\n"));
    MifctlResult result = shell.finish();
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("NAK: Command not implemented"), std::string::npos);
    EXPECT_NE(result.err.find("daemon displaced us"), std::string::npos) << result.err;

    EXPECT_EQ(connectionsSeen(daemon) - before, 2u) << "the shell's three commands used one connection";
}

TEST_F(MifctlDaemonTest, ShutdownEndsTheDaemon)
{
    MifctlResult result = runMifctl({"-r", "testlab", "shutdown"}, env());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ACK\n");
    EXPECT_EQ(daemon.waitExit(10000), 0);
}

TEST_F(MifctlDaemonTest, CommandErrorEndsOnlyTheSession)
{
    MifctlResult result = runMifctl({"-r", "testlab", "CMD_ERROR"}, env());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("CMD_ERROR has no answer; the daemon ended the session"), std::string::npos)
        << result.err;
    EXPECT_EQ(runMifctl({"-r", "testlab", "MCH_CHAP"}, env()).out, "ACK\n");
}

TEST_F(MifctlDaemonTest, UploadedLogsArriveByteForByte)
{
    root.write("/mnt/rwfs/data/tech_box/Events.log", "old\n");
    root.write("/mnt/rwfs/data/tech_box/Matrix.log", "old\n");
    root.write("/mnt/rwfs/data/system_config/qxip", "");
    ScratchDir dir;
    // A colon early in the file must not be taken for a rotation number.
    std::string log = "0x0000000000000001;RE;MCH_INSTALL_DATA,ACK,RCPK:1.0\n";
    for (int i = 0; i < 3000; i++)
        log += std::to_string(i) + ";EV;" + char('A' + i % 26) + "\n";
    dir.write("events.txt", log);

    MifctlResult events = runMifctl({"-r", "service", "set-log", "events", dir.file("events.txt")}, env());
    EXPECT_EQ(events.exitCode, 0) << events.err;
    EXPECT_EQ(events.out, "ACK\n");
    EXPECT_EQ(root.read("/mnt/rwfs/data/tech_box/Events.log"), log);

    EXPECT_EQ(runMifctl({"-r", "service", "set-log", "events", dir.file("events.txt"), "--index", "2"}, env()).exitCode,
              0);
    EXPECT_EQ(root.read("/mnt/rwfs/data/tech_box/Events.log.2"), log);
    EXPECT_EQ(runMifctl({"-r", "service", "set-log", "matrix", dir.file("events.txt")}, env()).exitCode, 0);
    EXPECT_EQ(root.read("/mnt/rwfs/data/tech_box/Matrix.log"), log);

    EXPECT_EQ(runMifctl({"-r", "testlab", "set-ipaddr", "192.0.2.7"}, env()).exitCode, 0);
    EXPECT_EQ(root.read("/mnt/rwfs/data/system_config/qxip"), "192.0.2.7\n");
}

// Every byte value, in lines longer than one transfer chunk altogether: a
// log comes down as the appliance keeps it.
std::string logOfEveryByte(int lines)
{
    std::string log;
    for (int i = 0; i < lines; i++) {
        log += std::to_string(i) + ";EV;";
        for (int k = 0; k < 64; k++)
            log += char((i * 7 + k) % 256);
        log += "\n";
    }
    return log;
}

TEST_F(MifctlDaemonTest, DownloadedLogsArriveByteForByte)
{
    const std::string events = logOfEveryByte(2500);
    const std::string rotated = logOfEveryByte(3) + "rotated\n";
    root.write("/mnt/rwfs/data/tech_box/Events.log", events);
    root.write("/mnt/rwfs/data/tech_box/Events.log.2", rotated);
    root.write("/mnt/rwfs/data/tech_box/OperationalData.log", "1;BB;operational\n");
    root.write("/mnt/rwfs/data/tech_box/ErrorEvents.log", "");
    ScratchDir dir;

    // By default into a file named after the log, in the working directory.
    MifctlResult named = runMifctl({"-r", "testlab", "get-log", "events"}, env(), "", dir.path);
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.out, "");
    EXPECT_TRUE(dir.read("Events.log") == events) << "Events.log differs, " << dir.read("Events.log").size() << " of "
                                                  << events.size() << " bytes";
    MifctlResult copy = runMifctl({"-r", "testlab", "get-log", "events", "--rotated", "2"}, env(), "", dir.path);
    EXPECT_EQ(copy.exitCode, 0) << copy.err;
    EXPECT_EQ(dir.read("Events.log.2"), rotated);
    MifctlResult other = runMifctl({"-r", "testlab", "get-log", "operational", "-o", dir.file("bb.txt")}, env());
    EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_EQ(dir.read("bb.txt"), "1;BB;operational\n");

    MifctlResult piped = runMifctl({"-r", "testlab", "get-log", "events", "-o", "-"}, env());
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(piped.out == events) << piped.out.size() << " of " << events.size() << " bytes";
    EXPECT_EQ(piped.err, "mifctl: wrote " + std::to_string(events.size()) + " bytes to standard output\n")
        << "messages stay off the log on standard output";

    // A log that is missing or empty has nothing to send: a NAK, and a file
    // of the same name already there is left as it was.
    dir.write("RepaEvents.log", "mine\n");
    MifctlResult missing = runMifctl({"-r", "testlab", "get-log", "repaevents"}, env(), "", dir.path);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "NAK: No data to send\n");
    EXPECT_EQ(dir.read("RepaEvents.log"), "mine\n");
    MifctlResult empty = runMifctl({"-r", "testlab", "get-log", "errors"}, env(), "", dir.path);
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.err, "NAK: No data to send\n");
    EXPECT_FALSE(dir.exists("ErrorEvents.log"));

    // Nothing but the finished downloads is left behind.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Events.log", "Events.log.2", "RepaEvents.log", "bb.txt"}));
}

TEST_F(MifctlDaemonTest, AnUploadedLogComesBackUnchanged)
{
    ScratchDir dir;
    // A colon in the first line must not be taken for a copy number.
    const std::string log = "0x00000000000000FF;RE;MCH_SET_SERIAL,ACK,QX:12345678901234560\n" + logOfEveryByte(1200);
    dir.write("log.txt", log);
    auto roundTrip = [&](const std::string &role, std::vector<std::string> set, std::vector<std::string> get) {
        set.insert(set.begin(), {"-r", role, "set-log"});
        MifctlResult sent = runMifctl(set, env());
        EXPECT_EQ(sent.exitCode, 0) << sent.err;
        get.insert(get.begin(), {"-r", role, "get-log"});
        get.insert(get.end(), {"-o", "-"});
        MifctlResult back = runMifctl(get, env());
        EXPECT_EQ(back.exitCode, 0) << back.err;
        return back.out;
    };
    EXPECT_TRUE(roundTrip("testlab", {"events", dir.file("log.txt")}, {"events"}) == log);
    EXPECT_TRUE(roundTrip("service", {"errors", dir.file("log.txt")}, {"errors"}) == log);
    EXPECT_TRUE(roundTrip("testlab", {"matrix", dir.file("log.txt")}, {"matrix"}) == log);

    // A rotated copy goes to its own file and comes back as itself.
    dir.write("old.txt", "1;EV;older\n");
    EXPECT_EQ(roundTrip("testlab", {"events", dir.file("old.txt"), "--index", "3"}, {"events", "--rotated", "3"}),
              "1;EV;older\n");
    EXPECT_EQ(roundTrip("testlab", {"bb", dir.file("old.txt"), "--index", "99"}, {"bb", "--rotated", "99"}),
              "1;EV;older\n");
    EXPECT_EQ(root.read("/mnt/rwfs/data/tech_box/OperationalData.log.99"), "1;EV;older\n");
    EXPECT_TRUE(root.read("/mnt/rwfs/data/tech_box/Events.log") == log) << "the log itself is untouched";

    // Three-digit copies, the highest set-log writes, come back too.
    EXPECT_EQ(roundTrip("testlab", {"events", dir.file("old.txt"), "--index", "999"}, {"events", "--rotated", "999"}),
              "1;EV;older\n");
    EXPECT_EQ(root.read("/mnt/rwfs/data/tech_box/Events.log.999"), "1;EV;older\n");
    EXPECT_EQ(runMifctl({"-r", "testlab", "get-log", "events", "--rotated", "1000"}, env()).exitCode, 2);
}

TEST_F(MifctlDaemonTest, APngReachesTheFramebufferAsItsRawFrame)
{
    root.write("/dev/fb", "");
    ScratchDir dir;
    std::vector<uint8_t> rgb(size_t(DISPLAY_WIDTH) * DISPLAY_HEIGHT * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = uint8_t(i / 3 % 251);
    dir.write("picture.png", makePng(DISPLAY_WIDTH, DISPLAY_HEIGHT, PNG_FORMAT_RGB, rgb));

    MifctlResult shown = runMifctl({"-r", "testlab", "display-img", dir.file("picture.png")}, env());
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    const std::string frame = root.read("/dev/fb");
    ASSERT_EQ(frame.size(), size_t(DISPLAY_FRAME_SIZE));
    for (size_t pixel = 0; pixel < size_t(DISPLAY_WIDTH) * DISPLAY_HEIGHT; pixel += 997) {
        const uint8_t value = uint8_t(pixel % 251);
        EXPECT_EQ(uint8_t(frame[pixel * 4]), value) << pixel;      // blue
        EXPECT_EQ(uint8_t(frame[pixel * 4 + 2]), value) << pixel;  // red
        EXPECT_EQ(uint8_t(frame[pixel * 4 + 3]), 0xFF);
    }

    // Sent unchanged by the daemon's name, the PNG is refused by the daemon.
    MifctlResult raw = runMifctl({"-r", "testlab", "MCH_DISPLAY_IMG", dir.file("picture.png")}, env());
    EXPECT_EQ(raw.exitCode, 1);
    EXPECT_EQ(raw.err, "NAK: Wrong image size!\n");
}

TEST_F(MifctlDaemonTest, AWavIsPlayedAndAWrongRateRefused)
{
    root.write("/dev/dsp", "");  // the simulated audio device collects the samples
    ScratchDir dir;
    std::vector<uint8_t> samples(4000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = uint8_t(i * 13);
    WavShape shape;
    shape.listChunk = true;
    dir.write("tone.wav", makeWav(shape, samples));
    MifctlResult played = runMifctl({"-r", "testlab", "play-snd", dir.file("tone.wav")}, env());
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_EQ(root.read("/dev/dsp"), std::string(samples.begin(), samples.end()));

    WavShape cd;
    cd.rate = 44100;
    dir.write("cd.wav", makeWav(cd, samples));
    MifctlResult refused = runMifctl({"-r", "testlab", "play-snd", dir.file("cd.wav")}, env());
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("44100 Hz"), std::string::npos) << refused.err;
}

} // namespace
