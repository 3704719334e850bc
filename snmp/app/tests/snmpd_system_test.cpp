// The bridge under Debian's snmpd, driven by snmpwalk, snmpget and snmpset:
// an agent of its own on a free loopback port with its own configuration,
// persistent directories and log under the test's root, started as the run
// starts it (sim/snmpd/snmpd-unit).
#include "bridge_rig.h"
#include "free_port.h"
#include "rigproc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string P = ".1.3.6.1.4.1.57321.3.65";
const std::string kUptime = ".1.3.6.1.2.1.1.3.0";

struct run_result {
    int status = -1;
    std::string out; // standard output and error
};

// In a forked child: the extra environment variables, then the program in
// the child's place.
[[noreturn]] void exec_in_child(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    for (const auto &e : env)
        ::putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// A program in the background, its standard streams on /dev/null; with a
// `parent`, it ends with that process.
pid_t start_quiet(const std::vector<std::string> &args, const std::vector<std::string> &env, pid_t parent = 0)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (parent > 0)
            rigproc::die_with_parent(parent);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        exec_in_child(args, env);
    }
    return pid;
}

// Runs a program with extra environment variables; its own timeouts bound it.
run_result run(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        exec_in_child(args, env);
    }
    ::close(fds[1]);
    run_result r;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
        r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Snmpd : public testing::Test {
protected:
    void SetUp() override
    {
        if (!rigproc::on_path("snmpd") || !rigproc::on_path("snmpget"))
            GTEST_SKIP() << "snmpd or the snmp clients are not installed (scripts/install-deps adds them)";
        std::filesystem::create_directories(root_.dir() + "/snmpd");
        std::filesystem::create_directories(root_.dir() + "/client");
        // The bridge's own reply time: a server here hangs, and snmpd serves
        // nothing while the bridge waits for it.
        ::setenv("KD_SNMP_REPLY_MS", "800", 1);
        for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt)
            start_agent();
        if (pid_ < 0)
            GTEST_SKIP() << "snmpd did not start on loopback; its log:\n" << log();
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // On a free port, or (again: as systemd restarts it) on the port it had.
    void start_agent(bool same_port = false)
    {
        if (!same_port)
            port_ = kdtest::free_port(SOCK_DGRAM);
        const std::string conf = root_.dir() + "/snmpd.conf";
        std::ofstream(conf) << "agentAddress udp:127.0.0.1:" << port_ << "\n"
                            << "rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n"
                            << "pass_persist " << P << " " << SNMPBRIDGE_PATH << "\n";
        const std::vector<std::string> args{SNMPD_UNIT_PATH, conf, root_.dir() + "/snmpd.log"};
        // KD_ROOT (set by the test root) and MIBDIRS reach the bridge through
        // snmpd's environment.
        const std::vector<std::string> env{"MIBS=", "MIBDIRS=" + root_.dir() + "/usr/local/share/mibs",
                                           "SNMP_PERSISTENT_DIR=" + root_.dir() + "/snmpd"};
        pid_ = start_quiet(args, env, ::getpid());
        // Ready once it answers; gone when it exits (a port taken meanwhile).
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                break;
            if (client("snmpget", {kUptime}, 1).status == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // How long a client waits for an answer: long enough for a loaded machine.
    static constexpr int kClientWait = 60;

    run_result client(const std::string &program, const std::vector<std::string> &rest, int timeout = kClientWait,
                      const char *community = "public")
    {
        std::vector<std::string> args{program,
                                      "-v2c",
                                      "-c",
                                      community,
                                      "-On",
                                      "-t",
                                      std::to_string(timeout),
                                      "-r",
                                      "0",
                                      "127.0.0.1:" + std::to_string(port_)};
        args.insert(args.end(), rest.begin(), rest.end());
        return run(args, {"MIBS=", "SNMP_PERSISTENT_DIR=" + root_.dir() + "/client"});
    }
    std::string get(const std::string &oid) { return client("snmpget", {oid}).out; }
    std::string set(const std::string &oid, const char *type, const std::string &value)
    {
        return client("snmpset", {oid, type, value}, kClientWait, "private").out;
    }
    std::string log() const
    {
        std::ifstream in(root_.dir() + "/snmpd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    snmpbridge::test::root root_;
    cliserver::rig server_{root_.tree(), root_.record()};
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(Snmpd, WalkGetAndSetThroughTheBridge)
{
    server_.start();
    const std::string walk = client("snmpwalk", {P}).out;
    const std::string want =
        P + ".1.1 = STRING: \"card-1\"\n" + P + ".1.2 = INTEGER: 1\n" + P + ".1.3 = INTEGER: 16\n" + P +
        ".1.4 = INTEGER: 3600\n" + P + ".1.5 = STRING: \"Write-Only Value\"\n" + P + ".1.6 = INTEGER: 5\n" + P +
        ".1.8 = INTEGER: 0\n" + P + ".1.9 = STRING: \"a, \\\"quoted\\\" note \\\\ here\"\n" + P +
        ".1.10 = STRING: \"Rack 4\"\n" + P + ".2.1.2.3 = STRING: \"card-3\"\n" + P + ".2.1.2.5 = STRING: \"card-5\"\n" +
        P + ".2.1.2.8 = STRING: \"card-1\"\n" + P + ".2.1.2.10 = STRING: \"card-10\"\n" + P +
        ".2.1.3.3 = INTEGER: 5\n" + P + ".2.1.3.5 = INTEGER: 2\n" + P + ".2.1.3.8 = INTEGER: 1\n" + P +
        ".3.1.3.3.4 = STRING: \"feed\"\n" + P + ".3.1.3.8.1 = STRING: \"studio\"\n" + P +
        ".3.1.3.8.2 = STRING: \"backup\"\n" + P + ".3.1.4.3.4 = INTEGER: 400\n" + P + ".3.1.4.8.1 = INTEGER: 1000\n" +
        P + ".3.1.4.8.2 = INTEGER: 2000\n";
    EXPECT_EQ(walk, want);

    EXPECT_EQ(get(P + ".1.9"), P + ".1.9 = STRING: \"a, \\\"quoted\\\" note \\\\ here\"\n");
    EXPECT_EQ(get(P + ".2.1.3.3"), P + ".2.1.3.3 = INTEGER: 5\n");
    for (const std::string s : {".1.1.0", ".1.7", ".2.1.2.4", ".9"})
        EXPECT_EQ(get(P + s), P + s + " = No Such Instance currently exists at this OID\n");

    EXPECT_EQ(set(P + ".1.1", "s", "renamed"), P + ".1.1 = STRING: \"renamed\"\n");
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = STRING: \"renamed\"\n");
    EXPECT_EQ(set(P + ".1.2", "i", "5"), P + ".1.2 = INTEGER: 5\n");
    EXPECT_NE(set(P + ".1.4", "i", "7").find("Reason: notWritable"), std::string::npos);
    EXPECT_NE(set(P + ".1.6", "s", "7").find("Reason: wrongType"), std::string::npos);
    EXPECT_NE(set(P + ".1.2", "i", "3").find("Reason: wrongValue"), std::string::npos);
    EXPECT_EQ(get(P + ".1.2"), P + ".1.2 = INTEGER: 5\n");
    for (const std::string &r : server_.requests())
        EXPECT_NE(r, "system/mode ") << "an unknown choice number reached the server";

    server_.start({"--store", "system/level=99"});
    EXPECT_NE(set(P + ".1.6", "i", "7").find("Reason: wrongValue"), std::string::npos);

    // The bridge logged its start under the test's root, not in /tmp.
    std::ifstream bridge_log(root_.dir() + "/tmp/tarnwick_log");
    std::string first;
    std::getline(bridge_log, first, '\0');
    EXPECT_NE(first.find("Just init "), std::string::npos);
}

TEST_F(Snmpd, TheAgentAnswersWhileTheCliServerIsAway)
{
    // Absent from the start: the agent's own objects answer, the bridge's
    // say there is nothing. The client asks once: a bridge that waited for
    // the server would leave it without an answer. (How long the bridge
    // waits is timed in the bridge's own test.)
    EXPECT_NE(get(kUptime).find("Timeticks"), std::string::npos);
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = No Such Instance currently exists at this OID\n");
    EXPECT_EQ(set(P + ".1.1", "s", "x").find(P + ".1.1 = STRING"), std::string::npos);

    server_.start();
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = STRING: \"card-1\"\n");
    server_.stop();
    EXPECT_NE(get(kUptime).find("Timeticks"), std::string::npos);
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = No Such Instance currently exists at this OID\n");
    EXPECT_EQ(client("snmpwalk", {P + ".2"}).status, 0);
    // A server that takes requests and never answers holds nothing up either.
    server_.start({"--hang-on", "system/name"});
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = No Such Instance currently exists at this OID\n");
    EXPECT_NE(get(kUptime).find("Timeticks"), std::string::npos);
    server_.start();
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = STRING: \"card-1\"\n");
}

// snmpd ends itself on a set whose value is too long for its own buffers
// (over 4096 bytes of text), before the bridge sees it. On the card systemd
// starts it again (the SNMP service switch asks it to); here the test does
// what systemd does. Values snmpd may have cut short are refused; the
// longest it hands over whole is taken.
TEST_F(Snmpd, ALongSetDoesNotEndTheCardsSnmp)
{
    server_.start();
    const std::string whole(4085, 'w');
    EXPECT_NE(set(P + ".1.1", "s", whole).find("STRING: \"" + whole + "\""), std::string::npos);
    for (size_t n : {4086, 4090, 4096})
        EXPECT_NE(set(P + ".1.1", "s", std::string(n, 'c')).find("Reason: wrongLength"), std::string::npos) << n;
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = STRING: \"" + whole + "\"\n");

    // 8 KB: wait for whichever ends first, snmpd or the client.
    const std::vector<std::string> args{"snmpset",
                                        "-v2c",
                                        "-c",
                                        "private",
                                        "-On",
                                        "-t",
                                        std::to_string(kClientWait),
                                        "-r",
                                        "0",
                                        "127.0.0.1:" + std::to_string(port_),
                                        P + ".1.1",
                                        "s",
                                        std::string(8192, 'x')};
    const pid_t client = start_quiet(args, {"MIBS=", "SNMP_PERSISTENT_DIR=" + root_.dir() + "/client"});
    ASSERT_GT(client, 0);
    int agent_status = 0;
    bool agent_ended = false, client_ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2 * kClientWait);
    while (!agent_ended && !client_ended && std::chrono::steady_clock::now() < end) {
        agent_ended = ::waitpid(pid_, &agent_status, WNOHANG) == pid_;
        client_ended = ::waitpid(client, nullptr, WNOHANG) == client;
        if (!agent_ended && !client_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!client_ended) {
        ::kill(client, SIGTERM);
        ::waitpid(client, nullptr, 0);
    }
    if (agent_ended) {
        // Only a failure is started again (Restart=on-failure).
        EXPECT_TRUE(WIFSIGNALED(agent_status) || WEXITSTATUS(agent_status) != 0);
        pid_ = -1;
        start_agent(true);
        ASSERT_GT(pid_, 0) << "snmpd did not start again; its log:\n" << log();
    }
    // SNMP answers, through the bridge, with the value it had.
    EXPECT_NE(get(kUptime).find("Timeticks"), std::string::npos);
    EXPECT_EQ(get(P + ".1.1"), P + ".1.1 = STRING: \"" + whole + "\"\n");
}

// A flood of requests, some with a community the agent does not know,
// leaves snmpd's log as it was: the run's snmpd, like the card's, writes
// no line per request.
TEST_F(Snmpd, AFloodOfRequestsWritesNoLinePerRequest)
{
    // SNMPv2c get of sysUpTime.0 with request id `id`, BER by hand.
    auto tlv = [](uint8_t tag, const std::vector<uint8_t> &content) {
        std::vector<uint8_t> out{tag, uint8_t(content.size())};
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    auto append = [](std::vector<uint8_t> &to, const std::vector<uint8_t> &more) {
        to.insert(to.end(), more.begin(), more.end());
    };
    auto get_pdu = [&](const std::string &community, uint32_t id) {
        std::vector<uint8_t> binding = tlv(0x06, {0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00});
        append(binding, {0x05, 0x00}); // no value
        std::vector<uint8_t> pdu = tlv(0x02, {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)});
        append(pdu, {0x02, 0x01, 0x00, 0x02, 0x01, 0x00}); // no error
        append(pdu, tlv(0x30, tlv(0x30, binding)));
        std::vector<uint8_t> msg{0x02, 0x01, 0x01}; // version 2c
        append(msg, tlv(0x04, {community.begin(), community.end()}));
        append(msg, tlv(0xa0, pdu));
        return tlv(0x30, msg);
    };
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const std::string before = log();
    int answered = 0;
    for (uint32_t id = 1; id <= 1000; ++id) {
        // A stranger's request goes unanswered; the next one's answer
        // shows both were read.
        for (const std::vector<uint8_t> &m : {get_pdu("guess", id), get_pdu("public", id)})
            ASSERT_EQ(::send(s, m.data(), m.size(), 0), ssize_t(m.size()));
        pollfd p{s, POLLIN, 0};
        uint8_t answer[512];
        if (::poll(&p, 1, kClientWait * 1000) != 1 || ::recv(s, answer, sizeof answer, 0) <= 0)
            break;
        ++answered;
    }
    ::close(s);
    EXPECT_EQ(answered, 1000);
    const std::string after = log();
    EXPECT_EQ(after.size(), before.size()) << "the log grew by:\n" << after.substr(before.size(), 400);
}

} // namespace
