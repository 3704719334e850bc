// The rig's network: per test four namespaces, all named with the pid and
// a counter so parallel tests do not meet:
//   generator "kdrg..."  gen0   10.35.1.1/24  <->  card eth1 10.35.1.2/24
//   card      "kdrc..."  eth0   10.35.0.2/24  <->  sink sink0 10.35.0.1/24
//   carrier   "kdrx..."  car0   (no address)  <->  card eth2
// Multicast leaves the generator on gen0 and the card on eth0; the sink
// hears it on sink0. All links are up when the constructor returns, before
// any plug-in loads. Routes change only inside these namespaces; they go,
// with their veths, on destruction (after a kill: when the next rig starts). Needs root (xsbsim::net_rig::skip_reason).
#pragma once

#include "netrig.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace rig {

inline constexpr const char *generator_addr = "10.35.1.1";
inline constexpr const char *card_in_addr = "10.35.1.2";
inline constexpr const char *card_out_addr = "10.35.0.2";
inline constexpr const char *sink_addr = "10.35.0.1";

class net {
public:
    net()
    {
        rigproc::sweep_once();
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter++);
        gen_ = "kdrg" + tag;
        card_ = "kdrc" + tag;
        sink_ = "kdrs" + tag;
        car_ = "kdrx" + tag;
        xsbsim::commands steps;
        for (const auto *ns : {&gen_, &card_, &sink_, &car_}) {
            steps.push_back({"ip", "netns", "add", *ns});
            steps.push_back({"ip", "-n", *ns, "link", "set", "lo", "up"});
        }
        link(steps, card_, "eth1", gen_, "gen0");
        link(steps, card_, "eth0", sink_, "sink0");
        link(steps, card_, "eth2", car_, "car0");
        addr(steps, gen_, "gen0", generator_addr);
        addr(steps, card_, "eth1", card_in_addr);
        addr(steps, card_, "eth0", card_out_addr);
        addr(steps, sink_, "sink0", sink_addr);
        steps.push_back({"ip", "-n", gen_, "route", "add", "224.0.0.0/4", "dev", "gen0"});
        steps.push_back({"ip", "-n", card_, "route", "add", "224.0.0.0/4", "dev", "eth0"});
        steps.push_back({"ip", "-n", sink_, "route", "add", "224.0.0.0/4", "dev", "sink0"});
        if (!xsbsim::run_all(steps)) {
            remove();
            throw std::runtime_error("could not create the rig's namespaces");
        }
    }
    ~net() { remove(); }
    net(const net &) = delete;
    net &operator=(const net &) = delete;

    const std::string &generator() const { return gen_; }
    const std::string &card() const { return card_; }
    const std::string &sink() const { return sink_; }
    const std::string &carrier() const { return car_; }

private:
    static void link(xsbsim::commands &steps, const std::string &a, const std::string &an, const std::string &b,
                     const std::string &bn)
    {
        steps.push_back({"ip", "-n", a, "link", "add", an, "type", "veth", "peer", "name", bn, "netns", b});
        steps.push_back({"ip", "-n", a, "link", "set", an, "up"});
        steps.push_back({"ip", "-n", b, "link", "set", bn, "up"});
    }
    static void addr(xsbsim::commands &steps, const std::string &ns, const std::string &dev, const char *a)
    {
        steps.push_back({"ip", "-n", ns, "addr", "add", std::string(a) + "/24", "dev", dev});
    }
    // Every namespace, each on its own: one that is missing does not keep
    // the others.
    void remove()
    {
        for (const auto *ns : {&gen_, &card_, &sink_, &car_})
            rigproc::run({"ip", "netns", "del", *ns});
    }

    std::string gen_, card_, sink_, car_;
};

} // namespace rig
