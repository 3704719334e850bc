// rigsweep: removes what killed test runs left, as every rig does when it
// starts (rigproc::sweep_dead_runs): their processes, namespaces and
// directories in /tmp, of runs whose process is gone. The test command runs
// it after an interruption; a run still going is never touched.
#include "rigproc.h"

#include <cstdio>
#include <exception>

int main()
{
    try {
        const rigproc::leftovers gone = rigproc::sweep_dead_runs();
        for (const auto &ns : gone.namespaces)
            std::printf("rigsweep: removed the namespace %s\n", ns.c_str());
        for (const auto &d : gone.directories)
            std::printf("rigsweep: removed %s\n", d.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rigsweep: %s\n", e.what());
        return 1;
    }
}
