#include "gui/client.h"

// The build's values (or, in quorell-demo, the demo's): this file alone reads them.
#include <quorell/buildsettings.h>

int main(int argc, char *argv[])
{
    return quorell::ClientMain(argc, argv, quorell::build::Values());
}
