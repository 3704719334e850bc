// The rig's control plug-in in the real host program: "route value" lines
// on its socket set values through the framework's set path and answer
// what the node holds afterwards; bad lines are refused with a reason.
#include "rig_ask.h"
#include "rigproc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct host_with_rigctl : ::testing::Test {
    std::string root;
    // Stays -1 until the spawn. TearDown runs even when an assertion ends SetUp early, and kill
    // with -1 would signal every process the user may signal.
    pid_t pid = -1;

    void SetUp() override
    {
        const char *build = std::getenv("KD_BUILD_DIR");
        // Ends SetUp here, as building a std::string from a null pointer below would be undefined.
        ASSERT_NE(build, nullptr);
        root = rigproc::make_temp_dir("kdrig");
        const std::string bin = std::string(build) + "/bin/kerrow-host";
        std::vector<std::string> env = {"KD_ROOT=" + root,
                                        "KD_LOG_NO_JOURNAL=1",
                                        "KD_NO_RT=1",
                                        "SV_PLUGINS_PATH=" + std::string(build) + "/plugins",
                                        "KD_RIG_SOCKET=" + root + "/rig.sock",
                                        "KD_CMD_DIR=" + root + "/cmd"};
        if (const char *log = std::getenv("KD_CMD_LOG"))
            env.push_back(std::string("KD_CMD_LOG=") + log);
        pid = rigproc::spawn({bin, "probe", "rigctl"}, {}, &env);
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st = 0;
            waitpid(pid, &st, 0);
            // A host that dies of SIGTERM itself fails this: it has to catch the signal and exit
            // with 0.
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "host status " << st;
        }
        std::filesystem::remove_all(root);
    }

    // Has to name the same path as KD_RIG_SOCKET in SetUp, where the plug-in binds.
    std::string ask(const std::string &line) { return rig::ask(root + "/rig.sock", line); }
};

TEST_F(host_with_rigctl, LinesGoThroughTheSetPath)
{
    // Run in order against one host. "probe/text two words\n" loses its newline and splits at the
    // first blank, leaving the value "two words"; " 1" has its blank at 0, so no route. The last
    // line shows that sets still work after refusals.
    struct {
        const char *line, *reply;
    } const cases[] = {
        {"probe/level 42", "ok 42"},
        {"probe/mode Auto", "ok Auto"},
        {"probe/text two words\n", "ok two words"},
        {"probe/level 500", "fail refused"},
        {"probe/mode Sideways", "fail refused"},
        {"probe/nothing 1", "fail no such route"},
        {" 1", "fail no route"},
        {"probe/level 7", "ok 7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.line), c.reply) << c.line;
}

} // namespace
