// The card of the rig: the host program in the card namespace with its own
// KD_ROOT (card marker, store directory, command stand-ins dir), HW_SLOT=3
// (the master, so the forwarder is active), the forwarder and the rig's
// control plug-in; a simulated carrier holds eth2 from the carrier
// namespace. An optional store text is written to the store file, and an
// optional function label for the carrier, before the host starts. stop()
// (or destruction) ends both with SIGTERM.
//
// The card runs its data threads as the test's environment says
// (KD_NO_RT=0: at their real-time priorities, as on the card; otherwise at
// normal priority): a test that judges the card's timing asks for them, for
// on a busy machine a thread at normal priority is held up for longer than
// an output's pool rides out. Its senders then keep time as a network's
// equipment does, at the lowest real-time priority where the machine
// allows it (below every thread of the card).
#pragma once

#include "rig_net.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace rig {

// A program started with its output (standard output and error) appended
// to `out`, dying with the test; its pid. Throws when it cannot start.
inline pid_t start_program(const std::vector<std::string> &args, const std::string &out)
{
    return rigproc::spawn(args, out);
}

// Whether the card runs its data threads at their real-time priorities.
inline bool realtime()
{
    const char *v = std::getenv("KD_NO_RT");
    return v && std::string(v) == "0";
}

// A sender's command line: at the lowest real-time priority when the card
// runs at its own and the machine allows it.
inline std::vector<std::string> as_sender(std::vector<std::string> args)
{
    static const bool paced = realtime() && rigproc::run({"chrt", "-f", "1", "true"}) == 0;
    if (paced)
        args.insert(args.begin(), {"chrt", "-f", "1"});
    return args;
}

// Ends a program started by start_program with SIGTERM (pid -1: none); its wait
// status, or -1. The pid is -1 afterwards.
inline int stop_program(pid_t &pid)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return st;
}

class card {
public:
    // function_label: the card's function as its carrier reports it
    // ("decode": a decoder card), none when empty.
    card(const net &n, const std::string &store_json = {}, const std::string &function_label = {}) : net_(n)
    {
        const char *build = std::getenv("KD_BUILD_DIR");
        if (!build)
            throw std::runtime_error("KD_BUILD_DIR is not set");
        build_ = build;
        root_ = rigproc::make_temp_dir("kdrig");
        namespace fs = std::filesystem;
        for (const char *d : {"opt/pkg/var", "var/local/solvera", "var/run", "run", "tmp", "cmd",
                              "opt/pkg/usr/kerrow/solvera/demo-1.0"})
            fs::create_directories(root_ + "/" + d);
        // The card marker; relative, so it resolves inside the root.
        fs::create_directory_symlink("../usr/kerrow/solvera/demo-1.0", root_ + "/opt/pkg/var/oem");
        if (!store_json.empty())
            std::ofstream(store_file()) << store_json;
        if (!function_label.empty()) {
            fs::create_directories(root_ + "/usr/local/share/KT-3300");
            std::ofstream(root_ + "/usr/local/share/KT-3300/extended.info")
                << "FUNCTION_0_LABEL=" << function_label << "\n";
        }

        carrier_ = start_program({"ip", "netns", "exec", n.carrier(), build_ + "/bin/xsbcarrier", "-i", "car0", "-s",
                                  "3", "-f", root_ + "/flash.img", "--no-ping"},
                                 root_ + "/carrier.log");
        std::vector<std::string> args = {"ip",
                                         "netns",
                                         "exec",
                                         n.card(),
                                         "env",
                                         "KD_ROOT=" + root_,
                                         "HW_SLOT=3",
                                         "KD_LOG_NO_JOURNAL=1",
                                         "KD_LOG_STDERR=1",
                                         realtime() ? "KD_NO_RT=0" : "KD_NO_RT=1",
                                         "KD_XSB_IFP_WAIT_MS=20",
                                         "KD_CMD_DIR=" + root_ + "/cmd",
                                         "SV_PLUGINS_PATH=" + build_ + "/plugins",
                                         "KD_RIG_SOCKET=" + socket()};
        if (const char *log = std::getenv("KD_CMD_LOG"))
            args.push_back(std::string("KD_CMD_LOG=") + log);
        args.insert(args.end(), {build_ + "/bin/kerrow-host", "mcastfwdr", "rigctl"});
        host_ = start_program(args, log_file());
    }
    ~card()
    {
        stop();
        std::filesystem::remove_all(root_);
    }
    card(const card &) = delete;
    card &operator=(const card &) = delete;

    // Ends the host program (then the carrier); answers the host's exit
    // status (0: it shut down through its loop).
    int stop()
    {
        const int st = stop_program(host_);
        stop_program(carrier_);
        return st;
    }

    // The host program's process (every thread of the card): a test may
    // stop it a while as a busy machine does.
    pid_t host_pid() const { return host_; }
    const std::string &root() const { return root_; }
    std::string socket() const { return root_ + "/rig.sock"; }
    std::string store_file() const { return root_ + "/var/local/solvera/store.json"; }
    std::string log_file() const { return root_ + "/host.log"; }

    std::string log() const
    {
        std::ifstream in(log_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the host's log holds `text`, or one of `texts` (generous
    // deadline).
    bool wait_for_log(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        return wait_for_log(std::vector<std::string>{text}, limit);
    }
    bool wait_for_log(const std::vector<std::string> &texts,
                      std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        auto found = [&] {
            const std::string l = log();
            return std::any_of(texts.begin(), texts.end(),
                               [&](const std::string &t) { return l.find(t) != std::string::npos; });
        };
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (found())
                return true;
            if (host_ > 0 && waitpid(host_, nullptr, WNOHANG) != 0)
                return found();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits until the forwarder runs active with both data ports
    // addressed. The framework reports the addresses (set before the start)
    // after "Started Active"; the forwarder says whether a report brought a
    // new address (its inputs and outputs there made anew) or the one they
    // were made with.
    bool wait_ready() const
    {
        auto addressed = [this](const std::string &eth, const std::string &addr) {
            return wait_for_log(std::vector<std::string>{"MCF: address change detected " + eth + " " + addr,
                                                         "MCF: " + eth + " keeps its address " + addr});
        };
        return wait_for_log("[mcastfwdr] Started Active") && addressed("eth1", card_in_addr) &&
               addressed("eth0", card_out_addr);
    }

private:
    const net &net_;
    std::string build_, root_;
    pid_t carrier_ = -1, host_ = -1;
};

} // namespace rig
