// Stands in for the identity tool on Linux: prints the machine's UUID as the XML property list
// the client reads, or nothing when the machine has no ID. The arguments the client passes
// are those of the real tool and select nothing here.
#include "systools/linux/linuxprobe.h"

#include <exception>

int main()
{
    try {
        const std::string out = quorell::IdentityPlist(quorell::ReadMachineUuid("/"));
        return quorell::WriteToStdout(out) ? 0 : 1;
    } catch (const std::exception &) {
        return 1;
    }
}
